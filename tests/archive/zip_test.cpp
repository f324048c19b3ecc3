/*
 * Exercises the ZIP writer, reader and name decoding on real files, each test working in its own
 * temporary directory. Writer output is read back through the project's reader and also handed to
 * `unzip` and Python's `zipfile`, so a mistake shared by the writer and reader can still show up.
 * Reader tests go the other way: they assemble archive bytes with the raw builder, which can set
 * flags, hosts and sizes freely, then compare decoded names, contents or error text. Reading by
 * hand follows a fixed order: open the reader, take the next entry, then open that entry's data.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include "oracle.hpp"

#include "quarn/archive/names.hpp"
#include "quarn/archive/zip.hpp"
#include "quarn/common/files.hpp"
#include "raw_zip.hpp"
#include "read_back.hpp"
#include "test_support.hpp"

namespace quarn::zip {
namespace {

using test::read_all;

TEST(ZipWriter, RoundTripAndReferenceToolsAccept) {
  test::TempDir dir;
  const auto path = dir / "out.zip";
  const std::string big(300000, 'q');
  {
    // This scope closes the descriptor before the path is opened again for reading and by the
    // external tools.
    files::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    FileWriter writer(fd.get());
    ASSERT_TRUE(writer.begin_entry("a.txt"));
    ASSERT_TRUE(writer.write("hello", 5));
    // Starting an entry also ends the one before it, so only the last needs `finish()`. That call
    // must come before the file is read, since the central directory is written at the end of a
    // ZIP.
    ASSERT_TRUE(writer.begin_entry("Sub/\xc3\xa9t\xc3\xa9.bin"));
    ASSERT_TRUE(writer.write(big.data(), big.size()));
    ASSERT_TRUE(writer.begin_entry("empty"));
    ASSERT_TRUE(writer.finish());
  }
  const auto back = read_all(path);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].entry.name, "a.txt");
  EXPECT_EQ(back[0].content, "hello");
  // The UTF-8 flag is set only where the name needs it: the pure ASCII name goes without, the
  // accented one below carries it.
  EXPECT_EQ(back[0].entry.flags & FLAG_UTF8, 0);
  EXPECT_EQ(back[1].entry.name, "Sub/\xc3\xa9t\xc3\xa9.bin");
  EXPECT_NE(back[1].entry.flags & FLAG_UTF8, 0);
  EXPECT_EQ(back[1].content, big);
  EXPECT_EQ(back[2].content, "");
  // The empty entry is held to the same rule as the others: deflate even with no content, and a
  // regular file with mode 0644.
  for (const auto& b : back) {
    EXPECT_EQ(b.entry.method, METHOD_DEFLATE);
    EXPECT_EQ(b.entry.unix_mode(), 0100644u);
  }
  EXPECT_TRUE(test::unzip_accepts(path));
  EXPECT_TRUE(test::python_zipfile_accepts(path));
  // Every entry is dated 1980-01-01 00:00:00.
  EXPECT_EQ(test::run_quiet("python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                            "sys.exit(0 if all(i.date_time == (1980, 1, 1, 0, 0, 0) for i in "
                            "z.infolist()) else 1)' " +
                            test::shell_quote(path.string())),
            0);
}

TEST(ZipReader, NamesByLanguageFlag) {
  test::TempDir dir;
  // In code page 437, 0x82 is é, 0xE1 is ß, 0xE0 is α and 0x9B is ¢, which gives the first
  // expected name below.
  auto cp437 = test::file_entry("caf\x82 \xe1\xe0\x9b.txt", "x");
  auto utf8 = test::file_entry("caf\xc3\xa9.txt", "y");
  utf8.flags = FLAG_UTF8;
  auto raw_utf8_unflagged = test::file_entry("caf\xc3\xa9.txt", "z");
  test::write_file(dir / "n.zip", test::build_zip({cp437, utf8, raw_utf8_unflagged}));
  const auto back = read_all(dir / "n.zip");
  ASSERT_EQ(back.size(), 3u);
  // Neither UTF-8 nor Shift-JIS (0x82 needs a second byte of 0x40 or more): code page 437.
  EXPECT_EQ(back[0].entry.name, "caf\xc3\xa9 \xc3\x9f\xce\xb1\xc2\xa2.txt");
  EXPECT_EQ(back[1].entry.name, "caf\xc3\xa9.txt");
  // Without the flag, bytes that are valid UTF-8 are taken as the UTF-8 their writer meant.
  EXPECT_EQ(back[2].entry.name, "caf\xc3\xa9.txt");
}

TEST(ZipReader, UnmarkedNames) {
  struct Name {
    std::string stored;
    std::string decoded;
  };
  // Three readings are covered: UTF-8 first, then Shift-JIS, then code page 437. The ASCII row
  // with a backslash and tilde must come back unchanged, although some Shift-JIS tables map those
  // two bytes to a yen sign and an overline. In the last row 0x80, 0xA0 and 0xFF become Ç, á and a
  // no-break space.
  for (const auto& n : std::vector<Name>{
           {"Maps/Hard (v2).osu", "Maps/Hard (v2).osu"},
           {"\xC3\x84.osu", "\xC3\x84.osu"},
           // Shift-JIS: kanji, half-width katakana, a second byte that is a backslash in ASCII.
           {"\x8C\xA9\x96\x7B.ogg", "\xE8\xA6\x8B\xE6\x9C\xAC.ogg"},
           {"\xB1\xB2/a.osu", "\xEF\xBD\xB1\xEF\xBD\xB2/a.osu"},
           {"\x95\x5C.png", "\xE8\xA1\xA8.png"},
           {"a\\~b", "a\\~b"},
           // Not Shift-JIS: a lead byte at the end, bytes the code page leaves unmapped.
           {"x\x81", "x\xC3\xBC"},
           {"\x80\xA0\xFF", "\xC3\x87\xC3\xA1\xC2\xA0"},
       }) {
    EXPECT_EQ(decode_unmarked_name(n.stored), n.decoded) << testing::PrintToString(n.stored);
  }
}

// Bytes valid both as UTF-8 and as Shift-JIS (half-width katakana): the reading a .osu of the
// archive names, by its audio file or a background, video or sample event, else UTF-8.
TEST(ZipReader, NamesValidInTwoEncodingsTakeTheReadingAOsuNames) {
  // As Shift-JIS each of these four bytes is one half-width katakana: 0xC3 is ﾃ, 0xBD ｽ, 0xC4 ﾄ
  // and 0xB1 ｱ. Both readings are therefore well formed, and the bytes alone cannot settle the
  // choice.
  const std::string stored = "\xC3\xBD\xC4\xB1";                                    // ýı in UTF-8
  const std::string katakana = "\xEF\xBE\x83\xEF\xBD\xBD\xEF\xBE\x84\xEF\xBD\xB1";  // ﾃｽﾄｱ
  struct Case {
    std::string label;
    std::string osu_name;
    std::string osu;
    std::string entry;  // stored name of the file
    std::string decoded;
  };
  const std::string head = "osu file format v14\r\n";
  // The matching rows also fix how a reference is compared: `.JPG` matches a stored `.jpg` and the
  // stored case is kept, a backslash counts as a slash, and a path is relative to the folder of
  // its .osu.
  for (const auto& c : std::vector<Case>{
           {"audio file", "a.osu", head + "[General]\r\nAudioFilename: " + katakana + ".mp3\r\n",
            stored + ".mp3", katakana + ".mp3"},
           {"background", "a.osu", head + "[Events]\n0,0,\"" + katakana + ".JPG\",0,0\n",
            stored + ".jpg", katakana + ".jpg"},
           {"video in a folder", "a.osu", head + "[Events]\nVideo,0,\"sb\\" + katakana + ".avi\"\n",
            "sb/" + stored + ".avi", "sb/" + katakana + ".avi"},
           {"sample beside a .osu in a folder", "set/a.osu",
            head + "[Events]\nSample,0,0,\"" + katakana + ".wav\",70\n", "set/" + stored + ".wav",
            "set/" + katakana + ".wav"},
           {"named only after the events", "a.osu",
            head + "[Events]\n[HitObjects]\nAudioFilename: " + katakana + ".mp3\n", stored + ".mp3",
            stored + ".mp3"},
           {"named by no .osu", "a.osu", head + "[General]\nAudioFilename: audio.mp3\n",
            stored + ".mp3", stored + ".mp3"},
       }) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    // The .osu is stored after the file it names, so decoding the first entry depends on content
    // that comes later in the archive.
    test::write_file(dir / "k.zip", test::build_zip({test::file_entry(c.entry, "ID3"),
                                                     test::file_entry(c.osu_name, c.osu)}));
    const auto back = read_all(dir / "k.zip");
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].entry.name, c.decoded);
    EXPECT_EQ(back[1].entry.name, c.osu_name);
  }
}

// The gate reads MS-DOS-host names as unzip writes them; unzip itself confirms the table.
TEST(UnzipOemTable, IsWhatUnzipWrites) {
  test::TempDir dir;
  std::vector<test::RawEntry> entries;
  // One empty file per high byte. The hex prefix keeps all 128 names distinct even where several
  // bytes convert to the same character or to none, for example `82_` followed by byte 0x82.
  for (unsigned b = 0x80; b < 0x100; ++b) {
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%02x_", b);
    auto e = test::file_entry(prefix + std::string(1, static_cast<char>(b)), "");
    e.method = METHOD_STORED;
    // The high byte of this field is the host system, and zero means MS-DOS, which is what makes
    // `unzip` convert the name from the OEM code page.
    e.version_made_by = 20;
    e.external = 0x20;
    entries.push_back(std::move(e));
  }
  test::write_file(dir / "dos.zip", test::build_zip(entries));
  // Extraction goes into a new subdirectory, so the listing below holds extracted files only and
  // not the archive itself.
  ASSERT_EQ(test::run_quiet("cd " + test::shell_quote(dir.path().string()) +
                            " && mkdir out && cd out && unzip -q ../dos.zip"),
            0);
  // Directory iteration has no defined order, so both sides are compared as sets; a missing or an
  // extra file fails the test.
  std::set<std::string> written;
  for (const auto& item : std::filesystem::directory_iterator(dir / "out")) {
    written.insert(item.path().filename().string());
  }
  std::set<std::string> expected;
  for (unsigned b = 0x80; b < 0x100; ++b) {
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%02x_", b);
    const unsigned char to = archive::UNZIP_OEM_TO_LATIN1[b - 0x80];
    // A table value of 0xFF means the byte is dropped, leaving just the prefix as the file name.
    expected.insert(prefix + (to == 0xFF ? std::string() : std::string(1, static_cast<char>(to))));
  }
  EXPECT_EQ(written, expected);
}

TEST(ZipReader, Zip64AndRewind) {
  test::TempDir dir;
  test::RawZipOptions options;
  // Forces the ZIP64 structures, which entries this small would not need.
  options.zip64 = true;
  test::write_file(dir / "z.zip", test::build_zip({test::file_entry("a", "one"),
                                                   test::file_entry("b", std::string(70000, 'b'))},
                                                  options));
  const auto back = read_all(dir / "z.zip");
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].content.size(), 70000u);
  EXPECT_TRUE(test::python_zipfile_accepts(dir / "z.zip"));

  files::Fd fd(::open((dir / "z.zip").c_str(), O_RDONLY));
  auto reader = Reader::open(fd.get(), std::filesystem::file_size(dir / "z.zip"));
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->next_entry());
  ASSERT_TRUE(reader->next_entry());
  // Running past the last entry gives a false result; after `rewind()` the same reader starts
  // again at the first.
  EXPECT_FALSE(reader->next_entry());
  reader->rewind();
  EXPECT_EQ(reader->next_entry()->name, "a");
}

TEST(ZipReader, DamagedStructures) {
  test::TempDir dir;
  const std::string good = test::build_zip({test::file_entry("a", "one")});
  struct Damage {
    std::string label;
    std::string bytes;
    std::string expected;
  };
  std::string truncated_directory = good;
  // Central directory offset points past its end record.
  truncated_directory[truncated_directory.size() - 6] = '\x7f';
  std::string bad_central = good;
  // Only the first signature byte changes, so the end record still leads to the directory and the
  // header check is what fails.
  bad_central[bad_central.find("PK\x01\x02")] = 'X';
  auto outside = test::file_entry("a", "one");
  // The header claims 1000 compressed bytes, far more than the file holds.
  outside.declared_compressed = 1000;
  for (const auto& d : std::vector<Damage>{
           {"short file", "PK", "invalid ZIP archive: end of central directory not found"},
           {"directory outside", truncated_directory,
            "invalid ZIP archive: central directory lies outside the file"},
           {"central signature", bad_central, "invalid central directory header signature"},
           {"data outside", test::build_zip({outside}),
            "invalid ZIP archive: entry data lies outside the file"}}) {
    SCOPED_TRACE(d.label);
    test::write_file(dir / "d.zip", d.bytes);
    files::Fd fd(::open((dir / "d.zip").c_str(), O_RDONLY));
    auto reader = Reader::open(fd.get(), d.bytes.size());
    std::string error;
    // Takes the error of the first step that fails, since the damage surfaces at different stages.
    // If all three steps succeed, `error` stays empty and the comparison fails.
    if (!reader) {
      error = reader.error();
    } else if (auto entry = reader->next_entry(); !entry) {
      error = entry.error();
    } else if (auto opened = reader->open_entry(*entry); !opened) {
      error = opened.error();
    }
    EXPECT_EQ(error, d.expected);
  }
}

}  // namespace
}  // namespace quarn::zip
