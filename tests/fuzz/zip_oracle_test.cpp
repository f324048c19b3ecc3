// The zip target's readings find the archives that fooled the gate before its checks of the
// end records and the extra fields: each is given the entries the gate listed then.
#include "zip_oracle.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "../archive/raw_zip.hpp"
#include "quarn/archive/validate.hpp"
#include "test_support.hpp"

namespace quarn::fuzz {
namespace {

const std::string OSU = "osu file format v14\n[Metadata]\nVersion:Hard\n";

// The entries the gate listed before those checks: these names, at their local headers.
std::vector<zip::Entry> gate_listing(std::string_view file, std::vector<std::string> names) {
  std::vector<zip::Entry> out;
  for (auto& name : names) {
    zip::Entry entry;
    for (std::size_t at = 0; (at = file.find("PK\x03\x04", at)) != std::string_view::npos; ++at) {
      if (file.substr(at + 30, name.size()) == name) {
        entry.local_header_offset = at;
        break;
      }
    }
    entry.raw_name = name;
    entry.name = std::move(name);
    out.push_back(std::move(entry));
  }
  return out;
}

TEST(ZipOracle, FindsWhatTheGateOnceMissed) {
  auto extra = [](std::string area) {
    auto entry = test::file_entry("bg.png", "png");
    entry.central_extra = std::move(area);
    return test::build_zip({test::file_entry("a.osu", OSU), entry});
  };
  const std::string record = test::extra_field(0xCAFE, "data");
  struct Case {
    std::string label;
    std::string bytes;
    std::vector<zip::Entry> gate;
    std::string expected;
  };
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
    EXPECT_EQ(zip_disagreement(c.bytes, c.gate).value_or(""), c.expected);
  }
}

TEST(ZipOracle, AgreesWithTheGateOnTheCorpus) {
  const auto corpus = std::filesystem::path(QUARN_ZIP_CORPUS);
  int accepted = 0;
  for (const auto& item : std::filesystem::directory_iterator(corpus)) {
    SCOPED_TRACE(item.path().filename().string());
    files::Fd fd(::open(item.path().c_str(), O_RDONLY | O_CLOEXEC));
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
  EXPECT_GE(accepted, 5);
}

}  // namespace
}  // namespace quarn::fuzz
