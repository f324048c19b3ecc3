// What a test sees of a folder it guards: the files opened below it, and a swap of a folder for
// a link.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarn::test {

// Moves the folder aside and puts a link to `to` in its place.
inline void swap_for_link(const std::filesystem::path& folder, const std::filesystem::path& to) {
  std::filesystem::rename(folder, folder.string() + "-opened");
  std::filesystem::create_directory_symlink(to, folder);
}

// The files opened below a folder (its own folders watched as they are now) while it lives.
// `events` may add IN_CREATE and IN_MODIFY, to see files made or written there too (O_PATH
// opens are not reported).
class FilesOpened {
 public:
  explicit FilesOpened(const std::filesystem::path& root, std::uint32_t events = IN_OPEN)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), events_(events) {
    watch(root);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (entry.is_directory() && !entry.is_symlink()) watch(entry.path());
    }
  }
  ~FilesOpened() { ::close(fd_); }
  FilesOpened(const FilesOpened&) = delete;
  FilesOpened& operator=(const FilesOpened&) = delete;

  std::vector<std::string> names() {
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && (event->mask & IN_ISDIR) == 0) names_.emplace_back(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names_;
  }

 private:
  void watch(const std::filesystem::path& folder) {
    if (::inotify_add_watch(fd_, folder.c_str(), events_ | IN_ONLYDIR) < 0) {
      throw std::runtime_error("cannot watch " + folder.string());
    }
  }
  int fd_;
  std::uint32_t events_;
  std::vector<std::string> names_;
};

}  // namespace quarn::test
