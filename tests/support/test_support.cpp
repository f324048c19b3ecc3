/*
 * Gives tests scratch folders, simple file access and a trap that notices a reader stuck on a
 * named pipe. set_test_root must run before the first TempDir, because each one creates its folder
 * under that root and removes it when destroyed.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef QUARN_FIXTURES_DIR
#define QUARN_FIXTURES_DIR ""
#endif

namespace quarn::test {
namespace {
std::filesystem::path& root_ref() {
  static std::filesystem::path ROOT;
  return ROOT;
}
}  // namespace

void set_test_root(const std::filesystem::path& root) {
  root_ref() = root;
}
const std::filesystem::path& test_root() {
  return root_ref();
}

TempDir::TempDir() {
  // Shared by all instances and atomic, so threads get different names: t0, t1 and so on.
  static std::atomic<int> COUNTER{0};
  path_ = test_root() / ("t" + std::to_string(COUNTER.fetch_add(1)));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away its own access to the folder, which would make the removal fail.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  // A file that can't be opened reads as an empty string, with no error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

FifoTrap::FifoTrap(const std::filesystem::path& path) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("cannot make " + path.string());
  watcher_ = std::jthread([this, path](std::stop_token stop) {
    using namespace std::chrono_literals;
    const auto patience = std::chrono::steady_clock::now() + 3s;
    // Destroying the jthread requests a stop and joins, so the loop has to check for it.
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(20ms);
      // A reader gets 3 seconds before the first probe.
      if (std::chrono::steady_clock::now() < patience) continue;
      // Opening the writing end without blocking succeeds only while someone waits to read.
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        // Closing the descriptor right after this gives the stuck reader an end of file, so the
        // test can go on.
        sprung_ = true;
        ::close(fd);
      }
    }
  });
}

std::filesystem::path fixtures_dir() {
  return QUARN_FIXTURES_DIR;
}

}  // namespace quarn::test
