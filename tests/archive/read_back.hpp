// Reads every entry of an archive on disk back through the program's own ZIP reader.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quarn/archive/zip.hpp"
#include "quarn/common/files.hpp"

namespace quarn::test {

struct ReadBack {
  zip::Entry entry;
  std::string content;
};

// Each entry's record and content; a reader failure fails the calling test.
inline std::vector<ReadBack> read_all(const std::filesystem::path& path) {
  files::Fd fd(::open(path.c_str(), O_RDONLY));
  const auto size = std::filesystem::file_size(path);
  auto reader = zip::Reader::open(fd.get(), size);
  EXPECT_TRUE(reader) << reader.error();
  std::vector<ReadBack> out;
  if (!reader) return out;
  for (std::uint64_t i = 0; i < reader->entry_count(); ++i) {
    auto entry = reader->next_entry();
    EXPECT_TRUE(entry) << entry.error();
    if (!entry) break;
    auto content = reader->open_entry(*entry);
    EXPECT_TRUE(content) << content.error();
    if (!content) break;
    ReadBack back{*entry, {}};
    char buffer[1000];
    for (;;) {
      auto n = content->read(buffer, sizeof buffer);
      EXPECT_TRUE(n) << n.error();
      if (!n || *n == 0) break;
      back.content.append(buffer, *n);
    }
    out.push_back(std::move(back));
  }
  return out;
}

}  // namespace quarn::test
