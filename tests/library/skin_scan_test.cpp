#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quarn/library/indexer.hpp"
#include "test_support.hpp"

namespace quarn::indexer {
namespace {

namespace fs = std::filesystem;

// Creates count empty files directly in a folder.
void make_files(const fs::path& folder, int count) {
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    const std::string name = (folder / ("f" + std::to_string(i))).string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
}

TEST(SkinScan, SkinIniRules) {
  struct Case {
    const char* name;
    const char* folder;
    std::string ini;  // empty: no skin.ini
    std::string expected_name;
    std::string expected_creator;
  };
  const Case cases[] = {
      {"no skin.ini", "My Skin", "", "My Skin", ""},
      {"folder name with a dot", "Skin v1.2", "", "Skin v1", ""},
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
    test::write_file(skin / "cursor.png", "png");
    if (!c.ini.empty()) test::write_file(skin / "skin.ini", c.ini);
    const auto skins = scan_local_skins_checked(dir / "Skins");
    ASSERT_TRUE(skins) << c.name << ": " << skins.error();
    ASSERT_EQ(skins->size(), 1u) << c.name;
    EXPECT_EQ(skins->front().name, c.expected_name) << c.name;
    EXPECT_EQ(skins->front().creator, c.expected_creator) << c.name;
    EXPECT_EQ(skins->front().path, skin.string()) << c.name;
    EXPECT_EQ(skins->front().source, "stable") << c.name;
    EXPECT_EQ(skins->front().file_count, c.ini.empty() ? 1u : 2u) << c.name;
  }
}

TEST(SkinScan, ASpecialFileNamedSkinIniIsNotRead) {
  test::TempDir dir;
  test::write_file(dir / "Skins/Piped/cursor.png", "png");
  test::FifoTrap fifo(dir / "Skins/Piped/skin.ini");
  const auto skins = scan_local_skins_checked(dir / "Skins");
  ASSERT_TRUE(skins) << skins.error();
  ASSERT_EQ(skins->size(), 1u);
  EXPECT_EQ(skins->front().name, "Piped");
  EXPECT_EQ(skins->front().creator, "");
  EXPECT_FALSE(fifo.sprung());
}

TEST(SkinScan, WhichFoldersBecomeSkins) {
  test::TempDir dir;
  const fs::path skins = dir / "Skins";
  test::write_file(skins / "loose.osk", "zip");
  fs::create_directories(skins / "Empty/a/b");
  std::string deep = "Deep";
  for (int i = 0; i < 8; ++i) deep += "/d";
  test::write_file(skins / deep / "too-deep.png", "");         // nine levels below the skin
  test::write_file(skins / "Eight/1/2/3/4/5/6/7/ok.png", "");  // eight levels
  test::write_file(dir / "elsewhere/Linked/skin.ini", "[General]\nName:Linked\n");
  test::write_file(dir / "elsewhere/Linked/hit.wav", "");
  fs::create_directory_symlink(dir / "elsewhere/Linked", skins / "Linked");
  test::write_file(skins / "Real/a.png", "");
  fs::create_symlink(skins / "Real/a.png", skins / "Real/link.png");
  fs::create_directory_symlink(dir / "elsewhere", skins / "Real/linked-folder");

  const auto found = scan_local_skins_checked(skins);
  ASSERT_TRUE(found) << found.error();
  std::vector<std::string> summary;
  for (const LocalSkinMeta& skin : *found) {
    summary.push_back(skin.name + ":" + std::to_string(skin.file_count));
  }
  EXPECT_EQ(summary, (std::vector<std::string>{"Eight:1", "Linked:2", "Real:1"}));
}

TEST(SkinScan, EntryLimitPerSkinFolder) {
  test::TempDir dir;
  make_files(dir / "Skins/Big", 100'000);
  const auto counted = scan_local_skins_checked(dir / "Skins");
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ(counted->front().file_count, 100'000u);
  test::write_file(dir / "Skins/Big/one-more", "");
  EXPECT_EQ(scan_local_skins_checked(dir / "Skins").error(),
            "Skin scan exceeded the file safety limit: " + (dir / "Skins/Big").string());
}

TEST(SkinScan, MissingFolder) {
  test::TempDir dir;
  test::write_file(dir / "file", "");
  for (const fs::path& path : {dir / "missing", dir / "file"}) {
    EXPECT_EQ(scan_local_skins_checked(path).error(),
              "Skin folder is unavailable: " + path.string());
    EXPECT_TRUE(scan_local_skins_directory(path).empty());
  }
}

}  // namespace
}  // namespace quarn::indexer
