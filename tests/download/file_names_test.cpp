/*
 * Checks how downloaded archives are named, reserved and put in place. A title and content
 * identifier become a readable final name through safe_filename, or through subset_file_name when
 * only some difficulties are chosen. create_temp_archive reserves a hidden file under a unique
 * name, and publish_verified_file moves a finished file to its final path. Temporary names draw
 * numbers from the shared counter TEMP_FILE_SEQUENCE, so tests read it first and work out the
 * expected names from there.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <regex>

#include "quarn/common/digest.hpp"
#include "quarn/common/test_switches.hpp"
#include "quarn/download/file_names.hpp"
#include "test_support.hpp"

namespace quarn::share_download {
namespace {
namespace fs = std::filesystem;

// The length is 64 characters, as for a SHA-256 digest in hex. Final names use the first 8 and
// temporary names the first 12.
const std::string ID = "ABCDEF1234567890" + std::string(48, '0');

std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(SafeFilename, Table) {
  struct Case {
    std::string title;
    std::string id;
    std::string type;
    std::string expected;
  };
  const std::string letters100 = std::string(100, 'x');
  // Each name is the cleaned title, a dash, eight identifier characters and an extension. Only the
  // exact type "beatmap" gives .osz; "Beatmap" and "other" give .osk. An identifier with fewer
  // than eight characters gives Unknown, and so does one whose eighth byte would split a
  // character, as in the row with seven letters followed by a two-byte one. When cleaning leaves
  // no title, the dash goes too.
  for (const auto& c : std::vector<Case>{
           {"  ..My: Song?.. ", ID, "beatmap", "My Song-ABCDEF12.osz"},
           {"Skin \"One\" <v2>", ID, "skin", "Skin One v2-ABCDEF12.osk"},
           {std::string(150, 'x'), ID, "beatmap", letters100 + "-ABCDEF12.osz"},
           {letters100 + " y", ID, "beatmap", letters100 + "-ABCDEF12.osz"},
           // The cut comes after trimming, so the kept part may end in a space.
           {std::string(99, 'x') + " y", ID, "beatmap", std::string(99, 'x') + " -ABCDEF12.osz"},
           {"....", ID, "beatmap", "ABCDEF12.osz"},
           {"    ", ID, "skin", "ABCDEF12.osk"},
           {"???", ID, "skin", "ABCDEF12.osk"},
           {" . a . ", ID, "beatmap", "a-ABCDEF12.osz"},
           {"Title", "ABCDE", "beatmap", "Title-Unknown.osz"},
           {"Title", "abcdefgh", "beatmap", "Title-abcdefgh.osz"},
           {"Title", "abcdefg\xc3\xa9xyz", "beatmap", "Title-Unknown.osz"},
           {"Title", ID, "Beatmap", "Title-ABCDEF12.osk"},
           {"Title", ID, "other", "Title-ABCDEF12.osk"},
           // Control characters anywhere (C0, DEL, C1), then Unicode white space at the ends.
           {"a\tb\x7f c\xc2\x85", ID, "beatmap", "ab c-ABCDEF12.osz"},
           {"\xe3\x80\x80Title\xc2\xa0", ID, "beatmap", "Title-ABCDEF12.osz"},
           {"[Map] (v1) \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85", ID, "beatmap",
            "[Map] (v1) \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85-ABCDEF12.osz"},
           // Format characters go: a right-to-left override would show the name reversed,
           // a byte order mark or zero-width joiner hides in it. U+2215 is a symbol and stays.
           {"\xe2\x80\xaegpj.exe", ID, "beatmap", "gpj.exe-ABCDEF12.osz"},
           {"\xef\xbb\xbf"
            "A\xe2\x80\x8d"
            "B\xe2\x81\xa6"
            "C\xe2\x81\xa9",
            ID, "skin", "ABC-ABCDEF12.osk"},
           {"a\xe2\x88\x95"
            "b",
            ID, "beatmap",
            "a\xe2\x88\x95"
            "b-ABCDEF12.osz"},
           // Nothing else left: the name falls back to the identifier.
           {"\xe2\x80\xae\xe2\x80\x8f", ID, "beatmap", "ABCDEF12.osz"},
       }) {
    EXPECT_EQ(safe_filename(c.title, c.id, c.type), c.expected) << c.title;
  }
}

// Multi-byte titles of 100 characters would exceed the file-name limit; the title is cut on
// a character boundary so that the whole name fits, and the system accepts it.
TEST(SafeFilename, FitsTheFileNameLimit) {
  test::TempDir dir;
  struct Case {
    std::string unit;
    std::size_t kept_characters;
  };
  // The ending "-ABCDEF12.osz" takes 13 bytes. For three-byte characters, 242 / 3 gives 80 whole
  // ones; for four-byte characters, 242 / 4 gives 60. Two-byte characters reach the limit of 100
  // characters first, at 200 bytes.
  for (const auto& c : std::vector<Case>{
           {"\xd8\xb3", 100},         // 200 bytes fit beside "-ABCDEF12.osz"
           {"\xe3\x81\x82", 80},      // 3 bytes each: 242 bytes of room
           {"\xf0\x9f\x8e\xb5", 60},  // 4 bytes each
       }) {
    const std::string name = safe_filename(repeat(c.unit, 100), ID, "beatmap");
    EXPECT_LE(name.size(), MAX_FILE_NAME_BYTES);
    EXPECT_EQ(name, repeat(c.unit, static_cast<int>(c.kept_characters)) + "-ABCDEF12.osz");
    // The subset ending is longer, 33 bytes with its ten digits, so less of the title fits and
    // only the total is checked.
    const std::string subset = subset_file_name(repeat(c.unit, 100), ID, {"a.osu"});
    EXPECT_LE(subset.size(), MAX_FILE_NAME_BYTES);
    for (const auto& n : {name, subset}) {
      test::write_file(dir / n, "x");
      EXPECT_TRUE(fs::exists(dir / n)) << n;
    }
  }
}

TEST(SubsetNames, DependOnTheSelectionNotItsOrder) {
  // The digits come from hashing the sorted names, each followed by a newline, and keeping ten hex
  // characters. Passing Hard.osu first below must still give the hash with Easy.osu first.
  const std::string digits = digest::sha256_hex("Easy.osu\nHard.osu\n").substr(0, 10);
  EXPECT_EQ(subset_file_name("My Song", ID, {"Hard.osu", "Easy.osu"}),
            "My Song-ABCDEF12-selected-" + digits + ".osz");
  EXPECT_EQ(subset_file_name("My Song", ID, {"Easy.osu", "Hard.osu"}),
            subset_file_name("My Song", ID, {"Hard.osu", "Easy.osu"}));
  EXPECT_NE(subset_file_name("My Song", ID, {"Easy.osu"}),
            subset_file_name("My Song", ID, {"Easy.osu", "Hard.osu"}));
  // Duplicates count.
  EXPECT_NE(subset_file_name("My Song", ID, {"Easy.osu"}),
            subset_file_name("My Song", ID, {"Easy.osu", "Easy.osu"}));
  // With an empty title the name starts at the identifier, without a leading dash.
  EXPECT_TRUE(subset_file_name("", ID, {"a.osu"}).starts_with("ABCDEF12-selected-"));

  // The counter is shared by the whole process, so its value is read just before the call. The
  // name uses the old value and the counter moves on by one.
  const auto before = TEMP_FILE_SEQUENCE.load();
  EXPECT_EQ(subset_temp_name(ID), ".tolvek-subset-ABCDEF123456-" + std::to_string(before) + ".osz");
  EXPECT_EQ(TEMP_FILE_SEQUENCE.load(), before + 1);
}

TEST(CreateTempArchive, CreatesAHiddenEmptyFileExclusively) {
  test::TempDir dir;
  const auto before = TEMP_FILE_SEQUENCE.load();
  auto first = create_temp_archive(dir.path(), ID, "beatmap");
  ASSERT_TRUE(first) << first.error();
  auto second = create_temp_archive(dir.path(), ID, "skin");
  ASSERT_TRUE(second) << second.error();
  // Both calls draw from the same counter, whatever the content type.
  EXPECT_EQ(TEMP_FILE_SEQUENCE.load(), before + 2);
  // Two numbers follow the process id: a clock reading, matched loosely because it changes, and
  // the sequence number, captured so it can be compared with the counter.
  const std::regex pattern("\\.tolvek-ABCDEF123456-" + std::to_string(::getpid()) +
                           "-[0-9]+-([0-9]+)\\.(osz|osk)");
  std::smatch m;
  const std::string name = first->path.filename().string();
  ASSERT_TRUE(std::regex_match(name, m, pattern)) << name;
  EXPECT_EQ(m[1], std::to_string(before));
  EXPECT_EQ(m[2], "osz");
  EXPECT_TRUE(second->path.filename().string().ends_with(".osk"));
  EXPECT_EQ(first->path.parent_path(), dir.path());
  EXPECT_EQ(fs::file_size(first->path), 0u);
  // Writing through the returned descriptor and reading by path shows that both refer to the same
  // file.
  ASSERT_EQ(::write(first->file.get(), "abc", 3), 3);
  EXPECT_EQ(test::read_file(first->path), "abc");

  const auto missing = create_temp_archive(dir / "missing", ID, "beatmap");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), files::errno_text(ENOENT));
}

#ifdef QUARN_TEST_BUILD
std::size_t count_files(const fs::path& folder) {
  // A default-constructed directory_iterator is the end iterator, so the distance is the number of
  // entries.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
}

// The clock is held still so that every candidate name can be taken beforehand.
TEST(CreateTempArchive, GivesUpAfter64TakenNames) {
  test::TempDir dir;
  test_build::test_switches().temp_name_clock = 7;
  const auto before = TEMP_FILE_SEQUENCE.load();
  const std::string prefix = ".tolvek-ABCDEF123456-" + std::to_string(::getpid()) + "-7-";
  // The numbers from before to before + 63 are taken, which covers all 64 attempts.
  for (std::uint64_t seq = before; seq < before + 64; ++seq)
    test::write_file(dir / (prefix + std::to_string(seq) + ".osz"), "");
  const auto result = create_temp_archive(dir.path(), ID, "beatmap");
  // The switch is put back before the assertions, because a failing ASSERT_ leaves the test at
  // once and later tests would run with the clock still held.
  test_build::test_switches().temp_name_clock = -1;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not reserve a unique temporary download file");
  // Each failed attempt uses up one number, and the 64 files made beforehand are still the only
  // ones in the folder.
  EXPECT_EQ(TEMP_FILE_SEQUENCE.load(), before + 64);
  EXPECT_EQ(count_files(dir.path()), 64u);
}
#endif

TEST(PublishVerifiedFile, ReplacesAFileAndRefusesAFolder) {
  test::TempDir dir;
  test::write_file(dir / ".tmp1", "new");
  test::write_file(dir / "Song.osz", "old");
  ASSERT_TRUE(publish_verified_file(dir / ".tmp1", dir / "Song.osz"));
  EXPECT_EQ(test::read_file(dir / "Song.osz"), "new");
  EXPECT_FALSE(fs::exists(dir / ".tmp1"));

  test::write_file(dir / ".tmp2", "new");
  // Writing a file below Folder.osz makes that name a folder with something in it.
  test::write_file(dir / "Folder.osz" / "inside", "kept");
  const auto refused = publish_verified_file(dir / ".tmp2", dir / "Folder.osz");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Failed to publish verified download: "))
      << refused.error();
  // The message must be longer than its fixed beginning, so some cause follows the colon.
  EXPECT_GT(refused.error().message().size(),
            std::string("Failed to publish verified download: ").size());
  // A refused publish leaves both sides as they were: the temporary file keeps its bytes and the
  // folder its content.
  EXPECT_EQ(test::read_file(dir / ".tmp2"), "new");
  EXPECT_EQ(test::read_file(dir / "Folder.osz" / "inside"), "kept");
}

}  // namespace
}  // namespace quarn::share_download
