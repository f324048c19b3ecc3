// The granted places, and every command that names a path refusing one outside them.
#include "quarn/app/path_scope.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fresh_library.hpp"
#include "quarn/app/command_table.hpp"
#include "quarn/app/dispatcher.hpp"
#include "quarn/library/database.hpp"
#include "quarn/library/installations.hpp"
#include "raw_zip.hpp"
#include "scope_fixture.hpp"
#include "test_support.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using path_scope::NOT_ABSOLUTE;
using path_scope::NOT_CHOSEN;

std::string refusal(const Status& status) {
  return status ? "granted" : status.error().message();
}

// Every file below a folder with its bytes, to show that a refused call left it as it was.
std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    out[name] = entry.is_regular_file() ? test::read_file(entry.path()) : "<folder>";
  }
  return out;
}

using PathScope = test::ScopeTest;

TEST_F(PathScope, ResolvesLinksAndParentsBeforeMatchingAGrant) {
  const fs::path granted = dir / "granted";
  const fs::path outside = dir / "outside";
  fs::create_directories(granted / "sub");
  fs::create_directories(outside);
  fs::create_directories(dir / "granted-sibling");
  test::write_file(dir / "picked" / "one.json", "{}");
  test::write_file(dir / "picked" / "two.json", "{}");
  fs::create_directory_symlink(outside, granted / "link-out");
  fs::create_directory_symlink(granted, outside / "link-in");
  path_scope::grant_pick(granted, path_scope::Pick::folder);
  path_scope::grant_pick(dir / "picked" / "one.json", path_scope::Pick::open_file);
  // A save dialog names a file that is not there yet.
  path_scope::grant_pick(dir / "picked" / "new.json", path_scope::Pick::save_file);

  const std::string g = granted.string();
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {"", std::string(NOT_ABSOLUTE)},
      {"granted/sub", std::string(NOT_ABSOLUTE)},
      {g + std::string("/sub\0.osz", 9), std::string(NOT_ABSOLUTE)},
      {g, "granted"},
      {g + "/", "granted"},
      {g + "/sub", "granted"},
      {g + "/not/there/yet.osz", "granted"},
      {g + "/./sub/../sub", "granted"},
      {g + "/sub/../../outside", std::string(NOT_CHOSEN)},
      {g + "/missing/../../outside/x", std::string(NOT_CHOSEN)},
      {(dir / "granted-sibling").string(), std::string(NOT_CHOSEN)},
      {g + "/link-out", std::string(NOT_CHOSEN)},
      {g + "/link-out/new.osz", std::string(NOT_CHOSEN)},
      {(outside / "link-in" / "sub").string(), "granted"},
      {outside.string(), std::string(NOT_CHOSEN)},
      {"/", std::string(NOT_CHOSEN)},
      {(dir / "picked" / "one.json").string(), "granted"},
      {(dir / "picked" / "new.json").string(), "granted"},
      {(dir / "picked" / "two.json").string(), std::string(NOT_CHOSEN)},
      {(dir / "picked").string(), std::string(NOT_CHOSEN)},
      {(dir / "picked" / "one.json" / "x").string(), std::string(NOT_CHOSEN)},
      // The program's own folder is no grant: the page never needs to name it.
      {(library::app_data_dir() / "exports" / "a.osz").string(), std::string(NOT_CHOSEN)},
      // The same granted folder through /proc, where a name means another file for each
      // process that reads it.
      {"/proc/self/root" + g + "/sub", std::string(NOT_CHOSEN)},
      {"/proc/self/cwd/../root" + g, std::string(NOT_CHOSEN)},
      {"/proc/" + std::to_string(::getpid()) + "/root" + g, std::string(NOT_CHOSEN)},
      {"/x/../proc/self/root" + g, std::string(NOT_CHOSEN)},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(path_scope::check(c.path)), c.expected) << c.path;
}

TEST_F(PathScope, RegisteredInstallationsStayGrantedAcrossRunsAndDetectedOnesForThisRun) {
  const fs::path osu = dir / "osu";
  fs::create_directories(osu / "Songs");
  const std::string song = (osu / "Songs" / "1 Set").string();
  EXPECT_EQ(refusal(path_scope::check(song)), NOT_CHOSEN);
  const auto added = library::register_installation(osu.string(), "stable", "Mine");
  ASSERT_TRUE(added) << added.error();
  path_scope::forget_grants_of_this_run();
  EXPECT_EQ(refusal(path_scope::check(song)), "granted");
  ASSERT_TRUE(library::unregister(added->id));
  EXPECT_EQ(refusal(path_scope::check(song)), NOT_CHOSEN);

  // Discovery finds the lazer data folder in its usual place and offers it.
  const fs::path lazer = fresh.data_home() / "osu-lazer";
  test::write_file(lazer / "client.realm", "");
  const std::string realm = (lazer / "files").string();
  EXPECT_EQ(refusal(path_scope::check(realm)), NOT_CHOSEN);
  const auto found =
      app::run_command(*app::command_table().find("detect_installations"), json::object(), nullptr);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->at("lazer_path"), lazer.string());
  EXPECT_EQ(refusal(path_scope::check(realm)), "granted");
}

// Each command that reads or writes a path the page names, with every such path in `place`.
struct PathCommand {
  std::string name;
  std::function<json(const fs::path& place)> args;
  // After the grant: true when the call must then succeed; otherwise it must only get past the
  // scope (the share service it would go on to reach is not there).
  bool succeeds;
};

std::vector<PathCommand> path_commands() {
  const json metadata = {{"title", "t"},   {"artist", "a"}, {"creator", "c"},
                         {"version", "v"}, {"tags", ""},    {"contentType", "beatmap"}};
  const auto upload = [metadata](const fs::path& p) {
    return json{
        {"accountId", "acc"},
        {"apiBaseUrl", "https://api.quarn.example"},
        {"sourcePath", (p / "osu" / "Songs" / "1 Set").string()},
        {"kind", "beatmap"},
        {"difficultyPaths", json::array({(p / "osu" / "Songs" / "1 Set" / "a.osu").string()})},
        {"metadata", metadata}};
  };
  const json share = {
      {"apiBaseUrl", "https://api.quarn.example"}, {"code", "ABCD"}, {"pin", "1234"}};
  return {
      {"register_installation",
       [](const fs::path& p) {
         return json{{"path", (p / "osu").string()}, {"kind", "stable"}, {"name", "x"}};
       },
       true},
      {"validate_content",
       [](const fs::path& p) {
         return json{{"path", (p / "a.osz").string()}};
       },
       true},
      {"import_archive",
       [](const fs::path& p) {
         return json{{"source", (p / "a.osz").string()},
                     {"destination", (p / "imported").string()},
                     {"filename", "a.osz"}};
       },
       true},
      {"export_local_content",
       [](const fs::path& p) {
         return json{{"sourcePath", (p / "osu" / "Songs" / "1 Set").string()},
                     {"destinationPath", (p / "out.osz").string()},
                     {"kind", "osz"}};
       },
       true},
      {"export_settings_backup",
       [](const fs::path& p) {
         return json{{"path", (p / "new.json").string()}, {"language", "en"}, {"theme", "dark"}};
       },
       true},
      {"preview_settings_backup",
       [](const fs::path& p) {
         return json{{"path", (p / "new.json").string()}};
       },
       true},
      {"apply_settings_backup",
       [](const fs::path& p) {
         return json{{"path", (p / "new.json").string()}, {"confirmed", true}};
       },
       true},
      {"download_share_items",
       [share](const fs::path& p) {
         json args = share;
         args["items"] = json::array({std::string(64, 'a')});
         args["directory"] = (p / "downloads").string();
         args["difficulties"] = json::object();
         return args;
       },
       false},
      {"download_catalog_items",
       [](const fs::path& p) {
         return json{{"apiBaseUrl", "https://api.quarn.example"},
                     {"items", json::array()},
                     {"directory", (p / "downloads").string()}};
       },
       false},
      {"upload_stable_content", upload, false},
      {"enqueue_upload_job", upload, false},
      {"persist_paused_upload_job",
       [](const fs::path& p) {
         return json{{"accountId", "acc"},
                     {"sourceRef", (p / "osu" / "Songs" / "1 Set").string()},
                     {"selectedDifficulties", json::array({"a.osu"})},
                     {"packageSha256", std::string(64, 'a')},
                     {"packageSize", 10}};
       },
       true},
  };
}

// The place every command is pointed at: a stable folder with one set, an archive, and a file
// no command may touch. The backup the restore reads is the one the export writes.
void fill_place(const fs::path& p) {
  test::write_file(p / "osu" / "Songs" / "1 Set" / "a.osu", "osu file format v14\n[Metadata]\n");
  test::write_file(p / "a.osz", test::build_zip({test::file_entry("a.osu", "[Metadata]")}));
  test::write_file(p / "victim.txt", "keep me");
}

TEST_F(PathScope, EveryCommandRefusesAnUngrantedPlaceAndAcceptsItOnceGranted) {
  const fs::path place = dir / "place";
  fill_place(place);
  // The upload source lies in the installation once that is registered, so that the uploads
  // then fail only for want of a session.
  const auto run = [&](const PathCommand& c) { return call(c.name, c.args(place)); };

  const auto before = contents(place);
  for (const auto& c : path_commands()) {
    const auto refused = run(c);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message(), NOT_CHOSEN) << c.name;
  }
  // Nothing was opened for writing, created or registered.
  EXPECT_EQ(contents(place), before);
  EXPECT_TRUE(library::list().value().empty());

  // What the dialogs' picks grant: the folder, the installation folder in it picked for
  // registration, and the files the save dialog named for the replacing writes.
  path_scope::grant_pick(place, path_scope::Pick::folder);
  path_scope::grant_pick(place / "osu", path_scope::Pick::folder);
  path_scope::grant_pick(place / "out.osz", path_scope::Pick::save_file);
  path_scope::grant_pick(place / "new.json", path_scope::Pick::save_file);
  for (const auto& c : path_commands()) {
    const auto answered = run(c);
    if (c.succeeds) {
      EXPECT_TRUE(answered) << c.name << ": " << answered.error();
    } else {
      ASSERT_FALSE(answered) << c.name;
      EXPECT_NE(answered.error().message(), NOT_CHOSEN) << c.name;
    }
  }
  EXPECT_TRUE(fs::exists(place / "out.osz"));
  EXPECT_TRUE(fs::exists(place / "new.json"));
  EXPECT_TRUE(fs::exists(place / "imported" / "a.osz"));
}

TEST_F(PathScope, APathCutShortByANulByteIsRefusedBeforeAnyOtherCheck) {
  const fs::path place = dir / "place";
  fill_place(place);
  path_scope::grant_pick(place, path_scope::Pick::folder);
  const std::string victim = (place / "victim.txt").string();
  const std::string cut = victim + std::string("\0.osz", 5);
  const auto exported =
      app::run_command(*app::command_table().find("export_local_content"),
                       json{{"sourcePath", (place / "osu" / "Songs" / "1 Set").string()},
                            {"destinationPath", cut},
                            {"kind", "osz"}},
                       nullptr);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().message(), NOT_ABSOLUTE);
  EXPECT_EQ(test::read_file(victim), "keep me");

  struct Case {
    std::string name;
    json args;
  } cases[] = {
      {"register_installation", {{"path", cut}, {"kind", "stable"}, {"name", "x"}}},
      {"register_installation", {{"path", "osu"}, {"kind", "stable"}, {"name", "x"}}},
      {"export_settings_backup", {{"path", "backup"}, {"language", "en"}, {"theme", "dark"}}},
      {"validate_content", {{"path", "a.osz"}}},
  };
  for (const auto& c : cases) {
    const auto refused = app::run_command(*app::command_table().find(c.name), c.args, nullptr);
    ASSERT_FALSE(refused) << c.name << " " << c.args.dump();
    EXPECT_EQ(refused.error().message(), NOT_ABSOLUTE) << c.name << " " << c.args.dump();
  }
  EXPECT_TRUE(library::list().value().empty());
}

}  // namespace
}  // namespace quarn
