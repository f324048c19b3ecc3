// Writers and readers handed a folder opened beneath its grant: a link swapped in for that
// folder after the check leads nothing elsewhere. Each write lands in the folder that was
// opened, each read comes from it, and the place the link names is neither written nor read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "files_opened.hpp"
#include "quarn/archive/package.hpp"
#include "quarn/audio/grants.hpp"
#include "quarn/audio/resolve.hpp"
#include "quarn/common/beneath.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/common/test_switches.hpp"
#include "quarn/download/queue.hpp"
#include "quarn/library/installations.hpp"
#include "quarn/library/scan_generation.hpp"
#include "quarn/library/settings_backup.hpp"
#include "raw_zip.hpp"
#include "scope_fixture.hpp"
#include "test_support.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test::build_zip;
using test::file_entry;
using test::FilesOpened;

// A difficulty with just the headers the tests need. It serves both as an archive entry and as a
// file on disk; the a.mp3 it names is supplied only in the export test, which writes it beside the
// .osu file.
const std::string OSU =
    "osu file format v14\n[General]\nAudioFilename: a.mp3\n[Metadata]\n"
    "Title:T\nArtist:A\nCreator:C\nVersion:Hard\n";

// The directory check comes first because fs::is_empty throws for a missing path; a folder that is
// not there gives false instead of ending the test with an exception.
bool is_empty_folder(const fs::path& folder) {
  return fs::is_directory(folder) && fs::is_empty(folder);
}

// Moves the folder aside and puts a link to `to` in its place.
void swap_for_link(const fs::path& folder, const fs::path& to) {
  // A rename keeps the folder itself, so a descriptor opened on it earlier still refers to it
  // under its new name. It has to come before the link is made, since the name must be free:
  // granted/set/Songs becomes granted/set/Songs-opened, and Songs then leads to `to`.
  fs::rename(folder, folder.string() + "-opened");
  fs::create_directory_symlink(to, folder);
}

class OpenedPlace : public test::ScopeTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ScopeTest::SetUp();
    test_build::test_switches().without_openat2.store(GetParam());
    fs::create_directories(granted);
    fs::create_directories(outside);
    // Only `granted` is picked. `outside` exists beside it without a grant, so a path that
    // resolves into it has to be refused.
    path_scope::grant_pick(granted, path_scope::Pick::folder);
  }
  // The hook and the switch are process-wide and would outlive the test. The hooks set below
  // capture locals by reference, so one left behind when a test ends early would refer to
  // variables that are gone.
  void TearDown() override {
    when_places_opened(nullptr);
    test_build::test_switches().without_openat2.store(false);
    ScopeTest::TearDown();
  }

  // What runs once the rescan or the audio preview has opened its folders.
  static void when_places_opened(std::function<void()> hook) {
    auto& switches = test_build::test_switches();
    // Assigning a std::function is not atomic, so the hook is replaced under the lock kept beside
    // it in the switches.
    std::lock_guard lock(switches.places_opened_lock);
    switches.places_opened = std::move(hook);
  }

  // Both are built from the base class's `dir`, which is initialised before the members of this
  // class. They are siblings, so neither lies beneath the other.
  const fs::path granted = dir / "granted";
  const fs::path outside = dir / "outside";
};

TEST_P(OpenedPlace, ImportsGoIntoTheFolderOpenedBeforeALinkTookItsPlace) {
  // The picture sits in a subfolder so that unpacking has to create a folder beneath the opened
  // one as well as a file directly in it.
  const std::string map = build_zip({file_entry("Hard.osu", OSU), file_entry("sb/bg.png", "p")});
  const std::string skin = build_zip({file_entry("skin.ini", "[General]")});
  test::write_file(dir / "Map.osz", map);
  test::write_file(dir / "blue.osk", skin);
  const auto queue = queue::QueueManager::create(dir / "queue.db").value();
  struct Case {
    std::string name;
    std::function<Result<queue::ImportResult>(const queue::QueueManager::OpenDestination&)> run;
    // An unpacked archive goes into a folder named by its stem, a dash and the first eight hex
    // digits of its SHA-256: with a digest starting 1a2b3c4d, Map.osz lands in Map-1a2b3c4d.
    std::string placed;  // what appears in the folder that was opened
  } cases[] = {
      {"set",
       [&](const auto& open) {
         return queue.import_verified_beatmap(dir / "Map.osz", open, digest::sha256_hex(map));
       },
       "Map-" + digest::sha256_hex(map).substr(0, 8) + "/sb/bg.png"},
      {"skin",
       [&](const auto& open) {
         return queue.import_verified_archive(dir / "blue.osk", open, "blue.osk",
                                              digest::sha256_hex(skin));
       },
       "blue-" + digest::sha256_hex(skin).substr(0, 8) + "/skin.ini"},
      {"archive copy",
       [&](const auto& open) {
         // The same call as for the skin, but an .osz given to it is stored whole under its file
         // name instead of being unpacked, so the expected path is the archive itself.
         return queue.import_verified_archive(dir / "Map.osz", open, "Map.osz",
                                              digest::sha256_hex(map));
       },
       "Map.osz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is made by the opening, beneath the grant.
    const fs::path target = granted / c.name / "Songs";
    // The folder must be opened before the swap: from here on `opened` stands for the folder
    // itself, while `target` is only a name that is about to lead elsewhere.
    auto opened = path_scope::open_folder(target.string());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(is_empty_folder(target));
    swap_for_link(target, outside);
    // The import gets its destination by calling this function, which hands over the folder opened
    // earlier rather than opening the name again. The result is moved out, so the function is good
    // for a single call; the explicit move is needed because `opened` is captured by reference.
    const auto imported = c.run([&]() -> Result<files::OpenedFolder> { return std::move(opened); });
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_TRUE(fs::is_regular_file(target.string() + "-opened/" + c.placed));
    // `outside` is shared by all the cases, so one stray write would also make the later cases
    // fail.
    EXPECT_TRUE(is_empty_folder(outside));
    // Opened now, the folder leads out of the grant and is refused.
    EXPECT_EQ(path_scope::open_folder(target.string()).error().message(), path_scope::NOT_CHOSEN);
  }
}

TEST_P(OpenedPlace, ReplacingWritesGoIntoTheFolderOfTheSavedFileAsItWasOpened) {
  test::write_file(granted / "set" / "a.osu", OSU);
  test::write_file(granted / "set" / "a.mp3", "mpeg");
  struct Case {
    std::string file;
    // A writer receives the opened folder and a bare file name, not a full path, so there is no
    // folder name left for it to resolve after the swap.
    std::function<Status(const path_scope::ReplaceTarget&)> write;
  } cases[] = {
      {"backup.json",
       [](const path_scope::ReplaceTarget& t) -> Status {
         settings_backup::BackupPayload payload;
         payload.preferences = {"fa", "light"};
         payload.transfer_limits = {std::nullopt, 1'048'576};
         QUARN_TRY_STATUS(settings_backup::export_to(t.folder, t.name, payload));
         return ok();
       }},
      {"set.osz",
       [&](const path_scope::ReplaceTarget& t) -> Status {
         // Only the destination is passed as an opened folder. The source is still given by path,
         // and it lies in `granted`, which this test leaves in place.
         QUARN_TRY_STATUS(
             archive::export_local_content((granted / "set").string(), t.folder, t.name, "osz"));
         return ok();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Each case has its own folder, such as saves-set.osz, because the swap leaves a link under
    // the old name. The folder lies beside `granted`, not in it, so the pick of the single file is
    // the only grant that covers it.
    const fs::path folder = dir / ("saves-" + c.file);
    test::write_file(folder / c.file, "earlier");
    path_scope::grant_pick(folder / c.file, path_scope::Pick::save_file);
    auto target = path_scope::open_replace((folder / c.file).string());
    ASSERT_TRUE(target) << target.error();
    swap_for_link(folder, outside);
    const auto written = c.write(*target);
    ASSERT_TRUE(written) << written.error();
    // The file held "earlier" before the write, so changed bytes under the -opened name show that
    // the replacement reached the original folder.
    EXPECT_NE(test::read_file(folder.string() + "-opened/" + c.file), "earlier");
    EXPECT_TRUE(is_empty_folder(outside));
    // The saved file's folder is a link now: the pick no longer holds.
    EXPECT_EQ(path_scope::open_replace((folder / c.file).string()).error().message(),
              path_scope::NOT_CHOSEN);
  }
}

TEST_P(OpenedPlace, AFailedImportRemovesItsTemporaryEntryFromTheFolderItOpened) {
  const std::string map = build_zip({file_entry("Hard.osu", OSU)});
  const std::string no_ini = build_zip({file_entry("cursor.png", "png")});
  test::write_file(dir / "Map.osz", map);
  test::write_file(dir / "bare.osk", no_ini);
  const auto queue = queue::QueueManager::create(dir / "queue.db").value();
  struct Case {
    std::string name;
    // Empty means that the destination starts with nothing in it.
    std::string already_there;  // in the destination before the import
    std::function<Result<queue::ImportResult>(const queue::QueueManager::OpenDestination&)> run;
    std::string error;
  } cases[] = {
      {"extracted skin", "",
       [&](const auto& open) {
         return queue.import_verified_archive(dir / "bare.osk", open, "bare.osk",
                                              digest::sha256_hex(no_ini));
       },
       "Skin archive has no skin.ini"},
      {"archive copy", "Map.osz",
       [&](const auto& open) {
         // The destination already holds a Map.osz, so putting the copy in place fails with
         // EEXIST, which is 17 on Linux.
         return queue.import_verified_archive(dir / "Map.osz", open, "Map.osz",
                                              digest::sha256_hex(map));
       },
       "File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = granted / c.name / "Songs";
    // Created by hand here, unlike in the import test above, so that an earlier file can be put in
    // before the folder is opened.
    fs::create_directories(target);
    if (!c.already_there.empty()) test::write_file(target / c.already_there, "earlier");
    auto opened = path_scope::open_folder(target.string());
    ASSERT_TRUE(opened) << opened.error();
    swap_for_link(target, outside);
    const auto imported = c.run([&]() -> Result<files::OpenedFolder> { return std::move(opened); });
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().message(), c.error);
    // The temporary entry went by its name in the opened folder, not through the link.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(target.string() + "-opened")) {
      left.push_back(entry.path().filename().string());
    }
    // The whole listing is compared, so a leftover temporary entry shows up whatever its name. The
    // skin case must leave nothing and the copy case exactly Map.osz.
    EXPECT_EQ(left, c.already_there.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{c.already_there});
    EXPECT_TRUE(is_empty_folder(outside));
  }
}

// A stable installation inside the grant, and a look-alike of its folders outside it.
struct Lookalike {
  explicit Lookalike(const fs::path& install, const fs::path& outside) : install(install) {
    // File names agree between the two trees while the titles and skin names differ, so a result
    // of "Kept" or "Outside" tells which tree was read.
    test::write_file(install / "Songs/1 Set/a.osu", osu("Kept", "b.ogg"));
    test::write_file(install / "Songs/1 Set/b.ogg", "OggS kept");
    test::write_file(install / "Skins/Mine/skin.ini", "[General]\nName: Mine\n");
    // These two lie directly in `outside` for a link that replaces the set folder: Songs/1
    // Set/b.ogg then leads to outside/b.ogg.
    test::write_file(outside / "a.osu", osu("Outside", "b.ogg"));
    test::write_file(outside / "b.ogg", "OggS outside");
    // The empty suffix puts 1 Set and Mine directly in `outside`, where a link replacing Songs or
    // Skins leads: Songs/1 Set/a.osu then becomes outside/1 Set/a.osu.
    for (const char* folder : {"", "/Songs", "/Skins"}) {
      const fs::path copy = outside.string() + folder;
      test::write_file(copy / "1 Set/a.osu", osu("Outside", "b.ogg"));
      test::write_file(copy / "1 Set/b.ogg", "OggS outside");
      test::write_file(copy / "Mine/skin.ini", "[General]\nName: Outside\n");
    }
  }
  static std::string osu(const std::string& title, const std::string& audio) {
    return "osu file format v14\n[General]\nAudioFilename: " + audio +
           "\n[Metadata]\nTitle:" + title + "\nArtist:A\nCreator:C\nVersion:V\n";
  }
  fs::path install;
};

TEST_P(OpenedPlace, TheRescanReadsTheFoldersItOpenedWhateverTakesTheirPlace) {
  int round = 0;
  for (const std::string swapped : {"Songs", "Skins", "Songs/1 Set", "Skins/Mine"}) {
    SCOPED_TRACE(swapped);
    // Every round builds a new installation, since the swap leaves a link in the previous one.
    const Lookalike tree(granted / ("rescan " + std::to_string(++round)) / "osu", outside);
    const auto id = library::register_installation(tree.install.string(), "stable", "osu")->id;
    when_places_opened([&] { swap_for_link(tree.install / swapped, outside); });
    // Created after the look-alike files are written and before the scan, so that the empty list
    // expected below speaks for the scan and not for the fixture's own writes.
    FilesOpened opened(outside);
    const auto scanned = library::scan_generation();
    // Cleared before the assertions can leave the test, because the hook refers to this round's
    // `tree` and `swapped`.
    when_places_opened(nullptr);
    ASSERT_TRUE(scanned) << scanned.error();
    EXPECT_TRUE(scanned->installation_failures.empty());
    std::vector<std::string> titles;
    std::vector<std::string> skins;
    for (const auto& map : scanned->snapshot.beatmaps) {
      if (map.installation_id == id) titles.push_back(map.title);
    }
    for (const auto& skin : scanned->snapshot.skins) {
      if (skin.installation_id == id) skins.push_back(skin.name);
    }
    // An empty list would fail too: the scan must not only avoid the look-alike but still deliver
    // what the opened folders hold.
    EXPECT_EQ(titles, std::vector<std::string>{"Kept"});
    EXPECT_EQ(skins, std::vector<std::string>{"Mine"});
    EXPECT_EQ(opened.names(), std::vector<std::string>{});
    // Without this the next round's scan would also cover this installation, one of whose folders
    // is now a link to `outside`.
    ASSERT_TRUE(library::unregister(id));
  }
}

TEST_P(OpenedPlace, TheAudioPreviewReadsNothingThroughALinkPutInItsSongFolder) {
  int round = 0;
  for (const std::string swapped : {"Songs", "Songs/1 Set"}) {
    // The preview can be asked for by set folder or by a single difficulty file; each form is
    // tried with each swapped folder, which makes four rounds.
    for (const std::string reference : {"Songs/1 Set", "Songs/1 Set/a.osu"}) {
      SCOPED_TRACE(swapped + " for " + reference);
      const Lookalike tree(granted / std::to_string(++round) / "osu", outside);
      const auto id = library::register_installation(tree.install.string(), "stable", "osu")->id;
      when_places_opened([&] { swap_for_link(tree.install / swapped, outside); });
      FilesOpened opened(outside);
      const auto granted_copy = audio::resolve_beatmap_audio_internal(
          &handle, "stable", (tree.install / reference).string());
      when_places_opened(nullptr);
      // The names are judged where they lead now, outside the song folder, so nothing is
      // granted; and nothing outside was opened to find that out.
      ASSERT_FALSE(granted_copy);
      EXPECT_EQ(granted_copy.error().message(), "No valid audio asset found in song folder");
      EXPECT_EQ(opened.names(), std::vector<std::string>{});
      audio::revoke_all_audio_grants(nullptr);
      ASSERT_TRUE(library::unregister(id));
    }
  }
}

// Bool() yields false and true, so every TEST_P above runs twice, with `without_openat2` off and
// then on, and both ways must give the same results.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutOpenat2, OpenedPlace, ::testing::Bool());

}  // namespace
}  // namespace quarn
