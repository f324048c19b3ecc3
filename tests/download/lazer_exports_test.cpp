/*
 * Fills an installation folder with real and broken archives, scans it and checks which files are
 * listed, in what order and with which fields. The scan takes the installation folder and finds
 * the exports folder below it by itself. Unsuitable files are left out without an error; only an
 * unusable installation folder makes the scan fail.
 */
#include <gtest/gtest.h>

#include "../archive/raw_zip.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/common/test_switches.hpp"
#include "quarn/download/lazer_exports.hpp"
#include "test_support.hpp"

namespace quarn::share_download {
namespace {
namespace fs = std::filesystem;

std::string beatmap_archive() {
  return test::build_zip({test::file_entry("a.osu", "[Metadata]")});
}
std::string skin_archive() {
  return test::build_zip({test::file_entry("skin.ini", "[General]")});
}

TEST(LazerExports, ListsValidArchivesByFileNameBytes) {
  test::TempDir dir;
  const auto exports = dir / "lazer" / "exports";
  test::write_file(exports / "b set.osz", beatmap_archive());
  test::write_file(exports / "A Skin.osk", skin_archive());
  test::write_file(exports / "Zed.OSZ", beatmap_archive());
  test::write_file(exports / "apple.osz", beatmap_archive());
  // The name is not valid UTF-8. It stays in the list, but with an empty filename and title, and
  // its path shows U+FFFD for each bad byte.
  test::write_file(exports / "\xff\xfe.osz", beatmap_archive());
  test::write_file(exports / "damaged.osz", "not a zip");
  test::write_file(exports / "notes.txt", "x");
  // A folder whose own name ends in .osz is not an archive, and files inside subfolders are not
  // searched for.
  test::write_file(exports / "folder.osz" / "inner.osz", beatmap_archive());
  test::write_file(exports / "sub" / "deep.osz", beatmap_archive());
  // A link to a valid archive is followed and listed under the link's own name.
  ASSERT_EQ(::symlink((exports / "apple.osz").c_str(), (exports / "linked.osz").c_str()), 0);

  const auto items = scan_lazer_exports_directory(dir / "lazer");
  ASSERT_TRUE(items) << items.error();
  std::vector<std::string> names;
  for (const auto& item : *items) names.push_back(item.filename);
  // Sorting by bytes puts the empty name first and capitals before small letters, so "Zed.OSZ"
  // comes before "apple.osz".
  EXPECT_EQ(names, (std::vector<std::string>{"", "A Skin.osk", "Zed.OSZ", "apple.osz", "b set.osz",
                                             "linked.osz"}));
  const auto& skin = (*items)[1];
  EXPECT_EQ(skin.content_type, "skin");
  EXPECT_EQ(skin.title, "A Skin");
  EXPECT_EQ(skin.path, (exports / "A Skin.osk").string());
  EXPECT_EQ(skin.sha256, digest::sha256_hex(skin_archive()));
  EXPECT_EQ(skin.file_size, skin_archive().size());
  EXPECT_EQ((*items)[2].content_type, "beatmap");
  EXPECT_EQ((*items)[0].title, "");
  EXPECT_EQ((*items)[0].path, (exports / "\xef\xbf\xbd\xef\xbf\xbd.osz").string());
  // Comparing the dumped text also fixes the order of the keys. The path is inserted without
  // escaping, so it must hold no character that JSON escapes.
  EXPECT_EQ(to_json(skin).dump(),
            R"({"path":")" + skin.path +
                R"(","filename":"A Skin.osk","content_type":"skin","file_size":)" +
                std::to_string(skin.file_size) + R"(,"sha256":")" + skin.sha256 +
                R"(","title":"A Skin"})");
}

// Entries that cannot be read while the folder is listed are left out, wherever they come in
// the listing; the rest is still validated and listed.
TEST(LazerExports, AnEntryThatCannotBeReadIsSkipped) {
  test::TempDir dir;
  const auto exports = dir / "lazer" / "exports";
  constexpr int COUNT = 12;
  for (int i = 0; i < COUNT; ++i)
    test::write_file(exports / ("set " + std::to_string(i) + ".osz"), beatmap_archive());
  for (const int unreadable : {1, 3}) {
    test_build::test_switches().exports_unreadable_entries = unreadable;
    const auto items = scan_lazer_exports_directory(dir / "lazer");
    // The switch is global, so it is reset before the assertions; a failed ASSERT returns at once
    // and would leave it on for later tests.
    test_build::test_switches().exports_unreadable_entries = 0;
    ASSERT_TRUE(items) << items.error();
    // With 12 archives, 1 unreadable entry leaves 11 and 3 leave 9, so a failure does not end the
    // listing early.
    EXPECT_EQ(items->size(), static_cast<std::size_t>(COUNT - unreadable)) << unreadable;
  }
}

TEST(LazerExports, FolderCases) {
  test::TempDir dir;
  fs::create_directories(dir / "no-exports");
  // An installation without an exports folder is a success with no items, not an error.
  EXPECT_TRUE(scan_lazer_exports_directory(dir / "no-exports")->empty());
  test::write_file(dir / "capital" / "Exports" / "x.osz", beatmap_archive());
  EXPECT_EQ(scan_lazer_exports_directory(dir / "capital")->size(), 1u);
  EXPECT_EQ(scan_lazer_exports_directory(dir / "gone").error(),
            "Installation folder does not exist");
  // A plain file in place of the folder gives the same message as a missing one.
  test::write_file(dir / "file", "x");
  EXPECT_EQ(scan_lazer_exports_directory(dir / "file").error(),
            "Installation folder does not exist");
}

}  // namespace
}  // namespace quarn::share_download
