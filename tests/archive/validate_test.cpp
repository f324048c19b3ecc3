/*
 * Builds small ZIP archives, many of them deliberately malformed, and checks that validation
 * accepts them or refuses them with one exact message. The bulk is table-driven: functions return
 * lists of Case values, and expect_messages writes each archive to a temporary folder, validates
 * it and compares the result. The same two large tables run again through validate_open_file,
 * which takes an open descriptor and a digest claimed by the writer. Other tests cover size, count
 * and expansion limits, digests, executable prefixes, JSON output, and archives made by real
 * tools. Some tests need unzip, zip and python3 on the machine.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <random>

#include "oracle.hpp"
#include "quarn/archive/files_io.hpp"
#include "quarn/archive/validate.hpp"
#include "quarn/common/digest.hpp"
#include "raw_zip.hpp"
#include "test_support.hpp"

namespace quarn::archive {
namespace {

using test::build_zip;
using test::dir_entry;
using test::file_entry;
using test::RawEntry;

// Content of the difficulty entry that most archives here carry, so that a missing marker does not
// decide the verdict before the defect under test does.
const std::string OSU = "osu file format v14\n[Metadata]\nVersion:Hard\n";

// Keeps the data uncompressed in the archive, so a case can fix the compressed size exactly. A
// plain file_entry is deflated, which makes its compressed size depend on the compressor.
RawEntry stored(std::string name, std::string data) {
  RawEntry e = file_entry(std::move(name), std::move(data));
  e.method = zip::METHOD_STORED;
  return e;
}

// Takes the entry by value and returns the changed copy, so an entry can be altered inside an
// initializer list without a named variable. The change must take its argument by reference, or
// its edits are lost.
template <typename F>
RawEntry with(RawEntry e, F change) {
  change(e);
  return e;
}

// One archive and its verdict. The tables share this type, so the same case can be run by path and
// by open descriptor.
struct Case {
  std::string label;
  // The extension is part of the input: it picks the archive kind, or gets the file refused by
  // name.
  std::string file_name;
  // Runs more than once per case, for the file and again for the expected digest and size, so it
  // must return the same bytes on each call.
  std::function<std::string()> bytes;
  std::string expected;  // empty: the archive is accepted
};

// Builds with the default options; cases that alter the end records, the archive comment or the
// declared count call build_zip themselves.
std::string zip_of(std::vector<RawEntry> entries) {
  return build_zip(entries);
}

// Verdicts on names, entries, contents and markers. Where an archive has two defects, the expected
// text also fixes which check speaks first, so reordering checks in the validator can break a case
// here.
std::vector<Case> message_cases() {
  const auto ok_osu = [] { return file_entry("a.osu", OSU); };
  std::vector<Case> cases = {
      {"plain beatmap set", "set.osz",
       [&] {
         return zip_of({ok_osu(), file_entry("bg.png", "png")});
       },
       ""},
      {"upper-case extension", "Map.OSZ", [&] { return zip_of({ok_osu()}); }, ""},
      {"zip extension", "archive.zip", [&] { return zip_of({ok_osu()}); },
       "Choose an .osz or .osk archive"},
      {"trailing extension", "map.osz.tmp", [&] { return zip_of({ok_osu()}); },
       "Choose an .osz or .osk archive"},
      {"only a leading dot", ".osz", [&] { return zip_of({ok_osu()}); },
       "Choose an .osz or .osk archive"},
      {"empty file", "empty.osz", [] { return std::string(); },
       "Archive size is empty or exceeds its allowed limit"},
      {"not a zip", "junk.osz", [] { return std::string(100, 'x'); },
       "invalid ZIP archive: end of central directory not found"},
      {"no entries", "none.osz", [] { return zip_of({}); },
       "Archive entry count is outside the allowed range"},
      {"encrypted entry", "enc.osz",
       [&] {
         // Bit 0 of the flags marks an encrypted entry. The data itself is not encrypted, so the
         // refusal rests on the flag alone.
         return zip_of({ok_osu(), with(file_entry("b.png", "x"), [](auto& e) { e.flags = 1; })});
       },
       "unsupported archive: encrypted entries are not supported"},
      {"bzip2 entry", "bz.osz",
       [&] {
         return zip_of({ok_osu(), with(file_entry("b.png", "x"), [](auto& e) {
                          e.method = 12;
                          // The payload is written as it stands. It need not be real bzip2 data,
                          // because the method number is refused before anything is decompressed.
                          e.payload = "x";
                        })});
       },
       "unsupported archive: compression method 12 is not supported"},
      {"damaged local header", "local.osz",
       [&] { return zip_of({with(ok_osu(), [](auto& e) { e.local_signature = 0x12345678; })}); },
       "invalid local file header signature"},
      {"local name differs", "local-name.osz",
       [&] { return zip_of({with(ok_osu(), [](auto& e) { e.local_name = "../../x.exe"; })}); },
       "invalid local file header: name differs from the central directory"},
      {"crc mismatch", "crc.osz",
       [&] { return zip_of({with(ok_osu(), [](auto& e) { e.crc = 1234; })}); },
       "invalid checksum: CRC-32 mismatch"},
      {"corrupt deflate data", "inflate.osz",
       [&] {
         // The low three bits of a Deflate block give a final flag and a two-bit type. 0xFF sets
         // them all, which is type 3, a value that Deflate reserves.
         return zip_of({with(ok_osu(), [](auto& e) { e.payload = std::string(20, '\xff'); })});
       },
       "invalid deflate data: invalid block type"},
      {"utf-8 flag on invalid bytes", "utf8.osz",
       [&] {
         // 0xE9 opens a three-byte UTF-8 sequence, but a full stop follows where a continuation
         // byte must stand. With the flag set there is no fallback to another encoding; without it
         // the name would be decoded by other rules.
         return zip_of({ok_osu(), with(file_entry("caf\xe9.png", "x"),
                                       [](auto& e) { e.flags = zip::FLAG_UTF8; })});
       },
       "invalid entry name: not UTF-8"},
      {"directory Songs/ accepted", "songs.osz",
       [&] {
         return zip_of({dir_entry("Songs/"), ok_osu()});
       },
       ""},
      {"dos host symlink bits are a link too", "dos.osz",
       [&] {
         return zip_of({ok_osu(), with(file_entry("l.png", "x"), [](auto& e) {
                          // The high byte of this field is the host system and the low byte the
                          // version, so 20 means host 0, MS-DOS, and version 2.0.
                          e.version_made_by = 20;
                          // The upper 16 bits hold a Unix mode: 0120000 is the symbolic link type
                          // and 0777 its permissions. The type must be looked at even though the
                          // host byte says MS-DOS.
                          e.external = 0120777u << 16;
                        })});
       },
       "Archive contains a symbolic link"},
      {"dos host attributes are no link", "dos-plain.osz",
       [&] {
         return zip_of({ok_osu(), with(file_entry("l.png", "x"), [](auto& e) {
                          e.version_made_by = 20;
                          // 0x20 is the MS-DOS archive attribute. The upper half stays zero, so
                          // there is no Unix type to mistake for a link.
                          e.external = 0x20;
                        })});
       },
       ""},
      {"mac host symlink", "osx.osz",
       [&] {
         return zip_of({ok_osu(), with(file_entry("l.png", "/etc/passwd"), [](auto& e) {
                          // A third host value with the same link type, so a check tied to the
                          // Unix host number alone would miss it.
                          e.version_made_by = (zip::HOST_OSX << 8) | 20;
                          e.external = 0120755u << 16;
                        })});
       },
       "Archive contains a symbolic link"},
      {"unix symlink", "link.osz",
       [&] {
         return zip_of({ok_osu(), with(file_entry("l.png", "/etc/passwd"),
                                       [](auto& e) { e.external = 0120777u << 16; })});
       },
       "Archive contains a symbolic link"},
      {"executable name", "exe.osz",
       [&] {
         // The content is harmless, so the name decides: the ending counts in a subfolder and in
         // either case, and the message repeats the name as it was written.
         return zip_of({ok_osu(), file_entry("tools/Run.EXE", "x")});
       },
       "Executable content is not allowed: tools/Run.EXE"},
      {"windows executable content", "mz.osz",
       [&] {
         // The reverse of the name check: a picture's name over content that starts with MZ.
         return zip_of({ok_osu(), file_entry("bg.png", "MZ\x90")});
       },
       "Executable content is not allowed: bg.png"},
      {"elf content", "elf.osz",
       [&] {
         // The literal is split after \x7f because a hex escape takes every hex digit that
         // follows; joined, the E of ELF would become part of the escape.
         return zip_of({ok_osu(), stored("a.ogg",
                                         "\x7f"
                                         "ELF\x02\x01")});
       },
       "Executable content is not allowed: a.ogg"},
      {"one byte M is not executable", "m.osz",
       [&] {
         // Shorter than the two-byte prefix it resembles, so the comparison must cope with content
         // that ends early.
         return zip_of({ok_osu(), file_entry("m.txt", "M")});
       },
       ""},
      {"ratio 1000 passes, content short", "ratio-ok.osz",
       [&] {
         // The empty payload counts as if it were one byte: 1000 declared bytes give a ratio of
         // 1000, which still passes. The entry then fails on its content, which delivers 0 of the
         // 1000 bytes.
         return zip_of(
             {ok_osu(), with(stored("r.bin", ""), [](auto& e) { e.declared_size = 1000; })});
       },
       "Archive entry size mismatch: r.bin"},
      {"ratio 1001 fails", "ratio.osz",
       [&] {
         // One byte more than the case above gives 1001, so the limit of 1000 is inclusive and the
         // ratio speaks before the content is read.
         return zip_of(
             {ok_osu(), with(stored("r.bin", ""), [](auto& e) { e.declared_size = 1001; })});
       },
       "Archive compression ratio exceeds the safety limit"},
      {"delivers more than declared", "more.osz",
       [&] {
         // 100 stored bytes against 50 declared. Too much content and too little content have
         // different messages, and both name the entry.
         return zip_of({ok_osu(), with(stored("m.bin", std::string(100, 'a')),
                                       [](auto& e) { e.declared_size = 50; })});
       },
       "Archive entry exceeds declared size: m.bin"},
      {"inflates past its declared size", "bomb.osz",
       [&] {
         // The ratio is reckoned from the declared size, and 1000 bytes against the deflated zeros
         // looks modest. The real 500,000 bytes come to light only while inflating, so output has
         // to be counted against the declared size as it arrives.
         return zip_of({ok_osu(), with(file_entry("z.bin", std::string(500000, '\0')),
                                       [](auto& e) { e.declared_size = 1000; })});
       },
       "Archive entry exceeds declared size: z.bin"},
      {"delivers fewer than declared", "fewer.osz",
       [&] {
         // 50 bytes delivered against 60 declared; the shortfall shows only once the data has
         // ended.
         return zip_of({ok_osu(), with(stored("f.bin", std::string(50, 'a')),
                                       [](auto& e) { e.declared_size = 60; })});
       },
       "Archive entry size mismatch: f.bin"},
      {"the earliest failing content wins, however long it takes", "earliest.osz",
       [&] {
         // The 8 MiB entry takes longest to check and has a wrong CRC, while the two small ones
         // fail on their first bytes. The verdict must follow the order of the entries, not the
         // order in which their checks finish.
         return zip_of(
             {ok_osu(),
              with(stored("slow.bin", std::string(8 << 20, 's')), [](auto& e) { e.crc = 1; }),
              file_entry("fast.png", "MZ"), file_entry("fast2.png", "MZ")});
       },
       "invalid checksum: CRC-32 mismatch"},
      {"no difficulty", "nodiff.osz", [] { return zip_of({file_entry("audio.mp3", "ID3")}); },
       "No .osu difficulty found"},
      {"later failure wins over missing marker", "late.osz",
       [] {
         // That a marker is missing is known only after the last entry, so the second entry's
         // unsafe path is reported although the first entry is no difficulty either.
         return zip_of({file_entry("audio.mp3", "ID3"), file_entry("../x.png", "x")});
       },
       "Archive contains an unsafe path"},
      {"directory named .osu counts as marker", "dirmark.osz",
       [] { return zip_of({dir_entry("Maps.osu/")}); }, ""},
      {"nested skin.ini in capitals", "skin.osk",
       [] { return zip_of({file_entry("Skins/MySkin/SKIN.INI", "[General]")}); }, ""},
      {"myskin.ini is not skin.ini", "myskin.osk",
       [] { return zip_of({file_entry("myskin.ini", "[General]")}); }, "No skin.ini found"},
      {"zip64 records", "zip64.osz",
       [&] {
         test::RawZipOptions o;
         o.zip64 = true;
         return build_zip({ok_osu(), file_entry("bg.png", "png")}, o);
       },
       ""},
      // Too near the end to hold a record: a reader that takes the last signature finds none.
      {"an end record's signature near the end of the comment", "comment-end.osz",
       [&] {
         test::RawZipOptions o;
         // An end record takes at least 22 bytes, but from this signature to the end of the file
         // there are only 11: the 4 of the signature and the 7 of the text after it.
         o.comment = "a comment with PK\x05\x06 inside";
         return build_zip({ok_osu()}, o);
       },
       "invalid ZIP archive: more than one end of central directory record"},
      {"count larger than the directory", "count.osz",
       [&] {
         test::RawZipOptions o;
         // A central record takes at least 46 bytes, so 5000 of them need 230,000, far more than
         // the directory of one short entry holds. The count can thus be refused by arithmetic,
         // before any record is read.
         o.declared_entries = 5000;
         return build_zip({ok_osu()}, o);
       },
       "invalid ZIP archive: central directory is too small for its entry count"},
  };
  // The first entry's name is unsafe, yet the broken second record is what gets reported: the
  // whole directory must parse before names are judged.
  cases.push_back({"damaged second record behind an unsafe first entry", "record.osz",
                   [=] {
                     std::string bytes = zip_of({file_entry("../a.osu", OSU), ok_osu()});
                     const auto first = bytes.find("PK\x01\x02");
                     // Searching from four bytes past the first signature lands on the second
                     // record. Its fourth byte turns from 0x02 into 0x7F, so the signature no
                     // longer matches.
                     bytes[bytes.find("PK\x01\x02", first + 4) + 3] = '\x7F';
                     return bytes;
                   },
                   "invalid central directory header signature"});
  // In turn: an empty segment, a leading dot segment, a parent segment, a drive prefix, an
  // absolute path, a backslash, a dot segment in the middle, and a parent segment at the end that
  // climbs back to the start.
  for (const std::string name : {"a//b.osu", "./a.osu", "../a.osu", "C:a.osu", "/a.osu",
                                 "dir\\a.osu", "a/./b.osu", "a/.."}) {
    cases.push_back({"unsafe " + name, "unsafe.osz",
                     [=] { return zip_of({file_entry(name, OSU)}); },
                     "Archive contains an unsafe path"});
  }
  // Once its slash is taken off, nothing is left of the name, which makes it as bad as the empty
  // name in the next case.
  cases.push_back({"directory made of a slash", "slash.osz",
                   [=] {
                     return zip_of({ok_osu(), dir_entry("/")});
                   },
                   "Archive contains an unsafe path"});
  cases.push_back({"empty name", "noname.osz",
                   [=] {
                     return zip_of({ok_osu(), file_entry("", "x")});
                   },
                   "Archive contains an unsafe path"});
  // Two names in different case, a folder against a file once its slash is dropped, letters
  // outside ASCII that need Unicode case folding, and an exact duplicate.
  for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"A.osu", "a.OSU"}, {"img/", "IMG"}, {"Ä.png", "ä.png"}, {"x.png", "x.png"}}) {
    cases.push_back({"collision " + a + " " + b, "dup.osz",
                     [=] {
                       // A trailing slash makes the first of the pair a folder entry, so the img/
                       // pair sets a folder against a file.
                       auto first = a.ends_with('/') ? dir_entry(a) : file_entry(a, "1");
                       // Marks the name as UTF-8, so the pair with umlauts is compared as letters
                       // and does not depend on how unmarked names are decoded.
                       first.flags = zip::FLAG_UTF8;
                       auto second = file_entry(b, "2");
                       second.flags = zip::FLAG_UTF8;
                       return zip_of({ok_osu(), first, second});
                     },
                     "Archive contains duplicate or case-colliding paths"});
  }
  return cases;
}

// Runs a table by path. A failed ASSERT returns from this function, so the cases after it are not
// run; the EXPECT checks let the loop go on. ASSERT also requires the function to return void.
void expect_messages(const std::vector<Case>& cases) {
  test::TempDir dir;
  for (const auto& c : cases) {
    // Adds the case's label to any failure below; without it, a message from this shared loop
    // would not tell which archive failed.
    SCOPED_TRACE(c.label);
    const auto path = dir / c.file_name;
    test::write_file(path, c.bytes());
    const auto result = validate_content(path);
    if (c.expected.empty()) {
      ASSERT_TRUE(result) << result.error();
      // The bytes are built again and hashed independently, so the digest is checked against what
      // was written and not against the validator's own reading.
      EXPECT_EQ(result->sha256, digest::sha256_hex(c.bytes()));
      EXPECT_EQ(result->size, c.bytes().size());
    } else {
      // An archive that is accepted by mistake stops here, before error() is asked of a successful
      // result.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.expected);
    }
    // Several cases share a file name, such as unsafe.osz and dup.osz, so nothing is left over for
    // the next one.
    std::filesystem::remove(path);
  }
}

TEST(ValidateContent, EveryMessageInOrder) {
  expect_messages(message_cases());
}

// Archives that other readers (extractors, streaming readers, other libraries) would read
// differently from the gate: each is refused.
std::vector<Case> disagreement_cases() {
  const auto ok_osu = [] { return file_entry("a.osu", OSU); };
  // Turns an entry into one that keeps its CRC and sizes in a record after the data. Each
  // combination of the two switches is used below: with or without the optional signature, and
  // with the local header's fields zeroed or filled in.
  const auto descriptor_entry = [](RawEntry e, bool signature, bool zero_local) {
    e.flags |= zip::FLAG_DATA_DESCRIPTOR;
    const std::string payload =
        e.method == zip::METHOD_DEFLATE ? test::raw_deflate(e.data) : e.data;
    // Fixing the payload here ties the descriptor's compressed size to the very bytes that are
    // written.
    e.payload = payload;
    e.descriptor = test::data_descriptor(e.data, payload.size(), signature);
    // A streaming writer does not know these values when it writes the header, so zeros are
    // allowed beside a descriptor. Values other than zero must be right, as the case with a local
    // CRC of 7 shows.
    if (zero_local) {
      e.local_crc = 0;
      e.local_compressed = 0;
      e.local_size = 0;
    }
    return e;
  };
  const auto archive = [&] { return zip_of({ok_osu(), file_entry("bg.png", "png")}); };
  // Adds the UTF-8 flag with |= so that flags set before stay in place.
  const auto marked = [](RawEntry e) {
    e.flags |= zip::FLAG_UTF8;
    return e;
  };
  // Host 0 with the plain archive attribute. The host matters because unzip converts names from
  // MS-DOS hosts by its own table, and several cases below turn on that.
  const auto dos = [](RawEntry e) {
    e.version_made_by = 20;
    e.external = 0x20;
    return e;
  };
  const auto unix_mode = [](std::uint32_t mode) {
    // Replaces the upper 16 bits and keeps the MS-DOS attributes below them. For mode 040755 the
    // upper half becomes 0x41ED.
    return [=](RawEntry& e) { e.external = (mode << 16) | (e.external & 0xFFFF); };
  };
  const std::string unsafe = "Archive contains an unsafe path";
  const std::string collide = "Archive contains duplicate or case-colliding paths";
  const std::string irregular = "invalid ZIP archive: entry is not a regular file or folder";
  return {
      {"trailing bytes after the end record", "trail.osz", [&] { return archive() + "junk"; },
       "invalid ZIP archive: end of central directory record does not end the file"},
      {"a later end record runs past the file", "past.osz",
       [&] { return archive() + test::end_record(500); },
       "invalid ZIP archive: end of central directory record does not end the file"},
      {"a later end record inside the comment", "later.osz",
       [&] {
         test::RawZipOptions o;
         // The inner record claims 100 comment bytes that are not there, so the outer record alone
         // ends where the file ends. The archive is still refused, since a reader that takes the
         // last signature would follow the inner one.
         o.comment = test::end_record(100);
         return build_zip({ok_osu()}, o);
       },
       "invalid ZIP archive: more than one end of central directory record"},
      {"two end records end the file", "two.osz",
       [&] {
         test::RawZipOptions o;
         // With no comment of its own, the inner record ends exactly at the end of the file, as
         // the outer one does. Nothing in their positions tells a reader which of the two counts.
         o.comment = "x" + test::end_record(0);
         return build_zip({ok_osu()}, o);
       },
       "invalid ZIP archive: more than one end of central directory record"},
      {"a record hidden past the count", "hidden-record.osz",
       [&] {
         test::RawZipOptions o;
         // The directory holds two records but claims one. A reader that counts stops after a.osu;
         // a reader that walks the directory's whole size also finds the script.
         o.declared_entries = 1;
         return build_zip({ok_osu(), file_entry("../../evil.sh", "x")}, o);
       },
       "invalid ZIP archive: central directory size differs from its records"},
      {"unicode path names another path", "upath.osz",
       [&] {
         return zip_of({ok_osu(), with(file_entry("bg.png", "png"), [](auto& e) {
                          // The field holds a CRC-32 of the header's name beside its own path.
                          // Built from e.name, the CRC matches, so readers that honour the field
                          // would write ../evil.osu in place of bg.png.
                          e.central_extra = test::unicode_path_field(e.name, "../evil.osu");
                        })});
       },
       "invalid entry name: the Unicode Path extra field names another path"},
      {"local unicode path names another path", "local-upath.osz",
       [&] {
         return zip_of({ok_osu(), with(file_entry("bg.png", "png"), [](auto& e) {
                          // The same field in the local header, where a streaming reader would
                          // meet it. The central record stays ordinary, so both places have to be
                          // looked at.
                          e.local_extra = test::unicode_path_field(e.name, "../evil.osu");
                        })});
       },
       "invalid entry name: the Unicode Path extra field names another path"},
      {"unicode path naming the entry", "upath-ok.osz",
       [&] {
         return zip_of({ok_osu(), with(file_entry("Caf\xc3\xa9.png", "png"), [](auto& e) {
                          // The field as such is allowed; what counts is that it gives the name
                          // the entry already has, here in both headers.
                          e.central_extra = test::unicode_path_field(e.name, e.name);
                          e.local_extra = e.central_extra;
                        })});
       },
       ""},
      {"local crc differs", "local-crc.osz",
       [&] { return zip_of({with(ok_osu(), [](auto& e) { e.local_crc = 1; })}); },
       "invalid local file header: CRC-32 differs from the central directory"},
      {"local size differs", "local-size.osz",
       [&] { return zip_of({with(ok_osu(), [](auto& e) { e.local_size = 3; })}); },
       "invalid local file header: sizes differ from the central directory"},
      {"local compressed size differs", "local-csize.osz",
       [&] { return zip_of({with(ok_osu(), [](auto& e) { e.local_compressed = 2; })}); },
       "invalid local file header: sizes differ from the central directory"},
      {"local zip64 size differs", "local-zip64.osz",
       [&] {
         test::RawZipOptions o;
         o.zip64 = true;
         return build_zip({with(ok_osu(), [](auto& e) { e.local_size = 9; })}, o);
       },
       "invalid local file header: sizes differ from the central directory"},
      {"local method differs", "local-method.osz",
       [&] {
         // The central record says stored and the local header says Deflate, so a reader led by
         // the local header would try to inflate plain text.
         return zip_of(
             {with(stored("a.osu", OSU), [](auto& e) { e.local_method = zip::METHOD_DEFLATE; })});
       },
       "invalid local file header: compression method differs from the central directory"},
      {"local utf-8 flag differs", "local-utf8.osz",
       [&] { return zip_of({with(ok_osu(), [](auto& e) { e.local_flags = zip::FLAG_UTF8; })}); },
       "invalid local file header: flags differ from the central directory"},
      {"descriptor flag only in the local header", "local-dd.osz",
       [&] {
         return zip_of(
             {with(ok_osu(), [](auto& e) { e.local_flags = zip::FLAG_DATA_DESCRIPTOR; })});
       },
       "invalid local file header: flags differ from the central directory"},
      {"data descriptor with signature", "dd.osz",
       [&] { return zip_of({descriptor_entry(ok_osu(), true, true)}); }, ""},
      {"data descriptor without signature", "dd-bare.osz",
       [&] { return zip_of({descriptor_entry(ok_osu(), false, false)}); }, ""},
      {"data descriptor disagrees", "dd-crc.osz",
       [&] {
         auto e = descriptor_entry(ok_osu(), true, true);
         // The signature takes bytes 0 to 3 and the CRC bytes 4 to 7, so this flips one bit in the
         // second byte of the CRC.
         e.descriptor[5] ^= 1;
         return zip_of({e});
       },
       "invalid data descriptor: differs from the central directory"},
      {"wide descriptor after a plain local header", "dd-wide.osz",
       [&] {
         auto e = descriptor_entry(ok_osu(), true, true);
         // The last argument writes the sizes in eight bytes each. Without ZIP64 in the local
         // header they are four bytes wide, so the place of the second size would hold the upper
         // half of the first, which is 0.
         e.descriptor = test::data_descriptor(e.data, e.payload->size(), true, true);
         return zip_of({e});
       },
       "invalid data descriptor: differs from the central directory"},
      {"descriptor flag without a descriptor", "dd-none.osz",
       [&] {
         auto e = descriptor_entry(ok_osu(), true, true);
         // The flag stays set, so the next entry's local header now starts where the descriptor is
         // expected and would be read as one.
         e.descriptor.clear();
         return zip_of({e, file_entry("bg.png", "png")});
       },
       "invalid data descriptor: differs from the central directory"},
      {"local fields nonzero and wrong beside a descriptor", "dd-local.osz",
       [&] {
         auto e = descriptor_entry(ok_osu(), true, false);
         // The other local fields keep their true values. A descriptor excuses zeros in the local
         // header, but not a wrong CRC.
         e.local_crc = 7;
         return zip_of({e});
       },
       "invalid local file header: CRC-32 differs from the central directory"},
      {"bytes in front of the first entry", "prefix.osz",
       [&] { return zip_of({with(ok_osu(), [](auto& e) { e.before = "MZ stub"; })}); },
       "invalid ZIP archive: bytes outside the entries"},
      {"an entry no central record names", "hidden-entry.osz",
       [&] {
         // The middle entry has a local header and data but no central record: a reader that walks
         // the local headers would unpack it, while one led by the directory would not list it.
         return zip_of({ok_osu(),
                        with(file_entry("../../evil.sh", "#!/bin/sh"),
                             [](auto& e) { e.in_directory = false; }),
                        file_entry("bg.png", "png")});
       },
       "invalid ZIP archive: bytes outside the entries"},
      {"bytes between the entries and the directory", "gap.osz",
       [&] { return zip_of({with(ok_osu(), [](auto& e) { e.descriptor = "gap"; })}); },
       "invalid ZIP archive: bytes outside the entries"},
      {"deflate stream ends inside the entry", "deflate-tail.osz",
       [&] { return zip_of({with(ok_osu(), [](auto& e) { e.padding = "trailing"; })}); },
       "invalid deflate data: stream ends before the entry's compressed size"},
      {"local date differs from the central one", "date.osz",
       [&] { return zip_of({with(ok_osu(), [](auto& e) { e.local_dos_date = 0x5A21; })}); }, ""},
      {"a file where another entry needs a folder", "file-folder.osz",
       [&] {
         // The path img cannot be both a file and the folder that holds bg.png; which of the two
         // survives would depend on the extractor.
         return zip_of({ok_osu(), file_entry("img", "x"), file_entry("img/bg.png", "png")});
       },
       "Archive contains duplicate or case-colliding paths"},
      {"a file named as an earlier entry's folder", "folder-file.osz",
       [&] {
         // The same clash the other way round. No entry names the folder Maps/Sub; it exists
         // because a file lies in it, and the later file matches it apart from case.
         return zip_of({file_entry("Maps/Sub/a.osu", OSU), file_entry("maps/SUB", "x")});
       },
       "Archive contains duplicate or case-colliding paths"},
      {"a folder entry and the files in it", "folder-entry.osz",
       [&] {
         // Sharing a folder is no collision, whether an entry names it or a file implies it, and
         // even when its case differs, as in IMG/x and img/x. Duplicates count for files and for a
         // file against a folder.
         return zip_of({dir_entry("img/"), file_entry("img/bg.png", "png"), dir_entry("img/x/"),
                        file_entry("IMG/x/a.osu", OSU)});
       },
       ""},
      // unzip drops control characters: it writes an executable run.sh.
      {"a control character in an executable's name", "ctl.osz",
       [&] {
         return zip_of({ok_osu(), with(stored("run.s\x01h", "#!/bin/sh\n"),
                                       [](auto& e) { e.external = 0100755u << 16; })});
       },
       unsafe},
      {"a DEL byte in a marked name", "del.osz",
       [&] {
         // DEL, 0x7F, lies above the printable ASCII range, so a test for bytes below 0x20 alone
         // would let it through.
         return zip_of({ok_osu(), marked(file_entry("run.ba\x7Ft", "@echo"))});
       },
       unsafe},
      {"a C1 control character as decoded", "c1.osz",
       [&] {
         // The bytes C2 85 decode to U+0085, a control character, though neither byte is an ASCII
         // control. The rule therefore has to look at decoded characters.
         return zip_of({ok_osu(), marked(file_entry("a\xC2\x85.png", "png"))});
       },
       unsafe},
      // unzip drops 0x98 from an MS-DOS-host name and writes run.bat.
      {"an executable ending once bytes above 0x7F are dropped", "dos-bat.osz",
       [&] {
         // As decoded, the name does not end in .bat, but without byte 0x98 it does. The message
         // shows the decoded name, so the expected text is made with the same decoder.
         return zip_of({ok_osu(), dos(file_entry("run.ba\x98t", "@echo"))});
       },
       "Executable content is not allowed: " + zip::decode_unmarked_name("run.ba\x98t")},
      // unzip's OEM table writes 0xC4 as "-".
      {"a name that unzip's OEM table writes as another", "oem.osz",
       [&] {
         return zip_of({ok_osu(), file_entry("-.txt", "1"), dos(file_entry("\xC4.txt", "2"))});
       },
       collide},
      {"a backslash that unzip reads as a separator", "dos-slash.osz",
       [&] {
         // With the backslash read as a slash, both names become the byte 0x95, a separator and
         // b.txt.
         return zip_of(
             {ok_osu(), dos(file_entry("\x95/b.txt", "1")), dos(file_entry("\x95\\b.txt", "2"))});
       },
       collide},
      {"a backslash that unzip reads as a separator, alone", "dos-slash-alone.osz",
       [&] {
         // In Shift-JIS the backslash byte after 0x95 is the second half of one character, so the
         // decoded name has no separator. On its own it clashes with nothing and passes, unlike
         // the plain dir\a.osu.
         return zip_of({ok_osu(), dos(file_entry("\x95\\b.txt", "2"))});
       },
       ""},
      // Python and libzip read the unmarked Shift-JIS bytes as code page 437.
      {"a marked name equal to an unmarked name's code page 437 reading", "cp437-twin.osz",
       [&] {
         // The marked name spells out what code page 437 makes of the other one: 8C, A9 and 96
         // become î, ⌐ and û, and 7B is the brace. Decoded as Shift-JIS the two names differ, so
         // the check has to compare this second reading as well.
         return zip_of({ok_osu(), marked(file_entry("\xC3\xAE\xE2\x8C\x90\xC3\xBB{.ogg", "1")),
                        file_entry("\x8C\xA9\x96\x7B.ogg", "2")});
       },
       collide},
      // bsdtar and 7-Zip make a folder of these, and bsdtar as root keeps the mode's bits.
      {"a file with a Unix folder mode", "folder-mode.osz",
       [&] {
         // The type bits say folder, but the name has no trailing slash.
         return zip_of({ok_osu(), with(file_entry("bg.png", "png"), unix_mode(040755))});
       },
       irregular},
      {"a file with the MS-DOS folder attribute", "folder-attr.osz",
       [&] {
         // 0x10 is the MS-DOS folder attribute. It replaces the 0x20 that the helper has just set,
         // and the upper half stays zero, so this attribute alone contradicts the name.
         return zip_of({ok_osu(), with(dos(file_entry("bg.png", "png")),
                                       [](auto& e) { e.external = 0x10; })});
       },
       irregular},
      {"set-user-id", "suid.osz",
       [&] {
         // 0100755 would be an ordinary file; the extra 04000 is the set-user-id bit. The next
         // case does the same with 02000, set-group-id.
         return zip_of({ok_osu(), with(file_entry("bg.png", "png"), unix_mode(0104755))});
       },
       irregular},
      {"set-group-id", "sgid.osz",
       [&] {
         return zip_of({ok_osu(), with(file_entry("bg.png", "png"), unix_mode(0102755))});
       },
       irregular},
      {"sticky folder", "sticky.osz",
       [&] {
         // Type and name agree on a folder here, so the sticky bit, 01000, is the one thing left
         // to refuse.
         return zip_of({ok_osu(), with(dir_entry("img/"), unix_mode(041755))});
       },
       irregular},
      // Java's ZipFile refuses a 12-byte field that the gate would read one way.
      {"a 12-byte ZIP64 field", "zip64-12.osz",
       [&] {
         return zip_of({ok_osu(), with(file_entry("bg.png", "png"), [](auto& e) {
                          // Tag 0x0001 is the ZIP64 field. The entry's own sizes are small, so
                          // nothing needs the field's values, yet its length alone gets the
                          // archive refused.
                          e.central_extra = test::extra_field(0x0001, std::string(12, '\0'));
                        })});
       },
       "invalid ZIP archive: malformed extra field"},
      {"a local 12-byte ZIP64 field", "local-zip64-12.osz",
       [&] {
         return zip_of({ok_osu(), with(file_entry("bg.png", "png"), [](auto& e) {
                          e.local_extra = test::extra_field(0x0001, std::string(12, '\0'));
                        })});
       },
       "invalid ZIP archive: malformed extra field"},
      // 7-Zip takes the field's first value as the compressed size and writes an empty file.
      {"a local header with only its compressed size saturated", "local-half-zip64.osz",
       [&] {
         return zip_of({ok_osu(), with(file_entry("bg.png", std::string(120, '\0')), [](auto& e) {
                          const std::string payload = test::raw_deflate(e.data);
                          // The field lists the original size, 120, and then the deflated size,
                          // the order used in local headers. A reader that takes values only for
                          // saturated fields would use the first, 120, as the compressed size.
                          std::string sizes;
                          zip::put_u64(sizes, e.data.size());
                          zip::put_u64(sizes, payload.size());
                          e.local_compressed = 0xFFFFFFFF;
                          e.local_extra = test::extra_field(0x0001, sizes);
                        })});
       },
       "invalid local file header: sizes differ from the central directory"},
      {"version needed above 4.5", "version.osz",
       [&] {
         return zip_of(
             {ok_osu(), with(file_entry("bg.png", "png"), [](auto& e) { e.version_needed = 46; })});
       },
       "unsupported archive: version needed to extract is above 4.5"},
      {"version needed 4.5", "version45.osz",
       [&] {
         return zip_of(
             {ok_osu(), with(file_entry("bg.png", "png"), [](auto& e) { e.version_needed = 45; })});
       },
       ""},
      {"patched data", "patched.osz",
       [&] {
         // 0x0020 is bit 5, which marks patch data: the entry would hold a difference against
         // another file and not the file itself.
         return zip_of(
             {ok_osu(), with(file_entry("bg.png", "png"), [](auto& e) { e.flags = 0x0020; })});
       },
       "unsupported archive: patched data is not supported"},
      // A streaming reader cannot tell where stored data ends.
      {"a stored entry with a data descriptor", "stored-dd.osz",
       [&] {
         return zip_of({ok_osu(), descriptor_entry(stored("bg.png", "png"), true, true)});
       },
       "invalid data descriptor: differs from the central directory"},
      {"an empty stored entry with a data descriptor", "stored-dd-empty.osz",
       [&] {
         // With no data the descriptor follows the header directly, so there is no end to search
         // for and the entry passes where the one with content does not.
         return zip_of({ok_osu(), descriptor_entry(stored("empty.txt", ""), true, true)});
       },
       ""},
      // The CRC-32 of this content is the descriptor's signature: readers that look for one
      // read the descriptor four bytes on.
      {"a descriptor without signature whose CRC-32 is the signature", "dd-crc-sig.osz",
       [&] {
         // The last four bytes are chosen so that the CRC-32 of all seven comes out as 0x08074B50.
         // Written low byte first that is PK\x07\x08, the very signature a descriptor may begin
         // with.
         const std::string forged = "png\x3C\x09\x62\x56";
         // Guards the premise: if the forged bytes gave another CRC, the case would no longer test
         // this ambiguity.
         EXPECT_EQ(zip::crc32_update(0, forged.data(), forged.size()), 0x08074B50u);
         return zip_of({ok_osu(), descriptor_entry(file_entry("bg.png", forged), false, true)});
       },
       "invalid data descriptor: differs from the central directory"},
  };
}

// Unix file types other than a file or a folder: another extractor makes a device, a FIFO or a
// socket of such an entry, and a folder of a folder's type on a name without a trailing slash.
// No type at all (as some writers leave it) is a plain file.
TEST(ValidateContent, OnlyRegularFilesAndFolders) {
  // One row per host and mode, each applied to the same entry, dev.png, whose name has no trailing
  // slash; that is why the folder mode is refused here.
  struct Mode {
    std::uint16_t host;
    std::uint32_t external;
    bool accepted;
  };
  std::vector<Case> cases;
  // The refused types are character device, block device, FIFO, socket and an undefined type with
  // all four type bits set. The row with host 0 shows that the type counts whatever the host byte
  // says.
  for (const auto& m : std::vector<Mode>{{zip::HOST_UNIX, 020644u << 16, false},
                                         {zip::HOST_UNIX, 060644u << 16, false},
                                         {zip::HOST_UNIX, 010644u << 16, false},
                                         {zip::HOST_UNIX, 0140644u << 16, false},
                                         {zip::HOST_UNIX, 0170644u << 16, false},
                                         {0, 020644u << 16, false},
                                         {zip::HOST_UNIX, 0100644u << 16, true},
                                         {zip::HOST_UNIX, 040755u << 16, false},
                                         {zip::HOST_UNIX, 0644u << 16, true},
                                         {0, 0x20, true}}) {
    // Long enough for the largest values, as in "host 65535 mode 177777". The text is copied into
    // the case's string, so reusing the buffer for the next row does no harm.
    char label[64];
    std::snprintf(label, sizeof label, "host %u mode %o", m.host, m.external >> 16);
    cases.push_back(
        {label, "mode.osz",
         [=] {
           return zip_of({file_entry("a.osu", OSU), with(file_entry("dev.png", "x"), [&](auto& e) {
                            // The host goes into the high byte and version 2.0 into the low byte,
                            // the same layout that the literal 20 uses elsewhere for host 0.
                            e.version_made_by = static_cast<std::uint16_t>((m.host << 8) | 20);
                            e.external = m.external;
                          })});
         },
         m.accepted ? "" : "invalid ZIP archive: entry is not a regular file or folder"});
  }
  expect_messages(cases);
}

// With ZIP64 end records, a reader without ZIP64 still follows the classic record, so each of
// its fields must lead where the ZIP64 record leads: equal or saturated.
TEST(ValidateContent, EndRecordsAgree) {
  const std::string disagree = "invalid ZIP archive: the end of central directory records disagree";
  // Returns a builder and not the bytes, since a Case wants a function. The classic record's
  // fields are copied into it, so each row keeps its own.
  const auto archive = [](test::ClassicEnd classic) {
    return [=] {
      test::RawZipOptions o;
      o.zip64 = true;
      o.classic = classic;
      return build_zip({file_entry("a.osu", OSU), file_entry("bg.png", "png")}, o);
    };
  };
  // The directory of the two entries above, as the classic record would give it.
  const std::uint32_t offset = static_cast<std::uint32_t>(
      build_zip({file_entry("a.osu", OSU), file_entry("bg.png", "png")}, {.zip64 = true})
          .find("PK\x01\x02"));
  // Two records of 46 fixed bytes and a 28-byte ZIP64 field, which is a 4-byte header and three
  // 8-byte values, plus the names a.osu and bg.png: 2 * 74 + 5 + 6 = 159.
  const std::uint32_t size = 2 * (46 + 28) + 5 + 6;
  // The refused rows before the last change one field each, by as little as one byte or one entry,
  // so a comparison dropped from the validator shows up as one failing row.
  expect_messages({
      {"all saturated", "sat.osz", archive({}), ""},
      {"all equal", "equal.osz",
       archive({.entries_on_disk = 2,
                .entries = 2,
                .directory_size = size,
                .directory_offset = offset}),
       ""},
      {"disks saturated", "disks.osz", archive({.disk = 0xFFFF, .directory_disk = 0xFFFF}), ""},
      {"another disk", "disk.osz", archive({.disk = 1}), disagree},
      {"another directory disk", "dirdisk.osz", archive({.directory_disk = 2}), disagree},
      {"fewer entries on the disk", "ondisk.osz", archive({.entries_on_disk = 1}), disagree},
      {"fewer entries", "entries.osz", archive({.entries = 1}), disagree},
      {"another size", "size.osz", archive({.directory_size = size - 1}), disagree},
      {"another offset", "offset.osz", archive({.directory_offset = offset + 1}), disagree},
      {"a second directory inside an entry", "split.osz",
       [] { return test::split_directory_archive(OSU); }, disagree},
  });
}

// Checks the test's own premise, without calling the validator: unzip really does list and unpack
// another first entry than the one the ZIP64 record leads to. If this fails, the split archive has
// stopped showing a disagreement.
TEST(ValidateContent, TheSplitDirectoryIsWhatOtherReadersList) {
  test::TempDir dir;
  const std::string archive = (dir / "split.zip").string();
  test::write_file(archive, test::split_directory_archive(OSU));
  // unzip follows the classic record to the hidden executable.
  EXPECT_TRUE(test::command_output("unzip -Z1 " + test::shell_quote(archive))
                  .starts_with("tools/run.exe\n"));
  EXPECT_EQ(test::command_output("unzip -p " + test::shell_quote(archive) + " tools/run.exe"),
            "MZ");
}

// An extra area must be an exact run of (tag, length, data) records; at most three zero bytes of
// padding may follow. Checked in the central record and in the local header alike.
TEST(ValidateContent, ExtraAreasParseExactly) {
  const std::string malformed = "invalid ZIP archive: malformed extra field";
  // Eight bytes: a two-byte tag, a two-byte length of 4, and the four letters. The areas below
  // extend it or cut it short.
  const std::string record = test::extra_field(0xCAFE, "data");
  struct Area {
    std::string label;
    std::string bytes;
    bool accepted;
  };
  // Four zero bytes pass not as padding but as a record with tag 0 and length 0. Cutting the last
  // byte off the record leaves 3 of its 4 data bytes; the cut second record promises 6 and has 4.
  // Strings with zero bytes in front get an explicit length, as the literal would otherwise end
  // there.
  const std::vector<Area> areas = {
      {"one record", record, true},
      {"an empty record", test::extra_field(0x5455, ""), true},
      {"one zero byte after", record + std::string(1, '\0'), true},
      {"three zero bytes after", record + std::string(3, '\0'), true},
      {"four zero bytes make an empty record", record + std::string(4, '\0'), true},
      {"one byte after", record + "x", false},
      {"three bytes after, not all zero", record + std::string("\0\0\1", 3), false},
      {"only padding with a byte set", std::string("\0\1", 2), false},
      {"a length past the area", record.substr(0, record.size() - 1), false},
      {"a second record past the area", record + test::extra_field(0x1234, "abcdef").substr(0, 8),
       false},
  };
  std::vector<Case> cases;
  for (const auto& area : areas) {
    // The two places are tested apart, so a check missing from one of them fails under its own
    // label.
    for (const bool local : {false, true}) {
      cases.push_back({(local ? "local: " : "central: ") + area.label, "extra.osz",
                       [=] {
                         return zip_of({file_entry("a.osu", OSU),
                                        with(file_entry("bg.png", "png"), [&](auto& e) {
                                          (local ? e.local_extra : e.central_extra) = area.bytes;
                                        })});
                       },
                       area.accepted ? "" : malformed});
    }
  }
  expect_messages(cases);
}

// Names without the UTF-8 flag are decoded before any rule looks at them, so the rules see the
// names an extractor writes.
TEST(ValidateContent, UnmarkedNamesAreCheckedAsDecoded) {
  const std::string mihon = "\x8C\xA9\x96\x7B";  // 見本 in Shift-JIS
  expect_messages({
      {"unmarked UTF-8 letters that differ in case", "case.osz",
       [] {
         // Valid UTF-8 for Ä and ä without the flag. The names collide only if they are read as
         // UTF-8 and then case-folded, so UTF-8 is recognised even when unmarked.
         return zip_of({file_entry("\xC3\x84.osu", OSU), file_entry("\xC3\xA4.osu", OSU)});
       },
       "Archive contains duplicate or case-colliding paths"},
      {"a Shift-JIS executable", "sjis-exe.osz",
       [=] {
         // The name is not valid UTF-8, so Shift-JIS is used. The ending is found after decoding,
         // and the message carries the name in UTF-8.
         return zip_of({file_entry("a.osu", OSU), file_entry(mihon + ".EXE", "x")});
       },
       "Executable content is not allowed: \xE8\xA6\x8B\xE6\x9C\xAC.EXE"},
      {"a Shift-JIS name and its UTF-8 twin", "twins.osz",
       [=] {
         auto marked = file_entry("\xE8\xA6\x8B\xE6\x9C\xAC.ogg", "OggS");
         marked.flags = zip::FLAG_UTF8;
         return zip_of({file_entry("a.osu", OSU), file_entry(mihon + ".ogg", "OggS"), marked});
       },
       "Archive contains duplicate or case-colliding paths"},
      {"code page 437 where Shift-JIS cannot be read", "cp437.osz",
       [] {
         // Byte 0x80 does not begin a Shift-JIS character, which leaves code page 437: 0x80 is Ç
         // and 0xFF a no-break space, C3 87 and C2 A0 in the expected message.
         return zip_of({file_entry("a.osu", OSU), file_entry("\x80\xFF.EXE", "x")});
       },
       "Executable content is not allowed: \xC3\x87\xC2\xA0.EXE"},
  });
}

// Entries whose extents overlap are refused before any of them is inflated: the kernel here is
// damaged, so inflating any entry would fail with a Deflate message instead.
TEST(ValidateContent, OverlappingEntriesAreRefusedBeforeInflation) {
  std::string kernel(100000, '\0');
  // The fixed seed gives the same kernel on each run. Four random letters carry two bits each, so
  // 100,000 of them deflate to roughly a quarter, far from the ratio limit; the overlap decides,
  // not the ratio.
  std::mt19937 random(7);
  for (auto& c : kernel) c = static_cast<char>('a' + random() % 4);
  expect_messages({
      {"overlap bomb with a damaged kernel", "bomb.osz",
       [=] { return test::overlap_bomb(OSU, 3, kernel, true); },
       "invalid ZIP archive: entries overlap"},
      {"overlap bomb", "bomb2.osz", [=] { return test::overlap_bomb(OSU, 3, kernel); },
       "invalid ZIP archive: entries overlap"},
  });
}

TEST(ValidateContent, RefusesWhatOtherReadersReadDifferently) {
  expect_messages(disagreement_cases());
}

// A file its writer made, wrote and hashed is checked as any other, its writer's digest
// standing for the whole-file hash; the digest is taken only for the very file written.
TEST(ValidateContent, AWrittenFileIsCheckedAsAnyOtherAndOnlyItsWriterIsTakenAtItsWord) {
  test::TempDir dir;
  // The writer's own file, opened again for reading as a caller does.
  struct Written {
    files::Fd writer;
    files::Fd reader;
  };
  // Creates a file through one descriptor and opens it again through another. Both stay open in
  // the returned value, because the claim below names the file by the writer's descriptor.
  const auto write = [](const std::filesystem::path& path, std::string_view bytes) {
    Written made;
    // O_EXCL makes the open fail if the name exists, so a file left by an earlier case would show
    // up here; the loop removes each one for that reason.
    made.writer = files::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    EXPECT_TRUE(made.writer);
    EXPECT_TRUE(files::write_all(made.writer.get(), bytes));
    made.reader = files::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(made.reader);
    return made;
  };
  std::vector<Case> cases = message_cases();
  // Both tables run, so an archive gets the same verdict whether it is named by path or handed
  // over with its writer's digest.
  for (auto& c : disagreement_cases()) cases.push_back(std::move(c));
  for (const auto& c : cases) {
    // validate_open_file is told the kind and sees no name, so cases refused for their extension
    // have no meaning here and are skipped.
    const auto kind = archive_kind_of(c.file_name);
    if (!kind) continue;  // a name's kind is the caller's
    SCOPED_TRACE(c.label);
    const std::string bytes = c.bytes();
    const auto path = dir / c.file_name;
    const Written file = write(path, bytes);
    const auto result =
        validate_open_file(file.reader.get(), *kind,
                           {.descriptor = file.writer.get(), .sha256 = digest::sha256_hex(bytes)});
    if (c.expected.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->sha256, digest::sha256_hex(bytes));
      EXPECT_EQ(result->size, bytes.size());
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.expected);
    }
    std::filesystem::remove(path);
  }

  const std::string set = zip_of({file_entry("a.osu", OSU), file_entry("bg.png", "png")});
  const Written file = write(dir / "set.osz", set);
  const Written other = write(dir / "copy.osz", set);
  // Deliberately no real digest. If it comes back in the result it was taken from the claim; if a
  // real hash comes back, the file was read.
  const WrittenBy claim{.descriptor = file.writer.get(), .sha256 = "the writer's digest"};
  const auto own = validate_open_file(file.reader.get(), ArchiveKind::beatmap, claim);
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->sha256, claim.sha256);
  // A copy with identical bytes but another file on disk: the claim does not cover it, so the true
  // hash is expected. What counts is the file's identity, not its content.
  const auto elsewhere = validate_open_file(other.reader.get(), ArchiveKind::beatmap, claim);
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  EXPECT_EQ(elsewhere->sha256, digest::sha256_hex(set));
}

TEST(ValidateContent, WrongKindIsRefusedWithoutOpening) {
  // The file does not exist: a refusal by name proves nothing was opened.
  EXPECT_EQ(validate_content("/nonexistent/archive.zip").error(), "Choose an .osz or .osk archive");
  // With an accepted extension the same missing folder gives the system's error. That shows the
  // first refusal came before any attempt to open the file.
  EXPECT_EQ(validate_content("/nonexistent/set.osz").error(),
            "No such file or directory (os error 2)");
}

TEST(ValidateContent, SizeLimitsByKind) {
  test::TempDir dir;
  struct Limit {
    std::string name;
    std::uint64_t size;
    bool size_passes;
  };
  for (const auto& l : std::vector<Limit>{{"a.osz", MAX_OSZ_SIZE, true},
                                          {"b.osz", MAX_OSZ_SIZE + 1, false},
                                          {"c.osk", MAX_OSK_SIZE, true},
                                          {"d.osk", MAX_OSK_SIZE + 1, false}}) {
    SCOPED_TRACE(l.name);
    // Sparse files: only the size matters to this check.
    const auto path = dir / l.name;
    test::write_file(path, "");
    // Extends the empty file with a hole of zero bytes, which takes almost no disk space on file
    // systems that support it.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(l.size)), 0);
    const auto result = validate_content(path);
    ASSERT_FALSE(result);
    // A file exactly at its limit gets past the size check and then fails for want of an end
    // record, since it is nothing but zeros. The different message shows which check stopped it;
    // one byte more stops at the size.
    if (l.size_passes) {
      EXPECT_EQ(result.error(), "invalid ZIP archive: end of central directory not found");
    } else {
      EXPECT_EQ(result.error(), "Archive size is empty or exceeds its allowed limit");
    }
  }
}

TEST(Sha256Writer, TakesEveryByteAndHashesAsOneCopy) {
  digest::Sha256 state;
  Sha256Writer writer(state);
  EXPECT_EQ(writer.write("abc"), 3u);
  // An empty write returns 0 and changes nothing: the digest below is that of abcdef.
  EXPECT_EQ(writer.write(""), 0u);
  EXPECT_TRUE(writer.write_all("def"));
  // The writer feeds the state it was given and keeps no copy, so the digest is finished on the
  // state itself.
  EXPECT_EQ(state.finish(), digest::sha256_hex("abcdef"));

  // Copied a piece at a time, a file hashes as its whole bytes.
  test::TempDir dir;
  // Two full buffers and 17 bytes over, so the copy has to handle whole pieces as well as a short
  // last one.
  const std::string bytes(COPY_BUFFER * 2 + 17, 'x');
  test::write_file(dir / "f.bin", bytes);
  const int fd = ::open((dir / "f.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  digest::Sha256 copied;
  std::vector<char> buffer(COPY_BUFFER);
  // The writer is a temporary; the hash outlives it because it gathers in copied. The returned
  // value is the number of bytes moved.
  EXPECT_EQ(copy_fd(fd, buffer, Sha256Writer(copied)).value(), bytes.size());
  ::close(fd);
  EXPECT_EQ(copied.finish(), digest::sha256_hex(bytes));
}

// Opening a FIFO for reading normally waits until someone opens it for writing, and nobody does
// here. A validator that opened it that way would hang this test instead of failing it.
TEST(ValidateContent, FifoIsRefusedWithoutBlocking) {
  test::TempDir dir;
  const auto path = dir / "pipe.osz";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(validate_content(path).error(), "Archive size is empty or exceeds its allowed limit");
}

TEST(ValidateContent, EntryCountLimit) {
  test::TempDir dir;
  // One difficulty and count - 1 empty files, so count is the total. The empty stored entries keep
  // the archive small even at the limit.
  auto many = [](std::size_t count) {
    std::vector<RawEntry> entries{file_entry("a.osu", OSU)};
    for (std::size_t i = 1; i < count; ++i) entries.push_back(stored("f" + std::to_string(i), ""));
    return build_zip(entries);
  };
  test::write_file(dir / "max.osz", many(MAX_ARCHIVE_ENTRIES));
  const auto max = validate_content(dir / "max.osz");
  ASSERT_TRUE(max) << max.error();
  // The difficulty and the empty files all count, so the reported number equals the limit itself
  // and the limit is inclusive.
  EXPECT_EQ(max->archive_entries, MAX_ARCHIVE_ENTRIES);
  test::write_file(dir / "over.osz", many(MAX_ARCHIVE_ENTRIES + 1));
  EXPECT_EQ(validate_content(dir / "over.osz").error(),
            "Archive entry count is outside the allowed range");
}

TEST(ValidateContent, ExpandedTotalLimit) {
  test::TempDir dir;
  // A stored entry backs just enough compressed bytes for its declared size to pass the ratio
  // test; the total then decides, and a passing total ends in the size mismatch of its content.
  const std::string backing(2'147'484, '\0');
  auto archive = [&](std::uint64_t declared) {
    auto big = stored("big.bin", backing);
    big.declared_size = declared;
    return build_zip({file_entry("a.osu", "1234567890"), big});
  };
  // The difficulty holds 10 bytes, so the total is exactly the limit and passes. Declaring one
  // byte more, as below, takes the total one over, and that is refused without reading the
  // content.
  test::write_file(dir / "exact.osz", archive(MAX_EXPANDED_SIZE - 10));
  EXPECT_EQ(validate_content(dir / "exact.osz").error(), "Archive entry size mismatch: big.bin");
  test::write_file(dir / "over.osz", archive(MAX_EXPANDED_SIZE - 9));
  EXPECT_EQ(validate_content(dir / "over.osz").error(), "Archive expands beyond safety limit");
}

TEST(ValidateContent, RealArchivesAndRepeatCalls) {
  const auto folder = test::fixtures_dir() / "archives";
  int count = 0;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    SCOPED_TRACE(item.path().filename().string());
    const auto first = validate_content(item.path());
    ASSERT_TRUE(first) << first.error();
    // A second run on the same file must give the same digest, so validation leaves the file
    // unchanged and keeps nothing that alters a later result.
    const auto second = validate_content(item.path());
    ASSERT_TRUE(second);
    EXPECT_EQ(first->sha256, digest::sha256_file(item.path()).value());
    EXPECT_EQ(first->sha256, second->sha256);
    EXPECT_EQ(first->size, std::filesystem::file_size(item.path()));
    ++count;
  }
  // Without this, an empty or half-filled fixtures folder would let the loop pass with little or
  // nothing checked.
  EXPECT_GT(count, 30);
}

TEST(ValidateContent, ArchivesOfTheReferenceTools) {
  test::TempDir dir;
  test::write_file(dir / "src" / "Set" / "Normal.osu", OSU);
  test::write_file(dir / "src" / "Set" / "audio.mp3", std::string(70000, 'a'));
  test::write_file(dir / "src" / "Set" / "empty.txt", "");
  test::write_file(dir / "src" / "Set" / "Caf\xc3\xa9.png", "png");
  const auto info_zip = dir / "info.osz";
  // Changing into the folder first makes zip store names that begin with Set/ and not with the
  // temporary folder's path.
  ASSERT_EQ(test::run_quiet("cd " + test::shell_quote((dir / "src").string()) + " && zip -r -q " +
                            test::shell_quote(info_zip.string()) + " Set"),
            0);
  const auto python = dir / "python.osz";
  // The script stands in single quotes for the shell, so its own strings use double quotes. The
  // folder entry is written after its files, which shows that a folder need not come first.
  ASSERT_EQ(
      test::run_quiet(
          "python3 -c 'import sys, zipfile\n"
          "with zipfile.ZipFile(sys.argv[1], \"w\") as z:\n"
          "  z.writestr(\"Set/Easy.osu\", \"[Metadata]\\nVersion:Easy\\n\", zipfile.ZIP_DEFLATED)\n"
          "  z.writestr(\"Set/\\u00e9t\\u00e9.ogg\", b\"OggS\" * 1000, zipfile.ZIP_STORED)\n"
          "  z.writestr(\"Set/\", \"\")\n' " +
          test::shell_quote(python.string())),
      0);
  // Written to a pipe, both tools add data descriptors after the entries.
  const auto info_zip_stream = dir / "info-stream.osz";
  ASSERT_EQ(test::run_quiet("(cd " + test::shell_quote((dir / "src").string()) +
                            " && zip -r -q - Set | cat > " +
                            test::shell_quote(info_zip_stream.string()) + ")"),
            0);
  const auto python_stream = dir / "python-stream.osz";
  // Output goes through a pipe, which cannot seek, so Python cannot go back and fill in the
  // headers. force_zip64 gives the second entry a ZIP64 local header, and with it a descriptor
  // with eight-byte sizes; this is the valid form of the wide descriptor refused earlier.
  ASSERT_EQ(test::run_quiet(
                "(python3 -c 'import sys, zipfile\n"
                "with zipfile.ZipFile(sys.stdout.buffer, \"w\", zipfile.ZIP_DEFLATED) as z:\n"
                "  with z.open(\"Set/Hard.osu\", \"w\") as f: f.write(b\"[Metadata]\\n\" * 5000)\n"
                "  with z.open(\"Set/a.ogg\", \"w\", force_zip64=True) as f: f.write(b\"OggS\")\n' "
                "| cat > " +
                test::shell_quote(python_stream.string()) + ")"),
            0);
  for (const auto& path : {info_zip, python, info_zip_stream, python_stream}) {
    SCOPED_TRACE(path.filename().string());
    const auto result = validate_content(path);
    ASSERT_TRUE(result) << result.error();
  }
}

TEST(ExecutableMagic, Prefixes) {
  struct Prefix {
    std::string bytes;
    bool executable;
  };
  // Short strings show that a prefix has to be complete before it counts, and ZM that the order of
  // the bytes matters. The fe ed fa and ce or cf fa ed fe rows are the Mach-O numbers in both byte
  // orders.
  for (const auto& p : std::vector<Prefix>{{"", false},
                                           {"M", false},
                                           {"MZ", true},
                                           {"MZ\x90\x00", true},
                                           {"ZM", false},
                                           {"\x7f"
                                            "E",
                                            false},
                                           {"\x7f"
                                            "EL",
                                            false},
                                           {"\x7f"
                                            "ELF",
                                            true},
                                           {"\xfe\xed\xfa\xce", true},
                                           {"\xfe\xed\xfa\xcf", true},
                                           {"\xce\xfa\xed\xfe", true},
                                           {"\xcf\xfa\xed\xfe", true},
                                           {"\xca\xfe\xba\xbe", true},
                                           {"\xca\xfe\xba\xbf", false},
                                           {"OggS\x00\x02", false}}) {
    // PrintToString escapes unprintable bytes, so a failure shows which prefix was meant.
    EXPECT_EQ(is_executable_magic(p.bytes), p.executable) << testing::PrintToString(p.bytes);
  }
}

TEST(ValidateContent, ResultJsonMemberOrder) {
  const ValidatedFile file{"ab", 3, 1};
  // Compared as text and not as parsed JSON, because a parsed comparison would not notice a
  // changed member order.
  EXPECT_EQ(to_json(file).dump(), R"({"sha256":"ab","size":3,"archive_entries":1})");
}

}  // namespace
}  // namespace quarn::archive
