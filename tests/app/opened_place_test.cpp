// Writers handed a folder opened beneath its grant: a link swapped in for that folder after the
// check leads nothing elsewhere. Each write lands in the folder that was opened, and the place
// the link names stays empty.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quarn/archive/package.hpp"
#include "quarn/common/beneath.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/common/test_switches.hpp"
#include "quarn/download/queue.hpp"
#include "quarn/library/settings_backup.hpp"
#include "raw_zip.hpp"
#include "scope_fixture.hpp"
#include "test_support.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test::build_zip;
using test::file_entry;

const std::string OSU =
    "osu file format v14\n[General]\nAudioFilename: a.mp3\n[Metadata]\n"
    "Title:T\nArtist:A\nCreator:C\nVersion:Hard\n";

bool is_empty_folder(const fs::path& folder) {
  return fs::is_directory(folder) && fs::is_empty(folder);
}

// Moves the folder aside and puts a link to `to` in its place.
void swap_for_link(const fs::path& folder, const fs::path& to) {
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
    path_scope::grant_pick(granted, path_scope::Pick::folder);
  }
  void TearDown() override {
    test_build::test_switches().without_openat2.store(false);
    ScopeTest::TearDown();
  }

  const fs::path granted = dir / "granted";
  const fs::path outside = dir / "outside";
};

TEST_P(OpenedPlace, ImportsGoIntoTheFolderOpenedBeforeALinkTookItsPlace) {
  const std::string map = build_zip({file_entry("Hard.osu", OSU), file_entry("sb/bg.png", "p")});
  const std::string skin = build_zip({file_entry("skin.ini", "[General]")});
  test::write_file(dir / "Map.osz", map);
  test::write_file(dir / "blue.osk", skin);
  const auto queue = queue::QueueManager::create(dir / "queue.db").value();
  struct Case {
    std::string name;
    std::function<Result<queue::ImportResult>(const queue::QueueManager::OpenDestination&)> run;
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
         return queue.import_verified_archive(dir / "Map.osz", open, "Map.osz",
                                              digest::sha256_hex(map));
       },
       "Map.osz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is made by the opening, beneath the grant.
    const fs::path target = granted / c.name / "Songs";
    auto opened = path_scope::open_folder(target.string());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(is_empty_folder(target));
    swap_for_link(target, outside);
    const auto imported = c.run([&]() -> Result<files::OpenedFolder> { return std::move(opened); });
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_TRUE(fs::is_regular_file(target.string() + "-opened/" + c.placed));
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
         QUARN_TRY_STATUS(
             archive::export_local_content((granted / "set").string(), t.folder, t.name, "osz"));
         return ok();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path folder = dir / ("saves-" + c.file);
    test::write_file(folder / c.file, "earlier");
    path_scope::grant_pick(folder / c.file, path_scope::Pick::save_file);
    auto target = path_scope::open_replace((folder / c.file).string());
    ASSERT_TRUE(target) << target.error();
    swap_for_link(folder, outside);
    const auto written = c.write(*target);
    ASSERT_TRUE(written) << written.error();
    EXPECT_NE(test::read_file(folder.string() + "-opened/" + c.file), "earlier");
    EXPECT_TRUE(is_empty_folder(outside));
    // The saved file's folder is a link now: the pick no longer holds.
    EXPECT_EQ(path_scope::open_replace((folder / c.file).string()).error().message(),
              path_scope::NOT_CHOSEN);
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutOpenat2, OpenedPlace, ::testing::Bool());

}  // namespace
}  // namespace quarn
