#include "quarn/common/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "quarn/common/files.hpp"

namespace quarn::walker {
namespace {

EntryType type_from_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::directory;
  if (S_ISREG(mode)) return EntryType::file;
  if (S_ISLNK(mode)) return EntryType::symlink;
  return EntryType::other;
}

WalkError error_at(const std::filesystem::path& path, int error) {
  return WalkError{path, files::errno_text(error)};
}

}  // namespace

std::string WalkError::describe() const {
  return path.string() + ": " + message;
}

Walker::Walker(std::filesystem::path start, WalkOptions options)
    : start_(std::move(start)), options_(options) {}

std::optional<WalkError> Walker::enter(const std::filesystem::path& folder, std::size_t depth,
                                       bool follow) {
  // O_NOFOLLOW below the start: a folder swapped for a link after it was listed is not entered.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  const int fd = ::open(folder.c_str(), flags);
  if (fd < 0) return error_at(folder, errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return error_at(folder, error);
  }
  std::vector<std::pair<std::string, unsigned char>> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int error = errno;
      if (error != 0) {
        ::closedir(dir);
        return error_at(folder, error);
      }
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    entries.emplace_back(std::string(name), entry->d_type);
  }
  ::closedir(dir);
  // std::string compares as unsigned bytes, which is the order promised to callers.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Level level;
  level.folder = folder;
  level.depth = depth;
  level.names.reserve(entries.size());
  level.types.reserve(entries.size());
  for (auto& [name, type] : entries) {
    level.names.push_back(std::move(name));
    level.types.push_back(type);
  }
  stack_.push_back(std::move(level));
  return std::nullopt;
}

std::optional<Step> Walker::next() {
  const auto may_enter = [this](std::size_t depth) {
    return !options_.max_depth || depth < *options_.max_depth;
  };
  if (!started_) {
    started_ = true;
    struct stat st {};
    const int rc = options_.follow_start ? ::stat(start_.c_str(), &st) : ::lstat(start_.c_str(), &st);
    if (rc != 0) return std::unexpected(error_at(start_, errno));
    Entry root{start_, 0, type_from_mode(st.st_mode)};
    if (root.is_directory() && may_enter(0)) pending_ = root;
    return root;
  }
  if (pending_) {
    const Entry folder = std::move(*pending_);
    pending_.reset();
    if (auto error = enter(folder.path, folder.depth, folder.depth == 0 && options_.follow_start)) {
      return std::unexpected(std::move(*error));
    }
  }
  while (!stack_.empty()) {
    Level& top = stack_.back();
    if (top.index == top.names.size()) {
      stack_.pop_back();
      continue;
    }
    const std::size_t i = top.index++;
    Entry entry{top.folder / top.names[i], top.depth + 1, EntryType::other};
    switch (top.types[i]) {
      case DT_DIR:
        entry.type = EntryType::directory;
        break;
      case DT_REG:
        entry.type = EntryType::file;
        break;
      case DT_LNK:
        entry.type = EntryType::symlink;
        break;
      case DT_UNKNOWN: {
        // Some file systems give no type in the listing.
        struct stat st {};
        if (::lstat(entry.path.c_str(), &st) != 0) {
          return std::unexpected(error_at(entry.path, errno));
        }
        entry.type = type_from_mode(st.st_mode);
        break;
      }
      default:
        break;
    }
    if (entry.is_directory() && may_enter(entry.depth)) pending_ = entry;
    return entry;
  }
  return std::nullopt;
}

}  // namespace quarn::walker
