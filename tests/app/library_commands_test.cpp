/*
 * Checks the library commands from the outside: first their entries in the command table, then
 * their replies and error texts when run through the dispatcher. Tests that touch stored state
 * begin with a FreshLibrary. Those about audio also put recording callbacks in place of the real
 * revocation and pass a handle whose address can be recognised later. The revocation callbacks and
 * the SCAN_CANCELLED flag are shared by the whole process, so tests that change them put them
 * back.
 */
#include <gtest/gtest.h>

#include "fresh_library.hpp"
#include "quarn/app/command_table.hpp"
#include "quarn/app/dispatcher.hpp"
#include "quarn/app/path_scope.hpp"
#include "quarn/library/audio_revocation.hpp"
#include "quarn/library/installations.hpp"
#include "quarn/library/lazer_opt_in.hpp"
#include "quarn/library/transfer_limits.hpp"

namespace quarn::app {
namespace {

using test::FreshLibrary;

// Does nothing when called; the tests only compare its address to see that a command passed on the
// handle it was given.
class NullHandle final : public AppHandle {
 public:
  void emit(std::string_view, const ordered_json&) override {}
  void allow_asset(const std::filesystem::path&) override {}
  void forbid_asset(const std::filesystem::path&) override {}
  bool is_asset_allowed(const std::filesystem::path&) const override { return false; }
};

// The handle defaults to null, which suits commands whose table entry has needs_handle false. The
// others are given one explicitly.
Result<json> call(const std::string& name, const json& args, AppHandle* handle = nullptr) {
  const CommandSpec* spec = command_table().find(name);
  if (spec == nullptr) return fail(not_found_message(name));
  return run_command(*spec, args, handle);
}

// Records what the audio revocations were asked, for the length of a test.
struct RecordedRevocations {
  RecordedRevocations() {
    // The callback captures this, so the recorder must stay where it is for as long as it is
    // installed; the destructor takes it out again.
    library::set_audio_revocation({[this](AppHandle* handle, std::int64_t id) {
                                     handles.push_back(handle);
                                     removed.push_back(id);
                                     // The installation is still registered while its audio is
                                     // withdrawn.
                                     still_listed.push_back(library::list().value().size());
                                   },
                                   [this](AppHandle* handle) {
                                     handles.push_back(handle);
                                     ++all;
                                     // Samples the flag at the moment of the revocation, which
                                     // lets a test tell whether the rescan was cancelled before or
                                     // after it.
                                     cancelled_when_revoked = library::SCAN_CANCELLED.load();
                                   }});
  }
  ~RecordedRevocations() { library::set_audio_revocation({}); }
  std::vector<AppHandle*> handles;
  std::vector<std::int64_t> removed;
  std::vector<std::size_t> still_listed;
  int all = 0;
  // Starts as true so that a test expecting false also fails when the callback never ran.
  bool cancelled_when_revoked = true;
};

TEST(LibraryCommands, TableEntriesMatchTheCommandList) {
  struct Expected {
    const char* name;
    bool needs_handle;
    std::vector<std::pair<const char*, ArgType>> args;
  };
  // Arguments are compared by position, so their order in the command table matters as well as
  // their names and types.
  const Expected expected[] = {
      {"register_installation",
       false,
       {{"path", ArgType::text}, {"kind", ArgType::text}, {"name", ArgType::text}}},
      {"unregister_installation", true, {{"installationId", ArgType::i64}}},
      {"list_installations", false, {}},
      {"set_default_installation", false, {{"installationId", ArgType::i64}}},
      {"load_library", false, {}},
      {"load_transfer_limits", false, {}},
      {"save_transfer_limits",
       false,
       {{"uploadBytesPerSecond", ArgType::optional_u64},
        {"downloadBytesPerSecond", ArgType::optional_u64}}},
      {"get_lazer_opt_in", false, {}},
      {"set_lazer_opt_in", true, {{"enabled", ArgType::boolean}}},
  };
  for (const auto& e : expected) {
    const CommandSpec* spec = command_table().find(e.name);
    ASSERT_NE(spec, nullptr) << e.name;
    EXPECT_EQ(spec->kind, Kind::sync) << e.name;
    EXPECT_EQ(spec->needs_handle, e.needs_handle) << e.name;
    // Has to stop the test on a mismatch, since the loop below indexes both lists with the same i.
    ASSERT_EQ(spec->args.size(), e.args.size()) << e.name;
    for (std::size_t i = 0; i < e.args.size(); ++i) {
      EXPECT_EQ(spec->args[i].key, e.args[i].first) << e.name;
      EXPECT_EQ(spec->args[i].type, e.args[i].second) << e.name;
    }
  }
}

TEST(LibraryCommands, ArgumentFailuresStopBeforeAnythingRuns) {
  FreshLibrary lib;
  const auto dir = lib.make_dir("osu").string();
  // The name is left out while path and kind are good. The empty registry afterwards shows that
  // the command body did not store anything.
  auto missing = call("register_installation", {{"path", dir}, {"kind", "stable"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `name` for command `register_installation`: command "
            "register_installation missing required key name");
  EXPECT_TRUE(library::list().value().empty());

  // A number sent as text is not converted: "1" is refused for an i64 argument.
  auto quoted = call("set_default_installation", {{"installationId", "1"}});
  ASSERT_FALSE(quoted);
  EXPECT_TRUE(quoted.error().message().starts_with(
      "invalid args `installationId` for command `set_default_installation`: invalid type"))
      << quoted.error();
}

TEST(LibraryCommands, RegistryRepliesAndMessages) {
  FreshLibrary lib;
  const auto dir = lib.make_dir("osu").string();
  // Picked in the folder dialog.
  path_scope::grant_pick(dir, path_scope::Pick::folder);
  // The registry is fresh, so the first record gets id 1, and it becomes the default without being
  // asked to.
  const auto record =
      call("register_installation", {{"path", dir}, {"kind", "lazer"}, {"name", "Mine"}}).value();
  EXPECT_EQ(record, (json{{"id", 1},
                          {"name", "Mine"},
                          {"kind", "lazer"},
                          {"path", dir},
                          {"is_default", true},
                          {"available", true}}));
  // A command with nothing to report answers with null, which is still a success.
  EXPECT_EQ(call("set_default_installation", {{"installationId", 1}}).value(), json(nullptr));
  const auto listed = call("list_installations", json::object()).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["is_default"], true);
  // An unknown id is an error here, unlike in unregister_installation, where it succeeds.
  EXPECT_EQ(call("set_default_installation", {{"installationId", 2}}).error(),
            "Installation does not exist");
  EXPECT_EQ(call("load_library", json::object()).value(),
            json::parse(R"({"beatmaps":[],"skins":[]})"));
}

TEST(LibraryCommands, RemovalWithdrawsAudioFirstEvenForAnUnknownId) {
  FreshLibrary lib;
  RecordedRevocations revocations;
  NullHandle handle;
  path_scope::grant_pick(lib.make_dir("a"), path_scope::Pick::folder);
  call("register_installation",
       {{"path", lib.make_dir("a").string()}, {"kind", "stable"}, {"name", "a"}})
      .value();
  EXPECT_EQ(call("unregister_installation", {{"installationId", 1}}, &handle).value(),
            json(nullptr));
  // Nothing has id 77, yet the removal succeeds and its audio is still withdrawn.
  EXPECT_EQ(call("unregister_installation", {{"installationId", 77}}, &handle).value(),
            json(nullptr));
  EXPECT_EQ(revocations.removed, (std::vector<std::int64_t>{1, 77}));
  // The first revocation saw one installation listed, so it ran before the row was deleted. By the
  // second, for id 77, the list was already empty.
  EXPECT_EQ(revocations.still_listed, (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(revocations.handles, (std::vector<AppHandle*>{&handle, &handle}));
  EXPECT_TRUE(library::list().value().empty());
}

TEST(LibraryCommands, SwitchingLazerOffRevokesAudioAndCancelsTheRescan) {
  FreshLibrary lib;
  RecordedRevocations revocations;
  NullHandle handle;
  // The flag is global and may hold a value from an earlier test, so it is cleared before anything
  // is read from it.
  library::SCAN_CANCELLED = false;
  EXPECT_EQ(call("get_lazer_opt_in", json::object()).value(), json(false));

  ASSERT_TRUE(call("set_lazer_opt_in", {{"enabled", true}}, &handle));
  // Switching on must neither withdraw audio nor stop a scan.
  EXPECT_EQ(revocations.all, 0);
  EXPECT_FALSE(library::SCAN_CANCELLED);
  EXPECT_EQ(call("get_lazer_opt_in", json::object()).value(), json(true));

  // Off, and off again: each time the audio goes and the rescan is asked to stop.
  for (int i = 1; i <= 2; ++i) {
    // Cleared on each round so that the check below sees what this call did and not what the
    // previous one left behind. The second round shows that the work is done even when the setting
    // was already off.
    library::SCAN_CANCELLED = false;
    ASSERT_TRUE(call("set_lazer_opt_in", {{"enabled", false}}, &handle));
    EXPECT_EQ(revocations.all, i);
    // The flag was still clear inside the callback and is set once the command returns, so audio
    // is revoked first and the rescan cancelled after.
    EXPECT_FALSE(revocations.cancelled_when_revoked);
    EXPECT_TRUE(library::SCAN_CANCELLED);
    EXPECT_EQ(call("get_lazer_opt_in", json::object()).value(), json(false));
  }
  EXPECT_EQ(revocations.handles, (std::vector<AppHandle*>{&handle, &handle}));
  // Left clear so that a later test in this process does not find a cancelled scan.
  library::SCAN_CANCELLED = false;
}

TEST(LibraryCommands, TransferLimitsRoundTripThroughTheCommands) {
  FreshLibrary lib;
  const json unlimited =
      json::parse(R"({"upload_bytes_per_second":null,"download_bytes_per_second":null})");
  EXPECT_EQ(call("load_transfer_limits", json::object()).value(), unlimited);
  // Both arguments are optional, and a missing one means unlimited. Saving with no arguments is
  // therefore valid.
  EXPECT_EQ(call("save_transfer_limits", json::object()).value(), unlimited);
  EXPECT_EQ(call("save_transfer_limits", {{"uploadBytesPerSecond", 2048u}}).value(),
            json::parse(R"({"upload_bytes_per_second":2048,"download_bytes_per_second":null})"));
  EXPECT_EQ(call("save_transfer_limits", {{"downloadBytesPerSecond", 0u}}).error(),
            "Transfer limits must be between 1 byte/s and 1 GB/s, or unlimited");
  // The refused save also left the upload limit out. Had it been stored, this value would be null;
  // 2048 shows that a failed save changes nothing.
  EXPECT_EQ(call("load_transfer_limits", json::object()).value()["upload_bytes_per_second"], 2048);
  // A negative number does not fit the unsigned argument type.
  EXPECT_FALSE(call("save_transfer_limits", {{"uploadBytesPerSecond", -1}}));
}

}  // namespace
}  // namespace quarn::app
