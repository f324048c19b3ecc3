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

TEST(CommandTable, CatalogCommands) {
  const std::pair<std::string, ArgType> account{"accountId", ArgType::text};
  const std::pair<std::string, ArgType> base{"apiBaseUrl", ArgType::text};
  const std::pair<std::string, ArgType> sha{"sha256", ArgType::text};
  expect_rows({
      {"list_catalog_items", Kind::async, false, {base, {"request", ArgType::record}}},
      {"get_catalog_item", Kind::async, false, {base, sha}},
      {"list_catalog_comments", Kind::async, false, {base, sha}},
      {"create_catalog_comment",
       Kind::async,
       false,
       {account, base, sha, {"content", ArgType::text}}},
      {"toggle_catalog_favorite", Kind::async, false, {account, base, sha}},
      {"publish_catalog_item", Kind::async, false, {account, base, sha}},
      {"list_catalog_collections",
       Kind::async,
       false,
       {base, {"accountId", ArgType::optional_text}, {"page", ArgType::u32}}},
      {"get_catalog_collection", Kind::async, false, {base, {"collectionId", ArgType::text}}},
      {"create_catalog_collection",
       Kind::async,
       false,
       {account,
        base,
        {"title", ArgType::text},
        {"description", ArgType::text},
        {"isPublic", ArgType::boolean}}},
      {"add_catalog_collection_items",
       Kind::async,
       false,
       {account, base, {"collectionId", ArgType::text}, {"hashes", ArgType::text_list}}},
  });
  EXPECT_EQ(command_table().find("list_catalog_items")->args[1].record, "CatalogQuery");
}

TEST(CommandTable, UploadCommands) {
  const std::vector<std::pair<std::string, ArgType>> upload = {
      {"accountId", ArgType::text},   {"apiBaseUrl", ArgType::text},
      {"sourcePath", ArgType::text},  {"kind", ArgType::text},
      {"difficultyPaths", ArgType::text_list}, {"metadata", ArgType::record}};
  const std::vector<std::pair<std::string, ArgType>> job = {{"accountId", ArgType::text},
                                                            {"sessionUuid", ArgType::text}};
  expect_rows({
      {"upload_stable_content", Kind::async, true, upload},
      {"enqueue_upload_job", Kind::async, true, upload},
      {"get_upload_job", Kind::sync, false, job},
      {"list_upload_jobs", Kind::sync, false, {{"accountId", ArgType::text}}},
      {"cancel_upload_job", Kind::async, false, job},
      {"resume_upload_job",
       Kind::async,
       true,
       {{"accountId", ArgType::text},
        {"sessionUuid", ArgType::text},
        {"apiBaseUrl", ArgType::optional_text}}},
      {"persist_paused_upload_job",
       Kind::sync,
       false,
       {{"accountId", ArgType::text},
        {"sourceRef", ArgType::text},
        {"selectedDifficulties", ArgType::text_list},
        {"packageSha256", ArgType::text},
        {"packageSize", ArgType::u64}}},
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
