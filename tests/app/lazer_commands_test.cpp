/*
 * Runs the lazer commands by name through the command table and the dispatcher, so lookup,
 * argument reading and command body are exercised together. The fixture opts in and registers one
 * lazer folder and one stable folder. A FakeCompanion supplies canned JSON for a companion
 * operation and records the calls made to it. Refusals are compared as whole results, so their
 * wording is part of what is tested.
 */
#include <gtest/gtest.h>

#include "fake_lazer.hpp"
#include "quarn/app/command_table.hpp"
#include "quarn/app/dispatcher.hpp"
#include "quarn/library/installations.hpp"
#include "quarn/library/lazer_opt_in.hpp"
#include "result_printing.hpp"

namespace quarn::lazer_library {
namespace {

namespace fs = std::filesystem;
using test::FakeCompanion;

// An unknown name becomes an ordinary failure, so a misspelt command shows as a failed expectation
// and not as a null dereference.
Result<json> call(const std::string& name, const json& args) {
  const auto* command = app::command_table().find(name);
  if (command == nullptr) return fail("no command " + name);
  return app::run_command(*command, args, nullptr);
}

class LazerCommands : public ::testing::Test {
 protected:
  // A failed assertion here makes gtest skip the test body, so both ids are valid whenever a test
  // runs.
  void SetUp() override {
    ASSERT_TRUE(library::set_lazer_opt_in(true));
    auto lazer = library::register_installation(lazer_.root().string(), "lazer", "lazer");
    ASSERT_TRUE(lazer) << lazer.error();
    lazer_id_ = lazer->id;
    fs::create_directories(dir_ / "stable");
    auto stable = library::register_installation((dir_ / "stable").string(), "stable", "stable");
    ASSERT_TRUE(stable) << stable.error();
    stable_id_ = stable->id;
  }

  // Must stay above lazer_, whose initialiser uses it: members are built in the order they are
  // declared.
  test::TempDir dir_;
  test::FakeLazerFolder lazer_{dir_ / "lazer"};
  std::int64_t lazer_id_ = 0;
  std::int64_t stable_id_ = 0;
};

TEST_F(LazerCommands, GateRefusesBeforeAnyCompanionRuns) {
  FakeCompanion fake;
  fake.reply("health", R"({"ok": true})");
  // The folder has to exist while it is registered and vanish afterwards. That leaves a row that
  // is known and of the right kind but whose path is unavailable.
  test::FakeLazerFolder gone(dir_ / "gone");
  auto gone_id = library::register_installation(gone.root().string(), "lazer", "gone");
  ASSERT_TRUE(gone_id);
  fs::remove_all(gone.root());

  // A well-formed hash, so the refusals below come from the installation and not from the hash
  // check.
  const std::string hash(64, 'a');
  struct Case {
    std::int64_t id;
    std::string expected;
  };
  const std::vector<Case> cases{
      {987654, "Selected installation is not registered"},
      {stable_id_, "Selected installation is not an osu!lazer installation"},
      {gone_id->id, "Selected installation is currently unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("lazer_library_health", {{"installationId", c.id}}),
              Result<json>(fail(c.expected)));
    EXPECT_EQ(call("scan_lazer_collections", {{"installationId", c.id}}),
              Result<json>(fail(c.expected)));
    EXPECT_EQ(call("read_lazer_asset", {{"installationId", c.id}, {"sha256", hash}}),
              Result<json>(fail(c.expected)));
  }
  // From here the valid lazer id is used, so the switched-off setting alone explains the refusals.
  ASSERT_TRUE(library::set_lazer_opt_in(false));
  const Result<json> disabled =
      fail("osu!lazer integration is disabled. Opt in via Settings to enable.");
  EXPECT_EQ(call("lazer_library_health", {{"installationId", lazer_id_}}), disabled);
  EXPECT_EQ(call("scan_lazer_collections", {{"installationId", lazer_id_}}), disabled);
  EXPECT_EQ(call("read_lazer_asset", {{"installationId", lazer_id_}, {"sha256", hash}}), disabled);
  // A health reply was ready, so an empty call list shows that the refusals came before the
  // companion was asked.
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(LazerCommands, HealthAnswersWithEveryKey) {
  FakeCompanion fake;
  // The reply carries one known key and one unknown one. The answer still has 15 keys, and a key
  // the companion left out, such as lockPresent, is present as null.
  fake.reply("health", R"({"ok": true, "unknown": [1]})");
  auto reply = call("lazer_library_health", {{"installationId", lazer_id_}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->size(), 15u);
  EXPECT_EQ((*reply)["ok"], true);
  EXPECT_TRUE((*reply)["lockPresent"].is_null());
  EXPECT_EQ(fake.calls().at(0).args, (std::vector<std::string>{"health", lazer_.root().string()}));
}

TEST_F(LazerCommands, CollectionsAnswerAsAList) {
  FakeCompanion fake;
  fake.reply("collections", R"({"ok": true, "totalCollections": 1, "offset": 0, "limit": 100,
      "collections": [{"name": "fav", "beatmapCount": 1, "beatmapHashes": ["h"]}]})");
  // The paging fields around the list are dropped: the command answers with the bare array.
  EXPECT_EQ(
      call("scan_lazer_collections", {{"installationId", lazer_id_}}),
      Result<json>(json::parse(R"([{"name": "fav", "beatmapCount": 1, "beatmapHashes": ["h"]}])")));
}

TEST_F(LazerCommands, AssetAnswersWithTheStoredPath) {
  const std::string hash = lazer_.store("cover");
  EXPECT_EQ(call("read_lazer_asset", {{"installationId", lazer_id_}, {"sha256", hash}}),
            Result<json>(fs::canonical(lazer_.stored_path(hash)).string()));
  // The installation is valid here, so the three-character hash is what gets refused.
  EXPECT_EQ(call("read_lazer_asset", {{"installationId", lazer_id_}, {"sha256", "xyz"}}),
            Result<json>(fail("Invalid SHA-256 hash")));
}

}  // namespace
}  // namespace quarn::lazer_library
