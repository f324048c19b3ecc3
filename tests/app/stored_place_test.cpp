// A registered installation's Songs and Skins folders are the folders stored when it was added:
// one swapped for a link afterwards, or named elsewhere by a rewritten configuration, leads no
// command that reaches it through the installation anywhere else. What the link or the
// configuration names is neither read nor written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../download/delivery_fixture.hpp"
#include "files_opened.hpp"
#include "quarn/catalog/imports.hpp"
#include "quarn/catalog/search.hpp"
#include "quarn/common/test_switches.hpp"
#include "quarn/library/database.hpp"
#include "quarn/library/installation_places.hpp"
#include "quarn/library/installations.hpp"
#include "scope_fixture.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using library::INSTALLATION_CHANGED;
using path_scope::NOT_CHOSEN;

const std::string OSU =
    "osu file format v14\n[General]\nAudioFilename: audio.mp3\n[Metadata]\n"
    "Title:T\nArtist:A\nCreator:C\nVersion:V\n";
const std::string MPEG = "\xFF\xFB\x90\x64 mpeg frames";
const std::string CHANGED(INSTALLATION_CHANGED);
const std::string UNCHOSEN(NOT_CHOSEN);

// A set with its audio and one skin, under `songs` and `skins`.
void fill(const fs::path& songs, const fs::path& skins) {
  test::write_file(songs / "1 Set" / "a.osu", OSU);
  test::write_file(songs / "1 Set" / "audio.mp3", MPEG);
  test::write_file(skins / "Blue" / "skin.ini", "[General]\nName: Blue\n");
}

// Every file below a folder with its bytes, to tell that nothing was written there.
std::vector<std::string> contents(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    out.push_back(entry.path().lexically_relative(folder).string() +
                  (entry.is_regular_file() ? "=" + test::read_file(entry.path()) : ""));
  }
  std::ranges::sort(out);
  return out;
}

class StoredPlace : public test::DeliveryTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    path_scope::forget_grants_of_this_run();
    test_build::test_switches().without_openat2.store(GetParam());
    fill(game / "Songs", game / "Skins");
    fill(victim, victim);
    test::write_file(victim / "secret", "keep");
    // Added as the page adds it: picked in the folder dialog first.
    path_scope::grant_pick(game, path_scope::Pick::folder);
    const auto added = call("register_installation",
                            {{"path", game.string()}, {"kind", "stable"}, {"name", "osu"}});
    ASSERT_TRUE(added) << added.error();
    id = added->at("id").get<std::int64_t>();
    // A later run: only what is stored with the installation grants anything.
    path_scope::forget_grants_of_this_run();
  }
  void TearDown() override {
    test_build::test_switches().without_openat2.store(false);
    path_scope::forget_grants_of_this_run();
  }

  Result<ordered_json> call(const std::string& name, const json& args) {
    const app::CommandSpec* spec = app::command_table().find(name);
    if (spec == nullptr) return fail("no command " + name);
    return app::run_command(*spec, args, &handle);
  }

  static std::string answer_of(const Result<ordered_json>& answer) {
    return answer ? "done" : answer.error().message();
  }

  // Each command that reaches the installation's Songs or Skins folder, with its answer:
  // "done", or "indexed" for a rescan that reported nothing for the installation.
  std::vector<std::pair<std::string, std::string>> answers() {
    std::vector<std::pair<std::string, std::string>> out;
    const auto scanned = call("scan_library_generation", json::object());
    std::string rescan = scanned ? "indexed" : scanned.error().message();
    if (scanned) {
      for (const auto& failure : scanned->at("installation_failures")) {
        if (failure.at("installation_id") == id) rescan = failure.at("message");
      }
    }
    out.emplace_back("rescan", rescan);
    const fs::path set = game / "Songs" / "1 Set";
    const json metadata = {{"title", "t"},   {"artist", "a"}, {"creator", "c"},
                           {"version", "v"}, {"tags", ""},    {"contentType", "beatmap"}};
    // Past the checks of its place, the upload stops at the session the test has not saved.
    const auto scope = [](std::string answer) {
      return answer == CHANGED || answer == UNCHOSEN ? answer : "past its checks";
    };
    out.emplace_back(
        "upload",
        scope(answer_of(call("upload_stable_content",
                             {{"accountId", "acc"},
                              {"apiBaseUrl", service.base_url()},
                              {"sourcePath", set.string()},
                              {"kind", "beatmap"},
                              {"difficultyPaths", json::array({(set / "a.osu").string()})},
                              {"metadata", metadata}}))));
    out.emplace_back(
        "audio preview",
        answer_of(call("resolve_beatmap_audio",
                       {{"source", "stable"}, {"folderOrPath", (set / "a.osu").string()}})));
    const std::string code =
        service.add_share({.title = "Shared", .items = {map, skin}, .pin = "1234"});
    out.emplace_back("share import", answer_of(call("import_share_items_to_installation",
                                                    {{"apiBaseUrl", service.base_url()},
                                                     {"code", code},
                                                     {"pin", "1234"},
                                                     {"items", json::array({map, skin})},
                                                     {"installationId", id},
                                                     {"difficulties", json::object()}})));
    const std::vector<catalog::CatalogItem> items{
        catalog::get_catalog_item(service.base_url(), map).value(),
        catalog::get_catalog_item(service.base_url(), skin).value()};
    const auto imported = catalog::import_selected_catalog_items(service.base_url(), items, id, {});
    out.emplace_back("catalog import", imported ? "done" : imported.error().message());
    return out;
  }

  const fs::path game = library.make_dir("game");
  const fs::path victim = dir / "victim";
  std::string map = service.add_content({.bytes = test::beatmap_set(),
                                         .title = "Song",
                                         .difficulties = test::set_difficulties(),
                                         .published = true});
  std::string skin = service.add_content({.bytes = test::skin_archive("Mine"),
                                          .content_type = "skin",
                                          .title = "Mine",
                                          .published = true});
  test::NullHandle handle{true};
  std::int64_t id = -1;
};

TEST_P(StoredPlace, AFolderChangedAfterItWasAddedLeadsNoCommandElsewhere) {
  using Answers = std::vector<std::pair<std::string, std::string>>;
  const Answers refused = {{"rescan", CHANGED},
                           {"upload", UNCHOSEN},
                           {"audio preview", UNCHOSEN},
                           {"share import", CHANGED},
                           {"catalog import", CHANGED}};
  struct Case {
    const char* name;
    std::function<void(const fs::path& game, const fs::path& victim)> change;
    Answers answers;
  } cases[] = {
      {"Songs swapped for a link",
       [](const fs::path& game, const fs::path& victim) {
         test::swap_for_link(game / "Songs", victim);
       },
       refused},
      {"Skins swapped for a link",
       [](const fs::path& game, const fs::path& victim) {
         test::swap_for_link(game / "Skins", victim);
       },
       refused},
      // The stored Songs folder stays where it was: the commands reach it, the rescan says
      // what changed.
      {"cfg edited",
       [](const fs::path& game, const fs::path& victim) {
         test::write_file(game / "osu!.tester.cfg", "BeatmapDirectory = " + victim.string() + "\n");
       },
       {{"rescan", CHANGED},
        {"upload", "past its checks"},
        {"audio preview", "done"},
        {"share import", "done"},
        {"catalog import", "done"}}},
  };
  const auto before = contents(victim);
  const auto stored = library::stable_folders(library::find_installation(id).value().value());
  ASSERT_TRUE(stored) << stored.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(game, victim);
    test::FilesOpened opened(victim);
    EXPECT_EQ(answers(), c.answers);
    EXPECT_EQ(opened.names(), std::vector<std::string>{});
    EXPECT_EQ(contents(victim), before);
    // The stored places stay as they were added.
    const auto record = library::find_installation(id).value().value();
    const auto checked = library::checked_places(record);
    EXPECT_EQ(checked ? checked->songs : std::nullopt,
              c.answers == refused ? std::nullopt : std::optional(stored->songs));
    // Undone for the next case.
    for (const char* folder : {"Songs", "Skins"}) {
      if (!fs::is_symlink(game / folder)) continue;
      fs::remove(game / folder);
      fs::rename(game / (std::string(folder) + "-opened"), game / folder);
    }
    fs::remove(game / "osu!.tester.cfg");
    for (const auto& entry : fs::directory_iterator(game / "Songs")) {
      if (entry.path().filename() != "1 Set") fs::remove_all(entry.path());
    }
    for (const auto& entry : fs::directory_iterator(game / "Skins")) {
      if (entry.path().filename() != "Blue") fs::remove_all(entry.path());
    }
  }
}

// The user's own move: the same Songs folder elsewhere, reached through a link in its old
// place. The rescan takes it in the stored one's stead, and the commands follow it there.
TEST_P(StoredPlace, SongsMovedElsewhereAsTheSameFolderIsFollowed) {
  const fs::path moved = library.make_dir("disk") / "Songs";
  fs::rename(game / "Songs", moved);
  fs::create_directory_symlink(moved, game / "Songs");
  EXPECT_EQ(answers(),
            (std::vector<std::pair<std::string, std::string>>{{"rescan", "indexed"},
                                                              {"upload", "past its checks"},
                                                              {"audio preview", "done"},
                                                              {"share import", "done"},
                                                              {"catalog import", "done"}}));
  const auto record = library::find_installation(id).value().value();
  EXPECT_EQ(library::stable_folders(record).value().songs, moved);
  EXPECT_EQ(test::names_in(moved).size(), 2u) << "the set and the imported one";
}

// Rows stored by a build that kept no identity for Songs and Skins: a place beneath the
// installation folder takes its identity at its first use; one outside it (where an older
// rescan may have stored a link's target) must be added again.
TEST_P(StoredPlace, ARowOfAnOlderBuildTakesItsIdentityOnlyBeneathTheInstallation) {
  const fs::path linked = library.make_dir("linked");
  fill(dir / "store" / "Songs", linked / "Skins");
  fs::create_directory_symlink(dir / "store" / "Songs", linked / "Songs");
  path_scope::grant_pick(linked, path_scope::Pick::folder);
  const auto added =
      call("register_installation", {{"path", linked.string()}, {"kind", "stable"}, {"name", "l"}});
  ASSERT_TRUE(added) << added.error();
  const auto other = added->at("id").get<std::int64_t>();
  auto db = library::connection().value();
  ASSERT_TRUE(db.exec("UPDATE installation_places SET songs_identity=NULL, skins_identity=NULL"));

  const auto identities = [&](std::int64_t of) {
    return test::column_of(db,
                           "SELECT coalesce(songs_identity,'-') || ' ' || coalesce(skins_identity,"
                           "'-') FROM installation_places WHERE installation_id=" +
                               std::to_string(of));
  };
  const auto identity = [](const fs::path& folder) {
    struct stat st {};
    EXPECT_EQ(::stat(folder.c_str(), &st), 0);
    return files::identity_of(st.st_dev, st.st_ino);
  };
  const auto answers_now = answers();
  EXPECT_EQ(answers_now.front(), (std::pair<std::string, std::string>{"rescan", "indexed"}));
  EXPECT_EQ(identities(id),
            std::vector<std::string>{identity(game / "Songs") + " " + identity(game / "Skins")});
  const auto record = library::find_installation(other).value().value();
  const auto checked = library::checked_places(record);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), CHANGED);
  // Its Skins folder, beneath the installation folder, took its identity all the same.
  EXPECT_EQ(identities(other), std::vector<std::string>{"- " + identity(linked / "Skins")});
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutOpenat2, StoredPlace, ::testing::Bool());

}  // namespace
}  // namespace quarn
