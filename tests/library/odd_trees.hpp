// Folders that a walk trips over: very many files, and paths too long to open.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quarn::test {

// Creates count empty files directly in a folder.
inline void make_files(const std::filesystem::path& folder, int count) {
  std::filesystem::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    const std::string name = (folder / ("f" + std::to_string(i))).string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
}

// Removes a tree whose paths are too long for path-based removal, one folder at a time.
inline void remove_at(int parent, const std::string& name) {
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlinkat(parent, name.c_str(), 0);
    return;
  }
  std::vector<std::string> children;
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path("/proc/self/fd") / std::to_string(fd))) {
    children.push_back(entry.path().filename().string());
  }
  for (const std::string& child : children) remove_at(fd, child);
  ::close(fd);
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

struct DeepTreeRemover {
  std::filesystem::path parent;
  std::string name;
  ~DeepTreeRemover() {
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    remove_at(fd, name);
    ::close(fd);
  }
};

// Paths longer than the system allows cannot be opened or queried, which stands in for any
// folder or file a walk cannot read, also when the tests run as root.
struct DeepFolder {
  std::filesystem::path path;
  // Open on `path`, for creating names below it that are too long for a path; the caller
  // closes it.
  int fd = -1;
};

// Grows an existing folder with nested folders to exactly `length` bytes of path.
inline DeepFolder grow_folder(std::filesystem::path deep, std::size_t length) {
  int fd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (deep.string().size() < length) {
    const std::size_t room = length - deep.string().size() - 1;
    const std::string segment(room > 255 ? 200 : room, 'd');
    EXPECT_EQ(::mkdirat(fd, segment.c_str(), 0755), 0);
    const int next = ::openat(fd, segment.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    deep /= segment;
  }
  return {deep, fd};
}

}  // namespace quarn::test
