// Helpers shared by the tests: a per-test temporary folder and small file writers.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

namespace quarn::test {

void set_test_root(const std::filesystem::path& root);
// The process's temporary root (HOME and XDG folders live below it).
const std::filesystem::path& test_root();

// A new empty folder below the test root, removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes a file, creating its parent folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

// A FIFO in place of a file. A reader that waits on it would hang the test for ever; after a few
// seconds the trap lets such a reader go (it opens the other end and closes it) and remembers
// that it had to.
class FifoTrap {
 public:
  explicit FifoTrap(const std::filesystem::path& path);
  FifoTrap(const FifoTrap&) = delete;
  FifoTrap& operator=(const FifoTrap&) = delete;
  bool sprung() const { return sprung_; }

 private:
  std::atomic<bool> sprung_{false};
  std::jthread watcher_;
};

// The shared fixtures folder with real game files (../shared/fixtures/osu-real).
std::filesystem::path fixtures_dir();

}  // namespace quarn::test
