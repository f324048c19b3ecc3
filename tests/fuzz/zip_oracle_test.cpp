// The zip target's readings find the archives that fooled the gate before its checks of the
// end records and the extra fields: each is given the entries the gate listed then.
#include "zip_oracle.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "../archive/raw_zip.hpp"
#include "quarn/archive/validate.hpp"
#include "quarn/common/test_switches.hpp"
#include "test_support.hpp"

namespace quarn::fuzz {
namespace {

const std::string OSU = "osu file format v14\n[Metadata]\nVersion:Hard\n";

// The entries the gate listed before those checks: these names, at their local headers.
std::vector<zip::Entry> gate_listing(std::string_view file, std::vector<std::string> names) {
  // Entries come out in the order of the names, one for each name, even when no header is found
  // for it.
  std::vector<zip::Entry> out;
  for (auto& name : names) {
    zip::Entry entry;
    // The search goes on one byte past a header with another name, so later headers are tried too.
    // A signature that happens to lie within compressed data is tried as well and dropped when the
    // name does not fit.
    for (std::size_t at = 0; (at = file.find("PK\x03\x04", at)) != std::string_view::npos; ++at) {
      // A local header's fixed part is 30 bytes long and the name follows it: for a header at 0,
      // "a.osu" is compared with bytes 30 to 34. Just that many bytes are compared, so a longer
      // name with the same start would match as well.
      if (file.substr(at + 30, name.size()) == name) {
        entry.local_header_offset = at;
        break;
      }
    }
    // The copy has to come before the move on the next line, which leaves name unspecified.
    entry.raw_name = name;
    entry.name = std::move(name);
    out.push_back(std::move(entry));
  }
  return out;
}

TEST(ZipOracle, FindsWhatTheGateOnceMissed) {
  // Sets the extra area of the second entry in the central directory alone; the local header is
  // given nothing.
  auto extra = [](std::string area) {
    auto entry = test::file_entry("bg.png", "png");
    entry.central_extra = std::move(area);
    return test::build_zip({test::file_entry("a.osu", OSU), entry});
  };
  // An extra field is a two-byte id, a two-byte size and the data, so this record takes 8 bytes.
  // Cut to 7, its size of 4 reaches one byte past the area; with "xy" added, two bytes remain, too
  // few for another field's header.
  const std::string record = test::extra_field(0xCAFE, "data");
  struct Case {
    std::string label;
    std::string bytes;
    std::vector<zip::Entry> gate;
    std::string expected;
  };
  // Each archive is built once and kept, because gate_listing has to search the same bytes that
  // the readings are given.
  const std::string split = test::split_directory_archive(OSU);
  const std::string past = extra(record.substr(0, record.size() - 1));
  const std::string trailing = extra(record + "xy");
  for (const auto& c : std::vector<Case>{
           {"split directory", split, gate_listing(split, {"a.osu", "pad.bin"}),
            "unzip lists 1 entries, the gate 2"},
           {"extra field past its area", past, gate_listing(past, {"a.osu", "bg.png"}),
            "Python's zipfile refuses it: a corrupt extra field"},
           {"bytes after the last extra field", trailing,
            gate_listing(trailing, {"a.osu", "bg.png"}),
            "Python's zipfile refuses it: bytes after the last extra field"},
       }) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(c.gate.size(), 2u);
    // No expected text is empty, so a reading that finds no disagreement fails here and prints the
    // message it should have given.
    EXPECT_EQ(zip_disagreement(c.bytes, c.gate).value_or(""), c.expected);
  }
}

// With the gate's checks of names, types, modes and local ZIP64 sizes switched off, the gate
// accepts these archives, and the readings see what extractors make of them.
TEST(ZipOracle, SeesWhatExtractorsWriteWhenTheGateLooksAway) {
  auto& switches = test_build::test_switches();
  switches.archive_reading_checks_off = true;
  // The switch is shared by the whole process. The destructor resets it even when an ASSERT below
  // leaves the test early, so later tests get the full gate.
  struct Restore {
    ~Restore() { test_build::test_switches().archive_reading_checks_off = false; }
  } restore;
  const auto osu = [] { return test::file_entry("a.osu", OSU); };
  // The high byte of version_made_by names the host system, and 20 leaves it 0 for MS-DOS. The
  // names below depend on it: unzip translates the names of such entries.
  const auto dos = [](test::RawEntry e) {
    e.version_made_by = 20;
    e.external = 0x20;
    return e;
  };
  auto half_zip64 = test::file_entry("bg.png", std::string(120, '\0'));
  {
    std::string sizes;
    // A ZIP64 field holds the uncompressed size before the compressed one, and a reader takes
    // values just for the sizes marked 0xFFFFFFFF. With the compressed size alone marked below, it
    // takes the first value, 120, as the compressed size: hence "120 bytes from 120".
    zip::put_u64(sizes, half_zip64.data.size());
    zip::put_u64(sizes, test::raw_deflate(half_zip64.data).size());
    half_zip64.local_compressed = 0xFFFFFFFF;
    half_zip64.local_extra = test::extra_field(0x0001, sizes);
  }
  auto marked_twin = test::file_entry("\xC3\xAE\xE2\x8C\x90\xC3\xBB{.ogg", "1");
  // The flag makes these bytes UTF-8. The other entry has no flag, so Python reads its 0x8C 0xA9
  // 0x96 as code page 437 and gets the same three characters.
  marked_twin.flags = zip::FLAG_UTF8;
  auto folder_mode = test::file_entry("bg.png", "png");
  // The upper 16 bits hold the Unix mode. 040000 marks a folder, while the name has no closing
  // slash and so reads as a file.
  folder_mode.external = 040755u << 16;
  auto shell = test::file_entry("run.s\x01h", "#!/bin/sh\n");
  shell.external = 0100755u << 16;
  struct Case {
    std::string label;
    std::string bytes;
    // The messages count entries from 0, and a.osu is entry 0, so the crafted entries are 1 and 2.
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {"control character", test::build_zip({osu(), shell}),
            "unzip writes entry 1 as run.sh, without its control characters"},
           {"0x98 dropped from an MS-DOS name",
            test::build_zip({osu(), dos(test::file_entry("run.ba\x98t", "x"))}),
            "unzip writes entry 1 under the executable name run.bat"},
           {"unzip's OEM table",
            test::build_zip(
                {osu(), test::file_entry("-.txt", "1"), dos(test::file_entry("\xC4.txt", "2"))}),
            "unzip writes entries 1 and 2 as one path -.txt"},
           {"unzip's backslash",
            test::build_zip({osu(), dos(test::file_entry("\x95/b.txt", "1")),
                             dos(test::file_entry("\x95\\b.txt", "2"))}),
            "unzip writes entries 1 and 2 as one path \xC3\xB2/b.txt"},
           {"code page 437 twin",
            test::build_zip({osu(), marked_twin, test::file_entry("\x8C\xA9\x96\x7B.ogg", "2")}),
            "Python's zipfile reads entries 1 and 2 as one path \xC3\xAE\xE2\x8C\x90\xC3\xBB{.ogg"},
           {"folder mode", test::build_zip({osu(), folder_mode}),
            "an extractor makes entry 1 a folder, the gate a file"},
           {"local size", test::build_zip({osu(), half_zip64}),
            "a streaming extractor reads bg.png as 120 bytes from 120, the gate 120 from " +
                std::to_string(test::raw_deflate(half_zip64.data).size())},
       }) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    test::write_file(dir / "a.osz", c.bytes);
    files::Fd fd(::open((dir / "a.osz").c_str(), O_RDONLY | O_CLOEXEC));
    const auto accepted = archive::validate_open_file(fd.get(), archive::ArchiveKind::beatmap);
    // If the gate still refused the archive, the comparison below would say nothing about the
    // switched-off checks.
    ASSERT_TRUE(accepted) << accepted.error();
    auto reader = zip::Reader::open(fd.get(), c.bytes.size()).value();
    std::vector<zip::Entry> entries;
    // Unlike gate_listing, this takes the entries from the gate's own reader, as the fuzz target
    // does.
    for (std::uint64_t i = 0; i < reader.entry_count(); ++i) {
      entries.push_back(reader.next_entry().value());
    }
    EXPECT_EQ(zip_disagreement(c.bytes, entries).value_or(""), c.expected);
  }
}

TEST(ZipOracle, AgreesWithTheGateOnTheCorpus) {
  const auto corpus = std::filesystem::path(QUARN_ZIP_CORPUS);
  int accepted = 0;
  for (const auto& item : std::filesystem::directory_iterator(corpus)) {
    SCOPED_TRACE(item.path().filename().string());
    files::Fd fd(::open(item.path().c_str(), O_RDONLY | O_CLOEXEC));
    // A refused archive is no failure here: the readings are compared just where the gate accepts.
    if (!archive::validate_open_file(fd.get(), archive::ArchiveKind::beatmap)) continue;
    auto reader = zip::Reader::open(fd.get(), std::filesystem::file_size(item.path())).value();
    std::vector<zip::Entry> entries;
    for (std::uint64_t i = 0; i < reader.entry_count(); ++i) {
      entries.push_back(reader.next_entry().value());
    }
    const std::string bytes = test::read_file(item.path());
    EXPECT_EQ(zip_disagreement(bytes, entries), std::nullopt);
    ++accepted;
  }
  // Without a lower bound the test would also pass on an empty folder, or with a gate that refuses
  // everything.
  EXPECT_GE(accepted, 5);
}

}  // namespace
}  // namespace quarn::fuzz
