/*
 * Builds skin folders in a temporary directory, scans them and compares the records with what is
 * on disk. A scan turns each suitable folder directly under the given one into a record with a
 * name, creator, path, source and file count. A folder that breaks a limit or cannot be read goes
 * to the skipped list with a reason, and the rest of the scan carries on. Only an unusable top
 * folder makes the whole scan fail.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "odd_trees.hpp"
#include "quarn/library/indexer.hpp"
#include "test_support.hpp"

namespace quarn::indexer {
namespace {

namespace fs = std::filesystem;

TEST(SkinScan, SkinIniRules) {
  struct Case {
    const char* name;
    const char* folder;
    std::string ini;  // empty: no skin.ini
    std::string expected_name;
    std::string expected_creator;
  };
  // A folder named "f" shows when the name falls back to the folder. "Name = a:b" splits at the
  // colon, giving the key "Name = a", which matches nothing. A later line replaces an earlier one
  // even when empty, so the name falls back and the creator ends up empty. An ini that is not
  // UTF-8 or is too large is ignored whole: in the last case 17 bytes of text precede 2,097,152
  // line breaks.
  const Case cases[] = {
      {"no skin.ini", "My Skin", "", "My Skin", ""},
      {"folder name with a dot", "Skin v1.2", "", "Skin v1.2", ""},
      {"general section", "f", "[General]\nName: Nice \nAuthor:  Someone\n", "Nice", "Someone"},
      {"section case", "f", "[GENERAL]\r\nname:N\r\nAUTHOR:A\r\n", "N", "A"},
      {"spaces inside brackets", "f", "[ General ]\nName:N\nAuthor:A\n", "f", ""},
      {"another section", "f", "[Colours]\nName:N\nAuthor:A\n", "f", ""},
      {"before any header", "f", "Name:N\nAuthor:A\n[General]\n", "f", ""},
      {"equals separator", "f", "[General]\nName = Eq\nAuthor=B\n", "Eq", "B"},
      {"colon wins over equals", "f", "[General]\nName = a:b\nAuthor:A\n", "f", "A"},
      {"later empty name", "f", "[General]\nName:First\nName:\nAuthor:A\nAuthor:\n", "f", ""},
      {"byte-order mark before the header", "f", "\xEF\xBB\xBF[General]\nName:Bom\nAuthor:A\n",
       "Bom", "A"},
      {"not UTF-8", "f", "[General]\nName:N\xFF\nAuthor:A\n", "f", ""},
      {"over 2 MiB", "f", "[General]\nName:N\n" + std::string(2'097'152, '\n'), "f", ""},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const fs::path skin = dir / "Skins" / c.folder;
    // The folder needs a file of its own, since a case without skin.ini would otherwise leave it
    // empty and it would not be listed.
    test::write_file(skin / "cursor.png", "png");
    if (!c.ini.empty()) test::write_file(skin / "skin.ini", c.ini);
    const auto skins = scan_local_skins_checked(dir / "Skins");
    ASSERT_TRUE(skins) << c.name << ": " << skins.error();
    ASSERT_EQ(skins->records.size(), 1u) << c.name;
    EXPECT_EQ(skins->records.front().name, c.expected_name) << c.name;
    EXPECT_EQ(skins->records.front().creator, c.expected_creator) << c.name;
    EXPECT_EQ(skins->records.front().path, skin.string()) << c.name;
    EXPECT_EQ(skins->records.front().source, "stable") << c.name;
    // A skin.ini counts as a file even when its content was rejected.
    EXPECT_EQ(skins->records.front().file_count, c.ini.empty() ? 1u : 2u) << c.name;
  }
}

TEST(SkinScan, ASpecialFileNamedSkinIniIsNotRead) {
  test::TempDir dir;
  test::write_file(dir / "Skins/Piped/cursor.png", "png");
  // Opening a FIFO for reading normally blocks until a writer appears, so a scan that trusted the
  // name skin.ini could hang. The scan must look at the file type first and then use the folder
  // name.
  test::FifoTrap fifo(dir / "Skins/Piped/skin.ini");
  const auto skins = scan_local_skins_checked(dir / "Skins");
  ASSERT_TRUE(skins) << skins.error();
  ASSERT_EQ(skins->records.size(), 1u);
  EXPECT_EQ(skins->records.front().name, "Piped");
  EXPECT_EQ(skins->records.front().creator, "");
  EXPECT_FALSE(fifo.sprung());
}

TEST(SkinScan, WhichFoldersBecomeSkins) {
  test::TempDir dir;
  const fs::path skins = dir / "Skins";
  test::write_file(skins / "loose.osk", "zip");
  fs::create_directories(skins / "Empty/a/b");
  std::string deep = "Deep";
  // Eight nested folders put the file on level nine, beyond the depth that is counted. Deep then
  // has no counted files and gives no record, just like Empty.
  for (int i = 0; i < 8; ++i) deep += "/d";
  test::write_file(skins / deep / "too-deep.png", "");         // nine levels below the skin
  test::write_file(skins / "Eight/1/2/3/4/5/6/7/ok.png", "");  // eight levels
  test::write_file(dir / "elsewhere/Linked/skin.ini", "[General]\nName:Linked\n");
  test::write_file(dir / "elsewhere/Linked/hit.wav", "");
  // A link directly under Skins is followed and its 2 files count. Links inside a skin, to a file
  // or a folder, are not counted, so Real stays at 1.
  fs::create_directory_symlink(dir / "elsewhere/Linked", skins / "Linked");
  test::write_file(skins / "Real/a.png", "");
  fs::create_symlink(skins / "Real/a.png", skins / "Real/link.png");
  fs::create_directory_symlink(dir / "elsewhere", skins / "Real/linked-folder");

  const auto found = scan_local_skins_checked(skins);
  ASSERT_TRUE(found) << found.error();
  std::vector<std::string> summary;
  for (const LocalSkinMeta& skin : found->records) {
    summary.push_back(skin.name + ":" + std::to_string(skin.file_count));
  }
  EXPECT_EQ(summary, (std::vector<std::string>{"Eight:1", "Linked:2", "Real:1"}));
}

TEST(SkinScan, AFolderOverTheEntryLimitIsLeftOutAlone) {
  test::TempDir dir;
  // Exactly 100,000 files are still accepted. The single file added later tips this folder over,
  // and its neighbour must be listed as before.
  test::make_files(dir / "Skins/Big", 100'000);
  test::write_file(dir / "Skins/Next/skin.ini", "[General]\nName:Next\n");
  const auto counted = scan_local_skins_checked(dir / "Skins");
  ASSERT_TRUE(counted) << counted.error();
  ASSERT_EQ(counted->records.size(), 2u);
  EXPECT_EQ(counted->records.front().file_count, 100'000u);
  EXPECT_TRUE(counted->skipped.empty());

  test::write_file(dir / "Skins/Big/one-more", "");
  const auto over = scan_local_skins_checked(dir / "Skins");
  ASSERT_TRUE(over) << over.error();
  ASSERT_EQ(over->records.size(), 1u);
  EXPECT_EQ(over->records.front().name, "Next");
  const std::string big = (dir / "Skins/Big").string();
  EXPECT_EQ(over->skipped,
            (std::vector<SkippedSkin>{{big, "Skin scan exceeded the file safety limit: " + big}}));
}

TEST(SkinScan, AFolderWithAnUnreadableEntryIsLeftOutAlone) {
  test::TempDir dir;
  fs::create_directories(dir / "Skins");
  // A Skins folder deep enough that a long name inside a skin cannot be opened.
  const auto [skins, fd] = test::grow_folder(dir / "Skins", 3'850);
  // Locals are destroyed in reverse order, so this one, declared after the TempDir, clears the
  // deep tree before the directory itself is removed.
  test::DeepTreeRemover remover{dir.path(), "Skins"};
  ::close(fd);
  test::write_file(skins / "Good/cursor.png", "png");
  test::write_file(skins / "Odd/cursor.png", "png");
  const int odd = ::open((skins / "Odd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The folder is made relative to an open descriptor because its full path would be too long to
  // pass. The name alone, at 250 bytes, is within the usual limit of 255.
  ASSERT_EQ(::mkdirat(odd, std::string(250, 'x').c_str(), 0755), 0);
  ::close(odd);

  const auto found = scan_local_skins_checked(skins);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->records.size(), 1u);
  EXPECT_EQ(found->records.front().name, "Good");
  ASSERT_EQ(found->skipped.size(), 1u);
  EXPECT_EQ(found->skipped[0].path, (skins / "Odd").string());
  EXPECT_TRUE(found->skipped[0].reason.starts_with(
      "Could not read skin contents: " + (skins / "Odd").string() + "/xxx"))
      << found->skipped[0].reason;
}

TEST(SkinScan, HiddenEntriesAreNoSkins) {
  test::TempDir dir;
  // A skin being imported sits under a hidden temporary name until it is whole.
  test::write_file(dir / "Skins/.quarn-skin-41-7/skin.ini", "[General]\nName:Half\n");
  test::write_file(dir / "Skins/.hidden/cursor.png", "png");
  test::write_file(dir / "Skins/Shown/cursor.png", "png");
  const auto found = scan_local_skins_checked(dir / "Skins");
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->records.size(), 1u);
  EXPECT_EQ(found->records.front().name, "Shown");
  // Hidden folders are passed over silently. Reporting them as skipped would show the user an
  // error for each import in progress.
  EXPECT_TRUE(found->skipped.empty());
}

TEST(SkinScan, MissingFolder) {
  test::TempDir dir;
  test::write_file(dir / "file", "");
  for (const fs::path& path : {dir / "missing", dir / "file"}) {
    EXPECT_EQ(scan_local_skins_checked(path).error(),
              "Skin folder is unavailable: " + path.string());
    // The unchecked variant returns an empty list for the same paths, so its callers cannot tell a
    // missing folder from one without skins.
    EXPECT_TRUE(scan_local_skins_directory(path).empty());
  }
}

}  // namespace
}  // namespace quarn::indexer
