// The rows of the command table: names, kinds, argument keys and types, handle injection.
#include <gtest/gtest.h>

#include <set>

#include "quarn/app/command_table.hpp"

namespace quarn::app {
namespace {

struct Row {
  std::string name;
  Kind kind;
  bool needs_handle;
  std::vector<std::pair<std::string, ArgType>> args;
};

void expect_rows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    const CommandSpec* spec = command_table().find(row.name);
    ASSERT_NE(spec, nullptr) << row.name;
    EXPECT_EQ(spec->kind, row.kind) << row.name;
    EXPECT_EQ(spec->needs_handle, row.needs_handle) << row.name;
    std::vector<std::pair<std::string, ArgType>> args;
    for (const auto& a : spec->args) args.emplace_back(a.key, a.type);
    EXPECT_EQ(args, row.args) << row.name;
  }
}

TEST(CommandTable, CredentialCommands) {
  const std::vector<std::pair<std::string, ArgType>> session = {
      {"account", ArgType::text},
      {"accessToken", ArgType::text},
      {"refreshToken", ArgType::text},
      {"offlineGrant", ArgType::optional_text}};
  expect_rows({
      {"read_access_token", Kind::sync, false, {{"account", ArgType::text}}},
      {"read_refresh_token", Kind::sync, false, {{"account", ArgType::text}}},
      {"store_access_token",
       Kind::sync,
       false,
       {{"account", ArgType::text}, {"token", ArgType::text}}},
      {"delete_access_token", Kind::sync, false, {{"account", ArgType::text}}},
      {"get_or_create_device_uuid", Kind::sync, false, {}},
      {"store_session_credentials", Kind::sync, false, session},
      {"store_refreshed_session_credentials", Kind::sync, false, session},
  });
}

TEST(CommandTable, NamesAreUnique) {
  std::set<std::string> names;
  for (const auto& spec : command_table().all()) {
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
  }
}

}  // namespace
}  // namespace quarn::app
