// What a registered installation grants: the folder and the Songs and Skins folders stored with
// it when it was added, reached by every command that names a path inside them or derives one
// from the installation's id, and nothing once its folder no longer leads where it did.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quarn/library/installation_places.hpp"
#include "quarn/library/installations.hpp"
#include "scope_fixture.hpp"
#include "test_support.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using library::INSTALLATION_CHANGED;
using path_scope::NOT_CHOSEN;

const std::string MPEG = "\xFF\xFB\x90\x64 mpeg frames";

// "granted" for an answer, else the refusal's text.
std::string answer_of(const Result<ordered_json>& answer) {
  return answer ? "granted" : answer.error().message();
}

// A refusal of the scope, as opposed to a failure further on (no session, no service).
bool scope_refusal(const std::string& answer) {
  return answer == NOT_CHOSEN || answer == INSTALLATION_CHANGED;
}

// One set with its audio in a Songs folder.
void fill_songs(const fs::path& songs) {
  test::write_file(songs / "1 Set" / "a.osu",
                   "osu file format v14\n[General]\nAudioFilename: audio.mp3\n[Metadata]\n"
                   "Title:T\nArtist:A\nCreator:C\nVersion:V\n");
  test::write_file(songs / "1 Set" / "audio.mp3", MPEG);
}

class InstallationScope : public test::ScopeTest {
 protected:
  InstallationScope() : ScopeTest(true) {}

  // Registered as the page does it: picked in the folder dialog, then added.
  std::int64_t add(const fs::path& folder) {
    path_scope::grant_pick(folder, path_scope::Pick::folder);
    const auto added = call("register_installation",
                            {{"path", folder.string()}, {"kind", "stable"}, {"name", "osu"}});
    EXPECT_TRUE(added) << added.error();
    return added ? added->at("id").get<std::int64_t>() : -1;
  }

  // Each command that names a path in a set folder, or derives the Songs or Skins folder from
  // an installation id, with its answer.
  std::vector<std::pair<std::string, std::string>> answers(const fs::path& set,
                                                           std::int64_t installation) {
    const fs::path out = dir / "out.osz";
    path_scope::grant_pick(out, path_scope::Pick::save_file);
    const json metadata = {{"title", "t"},   {"artist", "a"}, {"creator", "c"},
                           {"version", "v"}, {"tags", ""},    {"contentType", "beatmap"}};
    const json upload = {{"accountId", "acc"},
                         {"apiBaseUrl", "https://api.quarn.example"},
                         {"sourcePath", set.string()},
                         {"kind", "beatmap"},
                         {"difficultyPaths", json::array({(set / "a.osu").string()})},
                         {"metadata", metadata}};
    const json share = {{"apiBaseUrl", "https://api.quarn.example"},
                        {"code", "ABCD"},
                        {"pin", "1234"},
                        {"items", json::array({std::string(64, 'a')})},
                        {"installationId", installation},
                        {"difficulties", json::object()}};
    const json item = {{"sha256", std::string(64, 'b')},
                       {"item_type", "beatmap"},
                       {"title", "Title"},
                       {"artist", "Artist"},
                       {"creator", "Creator"},
                       {"version", ""},
                       {"tags", "t"},
                       {"uploader", nullptr},
                       {"difficulties", json::array()},
                       {"bpm", 120.5},
                       {"difficulty_rating", 4.25},
                       {"total_length_seconds", 90},
                       {"game_mode", 0},
                       {"cover_url", ""},
                       {"audio_preview_url", ""},
                       {"download_count", 1},
                       {"favorite_count", 2},
                       {"play_count", 3},
                       {"file_size", 1024},
                       {"created_at", "2026-01-01T00:00:00Z"}};
    std::vector<std::pair<std::string, std::string>> out_answers;
    const auto run = [&](const std::string& name, const json& args) {
      out_answers.emplace_back(name, answer_of(call(name, args)));
    };
    run("upload_stable_content", upload);
    run("enqueue_upload_job", upload);
    run("persist_paused_upload_job", {{"accountId", "acc"},
                                      {"sourceRef", set.string()},
                                      {"selectedDifficulties", json::array({"a.osu"})},
                                      {"packageSha256", std::string(64, 'a')},
                                      {"packageSize", 10}});
    run("export_local_content",
        {{"sourcePath", set.string()}, {"destinationPath", out.string()}, {"kind", "osz"}});
    run("resolve_beatmap_audio",
        {{"source", "stable"}, {"folderOrPath", (set / "a.osu").string()}});
    run("import_share_items_to_installation", share);
    run("import_catalog_items_to_installation", {{"apiBaseUrl", "https://api.quarn.example"},
                                                 {"items", json::array({item})},
                                                 {"installationId", installation}});
    return out_answers;
  }

  // The rescan's message for the installation, or "indexed" with the beatmaps it found.
  std::string rescan_of(std::int64_t installation) {
    const auto scanned = call("scan_library_generation", json::object());
    if (!scanned) return scanned.error().message();
    for (const auto& failure : scanned->at("installation_failures")) {
      if (failure.at("installation_id") == installation) return failure.at("message");
    }
    return "indexed " + std::to_string(scanned->at("snapshot").at("beatmaps").size());
  }
};

TEST_F(InstallationScope, MovedOrLinkedSongsAreReachedOnceTheInstallationIsPicked) {
  // One installation whose configuration moves Songs out of its folder, one whose Songs is a
  // link to a folder elsewhere.
  const fs::path moved = dir / "moved" / "osu!";
  fs::create_directories(moved);
  test::write_file(moved / "osu!.tester.cfg", "Skin = Default\nBeatmapDirectory = " +
                                                  (dir / "library" / "Songs").string() + "\n");
  fill_songs(dir / "library" / "Songs");
  const fs::path linked = dir / "linked" / "osu!";
  fs::create_directories(linked);
  fill_songs(dir / "store" / "Songs");
  fs::create_directory_symlink(dir / "store" / "Songs", linked / "Songs");

  for (const auto& [folder, set] : {std::pair{moved, dir / "library" / "Songs" / "1 Set"},
                                    std::pair{linked, linked / "Songs" / "1 Set"}}) {
    SCOPED_TRACE(folder.string());
    path_scope::forget_grants_of_this_run();
    for (const auto& [name, answer] : answers(set, 99)) {
      EXPECT_TRUE(scope_refusal(answer) ||
                  answer == "Selected installation is no longer registered")
          << name << ": " << answer;
    }
    const std::int64_t id = add(folder);
    // The upload and the imports go on to the share service, which is not there.
    for (const auto& [name, answer] : answers(set, id)) EXPECT_FALSE(scope_refusal(answer)) << name;
    EXPECT_EQ(
        answer_of(call("export_local_content", {{"sourcePath", set.string()},
                                                {"destinationPath", (dir / "out.osz").string()},
                                                {"kind", "osz"}})),
        "granted");
    EXPECT_EQ(rescan_of(id), "indexed " + std::to_string(folder == moved ? 1 : 2));
    ASSERT_TRUE(call("resolve_beatmap_audio",
                     {{"source", "stable"}, {"folderOrPath", (set / "a.osu").string()}}));
  }
}

TEST_F(InstallationScope, AnInstallationWhoseFolderChangedGrantsNothing) {
  // Registered through a link to its real folder; the link is then pointed at a folder of
  // the attacker's, and a second installation's folder is replaced by another one.
  const fs::path real = dir / "real";
  fill_songs(real / "Songs");
  const fs::path other = dir / "other";
  fill_songs(other / "Songs");
  test::write_file(other / "Songs" / "1 Set" / "secret.osu", "keep");
  fs::create_directory_symlink(real, dir / "osu-link");
  const std::int64_t swapped = add(dir / "osu-link");
  const fs::path replaced_folder = dir / "replaced";
  fill_songs(replaced_folder / "Songs");
  const std::int64_t replaced = add(replaced_folder);
  ASSERT_EQ(rescan_of(swapped), "indexed 2");

  // A later run: only what is stored with the installations grants anything.
  path_scope::forget_grants_of_this_run();
  fs::remove(dir / "osu-link");
  fs::create_directory_symlink(other, dir / "osu-link");
  fs::rename(replaced_folder, dir / "replaced-before");
  fill_songs(replaced_folder / "Songs");

  for (const auto& [id, set] : {std::pair{swapped, dir / "osu-link" / "Songs" / "1 Set"},
                                std::pair{replaced, replaced_folder / "Songs" / "1 Set"}}) {
    SCOPED_TRACE(set.string());
    for (const auto& [name, answer] : answers(set, id)) {
      const bool by_id = name.starts_with("import_");
      EXPECT_EQ(answer, by_id ? INSTALLATION_CHANGED : NOT_CHOSEN) << name;
    }
    EXPECT_EQ(rescan_of(id), INSTALLATION_CHANGED);
  }
  EXPECT_EQ(test::read_file(other / "Songs" / "1 Set" / "secret.osu"), "keep");
  EXPECT_FALSE(fs::exists(dir / "out.osz"));

  // Added again, the installation grants what it leads to now.
  path_scope::forget_grants_of_this_run();
  add(dir / "osu-link");
  for (const auto& [name, answer] : answers(dir / "osu-link" / "Songs" / "1 Set", swapped)) {
    EXPECT_FALSE(scope_refusal(answer)) << name << ": " << answer;
  }
}

TEST_F(InstallationScope, ACfgReachesNoFurtherThanWhatWasStoredWithTheInstallation) {
  const fs::path outside = dir / "outside";
  fill_songs(outside);
  // Named through /proc when the installation is added: no Songs folder is stored at all.
  const fs::path proc = dir / "proc" / "osu!";
  fs::create_directories(proc);
  test::write_file(proc / "osu!.cfg",
                   "BeatmapDirectory = /proc/self/cwd" + outside.string() + "\n");
  const std::int64_t through_proc = add(proc);
  for (const auto& [name, answer] : answers(outside / "1 Set", through_proc)) {
    EXPECT_EQ(answer, NOT_CHOSEN) << name;
  }
  EXPECT_EQ(rescan_of(through_proc), NOT_CHOSEN);

  // A skin in a registered installation's Skins folder carries a cfg naming a place outside:
  // the skin folder lies beneath a grant, but only an exact pick may be registered.
  const fs::path game = dir / "game" / "osu!";
  fill_songs(game / "Songs");
  add(game);
  const fs::path skin = game / "Skins" / "Trap";
  test::write_file(skin / "skin.ini", "[General]\nName: Trap\n");
  test::write_file(skin / "osu!.player.cfg", "BeatmapDirectory = " + outside.string() + "\n");
  EXPECT_EQ(answer_of(call("register_installation",
                           {{"path", skin.string()}, {"kind", "stable"}, {"name", "trap"}})),
            NOT_CHOSEN);
  // Its own cfg rewritten after it was added leaves the stored Songs folder in place: the
  // place it names now is reached by nothing.
  test::write_file(game / "osu!.cfg", "BeatmapDirectory = " + outside.string() + "\n");
  const auto installations = library::list().value();
  const auto stored = library::stable_folders(installations.back()).value();
  EXPECT_EQ(stored.songs, fs::canonical(game / "Songs"));
  for (const auto& [name, answer] : answers(outside / "1 Set", -1)) {
    if (!name.starts_with("import_")) {
      EXPECT_EQ(answer, NOT_CHOSEN) << name;
    }
  }
  EXPECT_EQ(library::list().value().size(), 2u);
}

}  // namespace
}  // namespace quarn
