/*
 * The tests build archives in memory, extract them with `extract_entries` on different numbers of
 * threads, and require the same outcome each time. `extract` does the shared work: it puts the
 * archive on disk beside the target folder, opens a `Reader` on it, runs the extraction and
 * returns the result with the re-read bytes in an `Outcome`. One test checks the files that were
 * written, the other which error wins when several entries would fail. Each run needs a target
 * folder of its own, because a file that is already there is itself an error.
 */
#include "quarn/archive/extract.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quarn/common/files.hpp"
#include "raw_zip.hpp"
#include "test_support.hpp"

namespace quarn::zip {
namespace {
namespace fs = std::filesystem;

using test::build_zip;
using test::file_entry;

// The fixed seed makes the bytes the same on each run, and random content hardly shrinks under
// deflate, so an entry stays large in the archive too.
std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

struct Outcome {
  // Starts as a failure, so an `Outcome` that was never filled in cannot pass for a success.
  Result<Extracted> result = fail("not run");
  std::string reread;  // everything the second reading handed over, in order
};

// Extracts the archive under `root`, each entry at its own name; names starting with "bad" are
// refused by the plan.
Outcome extract(const std::string& bytes, const fs::path& root, std::size_t threads) {
  // The archive goes next to `root`, not into it, so no extracted entry can collide with it.
  test::write_file(root.string() + ".zip", bytes);
  const auto fd = files::open_read(root.string() + ".zip").value();
  auto reader = Reader::open(fd.get(), bytes.size()).value();
  Outcome run;
  ExtractOptions options;
  options.threads = threads;
  options.size_mismatch = "size differs";
  // The callback appends to `run` by reference, so `run` has to be declared before the options and
  // outlive the extraction.
  options.reread = [&](const char* data, std::size_t size) {
    run.reread.append(data, size);
    return ok();
  };
  options.durable_under = root;
  fs::create_directories(root);
  run.result = extract_entries(
      reader, fd.get(),
      [&](const Entry& entry) -> Result<std::optional<Placement>> {
        // The entry with the wrong checksum is named "c.bin" for this reason: a name starting with
        // "bad" would be refused before its content mattered.
        if (entry.name.starts_with("bad")) return fail("refused " + entry.name);
        return Placement{root / entry.name, entry.is_directory()};
      },
      options);
  return run;
}

TEST(ExtractEntries, OneAndManyThreadsWriteTheArchivesBytes) {
  test::TempDir dir;
  // Larger than a worker's buffer and than the step at which the disk is started on a file,
  // stored and compressed, beside many small files, nested folders and empty ones.
  std::vector<test::RawEntry> entries;
  auto big = file_entry("media/big.mp3", random_bytes((9u << 20) + 12345, 1));
  big.method = METHOD_STORED;
  entries.push_back(big);
  std::string text;
  // The loop ends after roughly 173,000 lines, where `i * 7919` is about 1.37 billion and still
  // fits an int; a much longer text would overflow it.
  for (int i = 0; text.size() < (3u << 20); ++i) text += std::to_string(i * 7919) + ",1,0:0:0\n";
  entries.push_back(file_entry("long.osu", text));
  entries.push_back(test::dir_entry("empty/"));
  entries.push_back(file_entry("zero.txt", ""));
  // Sizes run from 0 bytes for "sb/0/f0.png" to 39 * 997 = 38883 bytes for "sb/3/f39.png". The
  // "sb" folders have no entries of their own, so the extraction has to create them.
  for (int i = 0; i < 40; ++i) {
    entries.push_back(file_entry("sb/" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".png",
                                 random_bytes(static_cast<std::size_t>(i) * 997, 100 + i)));
  }
  const std::string bytes = build_zip(entries);
  for (const std::size_t threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    const fs::path root = dir / ("t" + std::to_string(threads));
    const Outcome run = extract(bytes, root, threads);
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_TRUE(run.result->reread);
    // The comparison covers the whole archive, headers included. Comparing inside EXPECT_TRUE
    // keeps a mismatch from printing megabytes of binary data.
    EXPECT_TRUE(run.reread == bytes);
    for (const auto& entry : entries) {
      if (entry.name.ends_with('/')) {
        EXPECT_TRUE(fs::is_directory(root / entry.name)) << entry.name;
        continue;
      }
      EXPECT_TRUE(test::read_file(root / entry.name) == entry.data) << entry.name;
    }
  }
}

// Whatever the threads, the failure reported is the one of the earliest entry, a refusal by the
// plan included, as if the entries were taken one at a time.
TEST(ExtractEntries, TheEarliestEntrysFailureIsReported) {
  test::TempDir dir;
  auto bad_crc = file_entry("c.bin", random_bytes(300000, 5));
  bad_crc.crc = 1;
  auto longer = file_entry("l.bin", random_bytes(200000, 6));
  // 200000 bytes that claim to be 100, and below 3 bytes that claim to be 10: both must end in the
  // `size_mismatch` text.
  longer.declared_size = 100;
  auto shorter = file_entry("s.bin", "abc");
  shorter.declared_size = 10;
  auto fillers = [](int count, const std::string& prefix) {
    std::vector<test::RawEntry> out;
    for (int i = 0; i < count; ++i)
      out.push_back(file_entry(prefix + std::to_string(i), random_bytes(150000, 50 + i)));
    return out;
  };
  auto join = [](std::vector<std::vector<test::RawEntry>> parts) {
    std::vector<test::RawEntry> out;
    for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  struct Case {
    std::string label;
    std::vector<test::RawEntry> entries;
    std::string expected;
  };
  // Position decides the expected error. In the first case the bad checksum is at index 6 and the
  // refusal at index 13, so the checksum wins; the second case swaps them. In the last case the
  // second "a0" follows a0 to a3 and fails at index 4, before the bad checksum at index 5.
  const std::vector<Case> cases = {
      {"checksum before a refusal",
       join({fillers(6, "a"), {bad_crc}, fillers(6, "b"), {file_entry("bad.txt", "x")}}),
       "invalid checksum: CRC-32 mismatch"},
      {"refusal before a checksum",
       join({fillers(6, "a"), {file_entry("bad.txt", "x")}, fillers(6, "b"), {bad_crc}}),
       "refused bad.txt"},
      {"longer content before a checksum",
       join({fillers(3, "a"), {longer}, fillers(3, "b"), {bad_crc}}), "size differs"},
      {"shorter content last", join({fillers(8, "a"), {shorter}}), "size differs"},
      {"a name taken twice", join({fillers(4, "a"), fillers(1, "a"), {bad_crc}}),
       "File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    for (const std::size_t threads : {1u, 8u}) {
      SCOPED_TRACE(c.label + ", threads " + std::to_string(threads));
      const Outcome run =
          extract(build_zip(c.entries), dir / (c.label + std::to_string(threads)), threads);
      ASSERT_FALSE(run.result);
      EXPECT_EQ(run.result.error(), c.expected);
    }
  }
}

}  // namespace
}  // namespace quarn::zip
