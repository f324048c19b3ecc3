/*
 * Checks how difficulties are named and listed from a beatmap archive, and how a chosen few are
 * cut into a new archive. Small zips are built in memory, written to a temporary folder and passed
 * to the listing and cutting functions; results are then read back through the same listing or
 * through the zip reader. Refusals are compared by exact text, which also fixes which check comes
 * first. The cutting tests count leftover temporaries too, since neither a finished nor a refused
 * cut may leave one behind.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "oracle.hpp"
#include "quarn/archive/difficulties.hpp"
#include "quarn/archive/validate.hpp"
#include "quarn/archive/zip.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/common/files.hpp"
#include "raw_zip.hpp"
#include "test_support.hpp"

namespace quarn::archive {
namespace {
namespace fs = std::filesystem;

// The Version line under [General] is a decoy: a parser that ignored sections would answer
// "General" instead of "Easy".
const std::string EASY =
    "osu file format v14\n[General]\nVersion: General\n[Metadata]\nVersion:Easy\n";
// CRLF line ends, a lower-case key and padding around key and value must all reduce to "Insane".
const std::string HARD = "[Metadata]\r\nTitle:x\r\n  version  :  Insane  \r\n";

// Four entries in a fixed order that the tests index by position: a directory, two difficulties
// whose extensions differ in case, and an audio file that isn't a difficulty.
std::string sample_set() {
  return test::build_zip({test::dir_entry("Maps/"), test::file_entry("Maps/Easy.osu", EASY),
                          test::file_entry("Maps/HARD.OSU", HARD),
                          test::file_entry("audio.mp3", std::string(4000, 'a'))});
}

struct Entries {
  std::vector<zip::Entry> entries;
};

// An archive the reader can't open gives an empty list, so check the size before indexing. The
// descriptor has to stay open until the loop ends, because the reader works on it without owning
// it.
Entries read_entries(const fs::path& archive) {
  files::Fd fd(::open(archive.c_str(), O_RDONLY));
  auto reader = zip::Reader::open(fd.get(), fs::file_size(archive));
  Entries out;
  for (std::uint64_t i = 0; reader && i < reader->entry_count(); ++i) {
    out.entries.push_back(*reader->next_entry());
  }
  return out;
}

// Looks at the folder's direct children only, so pass the folder that the output itself goes into.
std::size_t temporaries_in(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& item : fs::directory_iterator(folder)) {
    if (item.path().filename().string().starts_with(".tolvek-")) ++n;
  }
  return n;
}

TEST(DifficultyVersion, MetadataSectionRules) {
  struct Case {
    std::string content;
    std::string entry;
    std::string expected;
  };
  // Section and key match in any case, and the value runs from the first colon, so "Colon:Inside"
  // stays whole. An empty first Version ends the search: "Later" is ignored and the entry's file
  // name gives "Hard". A Version in another section doesn't count either, and "a.b.osu" loses just
  // its last extension. Wide spaces (U+3000) are trimmed like plain ones, an invalid byte becomes
  // U+FFFD, and a name that is nothing but ".osu" is kept whole.
  for (const auto& c : std::vector<Case>{
           {"[Metadata]\nVersion:Insane\n", "x.osu", "Insane"},
           {"[Metadata]\n   version   :   Insane   \n", "x.osu", "Insane"},
           {"[General]\nVersion:Wrong\n", "Sets/Normal.osu", "Normal"},
           {"[Metadata]\nVersion:\nVersion:Later\n", "Hard.osu", "Hard"},
           {"[metadata]\nTitle:a:b\nVersion:Colon:Inside\n", "x.osu", "Colon:Inside"},
           {"[Metadata]\n[Events]\nVersion:Elsewhere\n", "a.b.osu", "a.b"},
           {"[Metadata]\n\xe3\x80\x80Version\xe3\x80\x80:\xe3\x80\x80Wide\xe3\x80\x80\n", "x.osu",
            "Wide"},
           {"[Metadata]\nVersion:\xff\n", "x.osu", "\xef\xbf\xbd"},
           {"", "Maps/.osu", ".osu"},
       }) {
    EXPECT_EQ(difficulty_version(c.content, c.entry), c.expected) << c.content;
  }
}

TEST(ListBeatmapDifficulties, ListsDifficultyEntriesInOrder) {
  test::TempDir dir;
  test::write_file(dir / "set.osz", sample_set());
  const auto listed = list_beatmap_difficulties(dir / "set.osz");
  ASSERT_TRUE(listed) << listed.error();
  // The directory and the audio file are left out, while the upper-case .OSU counts as a
  // difficulty.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].path, "Maps/Easy.osu");
  EXPECT_EQ((*listed)[0].version, "Easy");
  // The hash covers the entry's raw bytes, not the parsed text.
  EXPECT_EQ((*listed)[0].md5, digest::md5_hex(EASY));
  EXPECT_EQ((*listed)[1].path, "Maps/HARD.OSU");
  EXPECT_EQ((*listed)[1].version, "Insane");
}

TEST(ListBeatmapDifficulties, Refusals) {
  test::TempDir dir;
  auto sized = [](std::uint64_t size) {
    auto e = test::file_entry("a.osu", std::string(size, 'x'));
    // Stored without compression, so the packed size equals the real size and the two size cases
    // differ by a single byte.
    e.method = zip::METHOD_STORED;
    return test::build_zip({e});
  };
  struct Case {
    std::string label;
    std::string bytes;
    std::string expected;
  };
  // An empty expected text means success, so the size limit is inclusive. The last row is named
  // like a difficulty, yet the unsafe path is reported before any listing.
  for (const auto& c : std::vector<Case>{
           {"exact size", sized(MAX_DIFFICULTY_SIZE), ""},
           {"one byte more", sized(MAX_DIFFICULTY_SIZE + 1),
            "Beatmap difficulty metadata exceeds the allowed size"},
           {"only a directory ending in .osu", test::build_zip({test::dir_entry("Maps.osu/")}),
            "Beatmap archive contains no difficulty files"},
           {"gate failure first", test::build_zip({test::file_entry("../a.osu", "x")}),
            "Archive contains an unsafe path"},
       }) {
    SCOPED_TRACE(c.label);
    test::write_file(dir / "a.osz", c.bytes);
    const auto listed = list_beatmap_difficulties(dir / "a.osz");
    if (c.expected.empty()) {
      EXPECT_TRUE(listed) << listed.error();
    } else {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error(), c.expected);
    }
  }
}

TEST(ListBeatmapDifficulties, RealArchiveAndCodePageNames) {
  const auto listed =
      list_beatmap_difficulties(test::fixtures_dir() / "archives" / "ogg-beatmap.osz");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_FALSE(listed->empty());
  // An MD5 in hex is 32 characters.
  for (const auto& d : *listed) EXPECT_EQ(d.md5.size(), 32u);

  test::TempDir dir;
  // Byte 0x82 is "é" in code page 437, and the listing has to return it as UTF-8, the bytes C3 A9.
  test::write_file(dir / "cp.osz", test::build_zip({test::file_entry("Caf\x82.osu", "x")}));
  EXPECT_EQ(list_beatmap_difficulties(dir / "cp.osz")->at(0).path, "Caf\xc3\xa9.osu");
}

TEST(PackageSelectedDifficulties, KeepsOnlyTheChosenDifficulties) {
  test::TempDir dir;
  test::write_file(dir / "set.osz", sample_set());
  // The upper-case extension must be accepted for the output as well.
  const auto out = dir / "subset.OSZ";
  ASSERT_TRUE(package_selected_difficulties(dir / "set.osz", out, {"Maps/Easy.osu"}));
  const auto written = read_entries(out).entries;
  // Four entries go in and two come out: the unchosen difficulty is dropped, and so is the
  // directory entry, while the audio stays.
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].name, "Maps/Easy.osu");
  EXPECT_EQ(written[1].name, "audio.mp3");
  for (const auto& e : written) EXPECT_EQ(e.method, zip::METHOD_DEFLATE);
  EXPECT_TRUE(validate_content(out));
  EXPECT_TRUE(test::unzip_accepts(out));
  EXPECT_EQ(list_beatmap_difficulties(out)->at(0).md5, digest::md5_hex(EASY));
  EXPECT_EQ(temporaries_in(dir.path()), 0u);
  // A second call for the same output cannot replace the first.
  EXPECT_EQ(package_selected_difficulties(dir / "set.osz", out, {"Maps/HARD.OSU"}).error(),
            "Choose a new output path different from the source archive");
}

// The cut of an open source goes into the folder opened, by its name there: the folder's path
// swapped for a link since leads neither the output nor the temporary elsewhere.
TEST(PackageSelectedDifficulties, AnOpenFolderTakesTheCutWhateverItsPathNamesNow) {
  test::TempDir dir;
  test::write_file(dir / "set.osz", sample_set());
  fs::create_directories(dir / "place");
  fs::create_directories(dir / "elsewhere");
  const files::Fd source(::open((dir / "set.osz").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(source);
  const files::OpenedFolder place{
      files::Fd(::open((dir / "place").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      dir / "place"};
  // The order matters: the folder is opened first, then renamed, then its old path becomes a link.
  // The open descriptor follows the folder to "moved", whereas the stored path now leads to
  // "elsewhere".
  fs::rename(dir / "place", dir / "moved");
  fs::create_directory_symlink(dir / "elsewhere", dir / "place");

  const auto lock =
      package_selected_difficulties(source.get(), place, "cut.osz", {"Maps/Easy.osu"});
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_TRUE(*lock);
  const auto listed = list_beatmap_difficulties(dir / "moved" / "cut.osz");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).md5, digest::md5_hex(EASY));
  EXPECT_EQ(temporaries_in(dir / "moved"), 0u);
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

  // The output has to be a bare name within the open folder. "cut.osz" was written just above and
  // may not be replaced, and a name with a slash gives EINVAL whether it climbs out or goes down.
  for (const auto& [output, expected] : std::vector<std::pair<fs::path, std::string>>{
           {"cut.osz", "Choose a new output path different from the source archive"},
           {"cut.zip", "Choose an .osz output file"},
           {"../cut2.osz", files::errno_text(EINVAL)},
           {"sub/cut2.osz", files::errno_text(EINVAL)},
       }) {
    SCOPED_TRACE(output);
    const auto refused =
        package_selected_difficulties(source.get(), place, output, {"Maps/Easy.osu"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), expected);
  }
  EXPECT_EQ(temporaries_in(dir / "moved"), 0u);
  // "moved" sits directly in the temporary folder, so this is where "../cut2.osz" would have
  // landed.
  EXPECT_FALSE(fs::exists(dir / "cut2.osz"));
}

TEST(PackageSelectedDifficulties, Refusals) {
  test::TempDir dir;
  test::write_file(dir / "set.osz", sample_set());
  fs::create_directories(dir / "existing-folder.osz");
  test::write_file(dir / "existing.osz", "x");
  // One more than the limit of 500.
  const std::vector<std::string> too_many(501, "Maps/Easy.osu");
  struct Case {
    fs::path source;
    fs::path output;
    std::vector<std::string> selected;
    std::string expected;
  };
  // The first two rows name a source that doesn't exist, so the selection count must be checked
  // before the source is opened. An output that exists is refused even when it is a folder. A
  // repeated name, a name in another case and an entry that isn't a difficulty share one error,
  // which means names match exactly. A missing parent folder is reported, not created.
  for (const auto& c : std::vector<Case>{
           {dir / "missing.osz", dir / "o.osz", {}, "Select between 1 and 500 difficulties"},
           {dir / "missing.osz", dir / "o.osz", too_many, "Select between 1 and 500 difficulties"},
           {dir / "set.osz",
            dir / "set.osz",
            {"Maps/Easy.osu"},
            "Choose a new output path different from the source archive"},
           {dir / "set.osz",
            dir / "existing.osz",
            {"Maps/Easy.osu"},
            "Choose a new output path different from the source archive"},
           {dir / "set.osz",
            dir / "existing-folder.osz",
            {"Maps/Easy.osu"},
            "Choose a new output path different from the source archive"},
           {dir / "set.osz", dir / "subset.zip", {"Maps/Easy.osu"}, "Choose an .osz output file"},
           {dir / "set.osz",
            dir / "o.osz",
            {"Maps/Easy.osu", "Maps/Easy.osu"},
            "Difficulty selection is duplicated or not present in this archive"},
           {dir / "set.osz",
            dir / "o.osz",
            {"maps/easy.osu"},
            "Difficulty selection is duplicated or not present in this archive"},
           {dir / "set.osz",
            dir / "o.osz",
            {"audio.mp3"},
            "Difficulty selection is duplicated or not present in this archive"},
           {dir / "set.osz",
            dir / "no-folder" / "o.osz",
            {"Maps/Easy.osu"},
            "No such file or directory (os error 2)"},
       }) {
    // Several rows expect the same text, so the output path is added to help tell them apart.
    SCOPED_TRACE(c.expected + " " + c.output.string());
    const auto result = package_selected_difficulties(c.source, c.output, c.selected);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
  }
  // Several rows aim at this path with a valid extension, so a refusal that came too late would
  // leave the file here.
  EXPECT_FALSE(fs::exists(dir / "o.osz"));
  EXPECT_EQ(temporaries_in(dir.path()), 0u);
}

}  // namespace
}  // namespace quarn::archive
