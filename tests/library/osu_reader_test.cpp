/*
 * Builds .osu texts in temporary folders, runs parse_osu_metadata() on them and checks the record
 * or the error message that comes back. The accepted cases go through a shared comparison of five
 * text fields, and the refused ones are matched on the exact message. Further tests fix the size
 * limit, the members taken from the path, and the results for beatmap files in the fixtures
 * folder. A test builds its own files, so no state passes from one test to another.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quarn/common/digest.hpp"
#include "quarn/library/indexer.hpp"
#include "test_support.hpp"

namespace quarn::indexer {
namespace {

namespace fs = std::filesystem;

// The case tables fill this by position, so the order title, artist, creator, version, tags is
// part of their meaning. Swapping two members would still compile, since all five are strings.
struct Fields {
  std::string title, artist, creator, version, tags;
};

Fields fields_of(const LocalBeatmapMeta& meta) {
  return {meta.title, meta.artist, meta.creator, meta.version, meta.tags};
}

// The ASSERT here leaves this helper but not the test that called it. Callers therefore test
// `meta` again before they read more from it.
void expect_fields(const Result<LocalBeatmapMeta>& meta, const Fields& expected,
                   const std::string& name) {
  ASSERT_TRUE(meta) << name << ": " << meta.error();
  const Fields got = fields_of(*meta);
  EXPECT_EQ(got.title, expected.title) << name;
  EXPECT_EQ(got.artist, expected.artist) << name;
  EXPECT_EQ(got.creator, expected.creator) << name;
  EXPECT_EQ(got.version, expected.version) << name;
  EXPECT_EQ(got.tags, expected.tags) << name;
}

// Ends in a line feed so that a case can append a section header directly: BASIC +
// "[Difficulty]\n" puts the header at the start of its own line.
const std::string BASIC = "[Metadata]\nTitle:T\nArtist:A\nCreator:C\nVersion:V\nTags:x y\n";

TEST(OsuReader, MetadataRules) {
  struct Case {
    const char* name;
    std::string content;
    Fields expected;
  };
  // Longer than the 512 characters that are kept, so the last 88 must be dropped.
  const std::string tags600(600, 't');
  std::string kana512;
  // Each of these characters takes three bytes, so the string is 1536 bytes long. A limit counted
  // in bytes would stop at 512, inside the 171st character, and the case would fail.
  for (int i = 0; i < 512; ++i) kana512 += "\xE3\x81\x82";  // あ
  // An absent or empty Creator reads as "Unknown creator" and absent Tags read as empty, which is
  // why many cases leave them out. Keys are split at the first colon and both sides are trimmed: "
  // tItLe  :  Spaced : with colon  " gives the title "Spaced : with colon". When [Metadata] comes
  // twice, the later value wins, so Version goes from V to Insane while the other fields stay.
  const Case cases[] = {
      {"plain", BASIC, {"T", "A", "C", "V", "x y"}},
      {"crlf and no final line feed",
       "osu file format v14\r\n\r\n[Metadata]\r\nTitle:T\r\nArtist:A\r\nCreator:C\r\nVersion:V",
       {"T", "A", "C", "V", ""}},
      {"byte order marks at the start of lines",
       "\xEF\xBB\xBF\xEF\xBB\xBF[Metadata]\n\xEF\xBB\xBFTitle:T\nArtist:A\nVersion:V\n",
       {"T", "A", "Unknown creator", "V", ""}},
      {"header case, key case and spaces",
       "[METADATA]\n  tItLe  :  Spaced : with colon  \nARTIST:A\nversion:V\ncreator :\n",
       {"Spaced : with colon", "A", "Unknown creator", "V", ""}},
      {"unicode white space is trimmed",
       "[metadata]\nTitle:\xE3\x80\x80T\xC2\xA0\nArtist:A\nVersion:V\n",
       {"T", "A", "Unknown creator", "V", ""}},
      {"unicode values win when not empty",
       "[Metadata]\nTitle:T\nTitleUnicode:\xE5\x9B\x9B\nArtist:A\nArtistUnicode:\nVersion:V\n",
       {"\xE5\x9B\x9B", "A", "Unknown creator", "V", ""}},
      {"later section keys do not count, a second [Metadata] does",
       BASIC + "[Difficulty]\nTitle:Other\nVersion:Hard\n[Metadata]\nVersion:Insane\n",
       {"T", "A", "C", "Insane", "x y"}},
      {"tags cut to 512 characters",
       "[Metadata]\nTitle:T\nArtist:A\nVersion:V\nTags:" + tags600 + "\n",
       {"T", "A", "Unknown creator", "V", std::string(512, 't')}},
      {"512 multi-byte tag characters stay whole",
       "[Metadata]\nTitle:T\nArtist:A\nVersion:V\nTags:" + kana512 + "\n",
       {"T", "A", "Unknown creator", "V", kana512}},
      {"legacy bytes outside [Metadata] are passed over",
       "// \x82\xB1\x82\xF1\n" + BASIC + "[HitObjects]\n256,192,\xFF\xFE,1,0\n",
       {"T", "A", "C", "V", "x y"}},
      {"brackets inside the lines of other sections",
       "[Events]\nSprite,\"sb/[a].png\"\n\xFF[x]\n\xE3\x80\x80[Metadata]\r\nTitle:T\nArtist:A\n"
       "Version:V\n[Colours]\nTitle:[Other]\n",
       {"T", "A", "Unknown creator", "V", ""}},
      {"a header on the last line without a line feed",
       BASIC + "[Events]\nVersion:Other\n[Metadata]\nVersion:Last\n[Difficulty]",
       {"T", "A", "C", "Last", "x y"}},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    test::write_file(dir / "set/map.osu", c.content);
    const auto meta = parse_osu_metadata(dir / "set/map.osu");
    expect_fields(meta, c.expected, c.name);
    // The digest covers the bytes of the whole file, with byte-order marks, carriage returns and
    // other sections included. It is not taken from the trimmed or shortened fields.
    if (meta) {
      EXPECT_EQ(meta->md5, digest::md5_hex(c.content)) << c.name;
    }
  }
}

// The plain Title and Artist stay beside Unicode ones that differ from them, for search; they
// are empty when no Unicode value stands in their place.
TEST(OsuReader, RomanisedNamesAreKeptBesideDifferentUnicodeOnes) {
  struct Case {
    const char* name;
    std::string metadata;
    std::vector<std::string> expected;  // title, artist, title_romanised, artist_romanised
  };
  // A romanised member is filled when a non-empty Unicode value replaces a different plain one.
  // "Tehran" against "Tehran" leaves title_romanised empty, while Kian is kept because
  // ArtistUnicode differs. An empty TitleUnicode replaces nothing, so T stays the title and is not
  // stored twice.
  const Case cases[] = {
      {"both differ",
       "Title:Yoake\nTitleUnicode:\xE5\xA4\x9C\xE6\x98\x8E\xE3\x81\x91\nArtist:Hoshino\n"
       "ArtistUnicode:\xE6\x98\x9F\xE9\x87\x8E\n",
       {"\xE5\xA4\x9C\xE6\x98\x8E\xE3\x81\x91", "\xE6\x98\x9F\xE9\x87\x8E", "Yoake", "Hoshino"}},
      {"the same text, or only the artist differs",
       "Title:Tehran\nTitleUnicode:Tehran\nArtist:Kian\nArtistUnicode:\xDA\xA9\xDB\x8C\n",
       {"Tehran", "\xDA\xA9\xDB\x8C", "", "Kian"}},
      {"empty or missing Unicode values", "Title:T\nTitleUnicode:\nArtist:A\n", {"T", "A", "", ""}},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    // Version is added here because a file without it is refused before the names could be
    // compared.
    test::write_file(dir / "set/map.osu", "[Metadata]\n" + c.metadata + "Version:V\n");
    const auto meta = parse_osu_metadata(dir / "set/map.osu");
    ASSERT_TRUE(meta) << c.name << ": " << meta.error();
    // The extra parentheses keep the commas inside the braces from being read as separators of the
    // macro's arguments.
    EXPECT_EQ((std::vector<std::string>{meta->title, meta->artist, meta->title_romanised,
                                        meta->artist_romanised}),
              c.expected)
        << c.name;
  }
}

TEST(OsuReader, RefusedFiles) {
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  };
  // The same message stands for a missing section, a missing key and an empty value, so a caller
  // can't tell from it which field was at fault.
  const std::string incomplete = "osu! file has incomplete [Metadata] fields";
  // A header counts when it starts its line, apart from white space and byte-order marks.
  // "x,[Metadata]" therefore doesn't reopen the section, and the Version after it is lost. The
  // last case differs from the rest: a byte that is not UTF-8 fails the read inside [Metadata],
  // though the same byte is passed over in other sections.
  const Case cases[] = {
      {"no header", "Title:T\nArtist:A\nVersion:V\n", incomplete},
      {"spaces inside the brackets", "[ Metadata ]\nTitle:T\nArtist:A\nVersion:V\n", incomplete},
      {"empty title", "[Metadata]\nTitle:\nArtist:A\nVersion:V\n", incomplete},
      {"unicode title without title", "[Metadata]\nTitleUnicode:T\nArtist:A\nVersion:V\n",
       incomplete},
      {"no version", "[Metadata]\nTitle:T\nArtist:A\n", incomplete},
      {"keys only in another section", "[General]\nTitle:T\nArtist:A\nVersion:V\n", incomplete},
      {"header text inside a line", "x [Metadata]\nTitle:T\nArtist:A\nVersion:V\n", incomplete},
      {"metadata left for a header behind other text",
       "[Metadata]\nTitle:T\nArtist:A\n[Events]\nx,[Metadata]\nVersion:V\n", incomplete},
      {"metadata value not UTF-8", "[Metadata]\nTitle:T\xFF\nArtist:A\nVersion:V\n",
       "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    test::write_file(dir / "map.osu", c.content);
    const auto meta = parse_osu_metadata(dir / "map.osu");
    ASSERT_FALSE(meta) << c.name;
    EXPECT_EQ(meta.error(), c.error) << c.name;
  }
  test::TempDir dir;
  // Here the failure alone is fixed, not its text.
  EXPECT_FALSE(parse_osu_metadata(dir / "missing.osu"));
}

TEST(OsuReader, SizeCap) {
  test::TempDir dir;
  std::string content = BASIC;
  // The limit is 2 MiB (2 * 1024 * 1024 bytes) and includes that size itself. Padding with line
  // feeds leaves the fields intact, so size is the sole difference between the two files.
  content.resize(2'097'152, '\n');
  test::write_file(dir / "max.osu", content);
  EXPECT_TRUE(parse_osu_metadata(dir / "max.osu"));
  content.push_back('\n');
  test::write_file(dir / "over.osu", content);
  EXPECT_EQ(parse_osu_metadata(dir / "over.osu").error(), "osu! file is too large");
  // Its size is known without opening it, so an unreadable file that is too large says so.
  fs::permissions(dir / "over.osu", fs::perms::none);
  EXPECT_EQ(parse_osu_metadata(dir / "over.osu").error(), "osu! file is too large");
}

TEST(OsuReader, RecordShape) {
  test::TempDir dir;
  struct Case {
    const char* folder;
    const char* expected;
  };
  // The folder name is that of the directory holding the file. The second name has a dot in it:
  // cutting at the last dot, as for a file extension, would leave "123 Mr".
  for (const Case& c :
       {Case{"Songs", "Songs"}, Case{"123 Mr. Smith - Song", "123 Mr. Smith - Song"}}) {
    const fs::path file = dir / c.folder / "a.osu";
    test::write_file(file, BASIC);
    const auto meta = parse_osu_metadata(file);
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta->folder_name, c.expected);
    EXPECT_EQ(meta->osu_file_path, file.string());
    EXPECT_EQ(meta->source, "stable");
    // A path alone doesn't tell which installation the file belongs to, so the member stays unset.
    EXPECT_EQ(meta->installation_id, std::nullopt);
  }
}

TEST(OsuReader, RealFiles) {
  const fs::path beatmaps = test::fixtures_dir() / "beatmaps";
  struct Case {
    const char* file;
    Fields expected;
  };
  // Some byte strings are split before a plain letter on purpose. A hex escape takes in all hex
  // digits that follow, so "\xA4" joined to "EP" in one literal would swallow the E.
  const Case cases[] = {
      {"Himeringo - Yotsuya-san ni Yoroshiku (RLC) [Winber1's Extreme].osu",
       {"\xE5\x9B\x9B\xE3\x83\x84\xE8\xB0\xB7\xE3\x81\x95\xE3\x82\x93\xE3\x81\xAB\xE3\x82\x88"
        "\xE3\x82\x8D\xE3\x81\x97\xE3\x81\x8F",
        "\xE3\x81\xB2\xE3\x82\x81\xE3\x82\x8A\xE3\x82\x93\xE3\x81\x94", "RLC", "Winber1's Extreme",
        "flask nyquill winber1 skystar amamiya yuko cheesiest onosakihito utaite leave it to "
        "eight hatsune miku vocaloid"}},
      {"Kozato snow - Rengetsu Ouka (_Kiva) [Yuki YukI].osu",
       {"Rengetsu Ouka", "Kozato snow", "_Kiva", "Yuki YukI",
        "Kiva Snowy Dream Yumeko Yuki HakuNoKaemi wmfchris aabc271"}},
      {"Soleily - Renatus (Gamu) [Insane].osu",
       {"Renatus", "Soleily", "Gamu", "Insane",
        "MBC7 Unisphere \xE5\x9C\xB0\xE7\x90\x83\xE3\x83\xA4\xE3\x83\x90\xE3\x82\xA4"
        "EP Chikyu Yabai"}},
      {"Within Temptation - The Unforgiving (Armin) [Marathon].osu",
       {"The Unforgiving", "Within Temptation", "Armin", "Marathon",
        "Gonzvlo narakucrimson Roddie Vass_Bass ErufenRito Glass Card N'FoRcE force "
        "HakunoKaemi metal Why not me Shot in the Dark In the Middle of the Night Faster Fire "
        "and Ice Iron Where is the edge Sinead Lost Murder A Demon's Fate Stairway to the skies "
        "TU Marathon symphonic metal rock Sharon den Adel collab"}},
      {"too-many-combo-colours.osu",
       {"Renatus", "Soleily", "Gamu", "Insane",
        "MBC7 Unisphere \xE5\x9C\xB0\xE7\x90\x83\xE3\x83\xA4\xE3\x83\x90\xE3\x82\xA4"
        "EP Chikyu Yabai"}},
  };
  for (const Case& c : cases) {
    const auto meta = parse_osu_metadata(beatmaps / c.file);
    expect_fields(meta, c.expected, c.file);
    if (meta) {
      EXPECT_EQ(meta->folder_name, "beatmaps");
    }
  }
  // A fixed digest, unlike the computed one in MetadataRules, also pins the fixture's bytes.
  // Changing its line endings would break this check even though the fields still match.
  EXPECT_EQ(parse_osu_metadata(beatmaps / "Soleily - Renatus (Gamu) [Insane].osu")->md5,
            "8e68653623fbbb2f1fa0988d97e38e28");
  // Test files with a partial [Metadata] section, behind a byte-order mark or none.
  for (const char* file : {"corrupted-header.osu", "missing-header.osu", "empty-lines-at-start.osu",
                           "sample-beatmap-osu.osu"}) {
    const auto meta = parse_osu_metadata(beatmaps / file);
    ASSERT_FALSE(meta) << file;
    EXPECT_EQ(meta.error(), "osu! file has incomplete [Metadata] fields") << file;
  }
}

}  // namespace
}  // namespace quarn::indexer
