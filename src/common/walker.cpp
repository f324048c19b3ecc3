/*
 * Walks a folder tree depth first, giving one step per call of next() until it returns nullopt.
 * stack_ holds a Level for each folder being read, and pending_ holds the folder to open next. A
 * folder that was just returned is opened only on the following call, so it comes before its
 * contents. Errors are returned as steps too, and later calls go on with what is left. Each folder
 * is listed in full when it is entered, so an entry can be gone by the time its status is read.
 */
#include "quarn/common/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace quarn::walker {
namespace {

EntryType type_from_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::directory;
  if (S_ISREG(mode)) return EntryType::file;
  if (S_ISLNK(mode)) return EntryType::symlink;
  return EntryType::other;
}

// DT_UNKNOWN also becomes "other" here; entry_at() corrects it with a status call.
EntryType type_from_listing(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return EntryType::directory;
    case DT_REG:
      return EntryType::file;
    case DT_LNK:
      return EntryType::symlink;
    default:
      return EntryType::other;
  }
}

WalkError error_at(const std::filesystem::path& path, int error) {
  return WalkError{path, files::errno_text(error)};
}

void take_status(Entry& entry, const struct stat& st) {
  entry.type = type_from_mode(st.st_mode);
  entry.size = static_cast<std::uint64_t>(st.st_size);
  // The seconds are widened to 64 bits before the multiplication. 2 s and 5 ns give 2000000005.
  entry.modified_ns =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  entry.device = st.st_dev;
  entry.inode = st.st_ino;
}

}  // namespace

std::string WalkError::describe() const {
  return path.string() + ": " + message;
}

Walker::Walker(std::filesystem::path start, WalkOptions options)
    : start_(std::move(start)), options_(options) {}

Walker::Walker(int dir, std::filesystem::path name, std::filesystem::path shown,
               WalkOptions options)
    : start_(std::move(shown)), dir_(dir), name_(std::move(name)), options_(options) {
  // A start named inside an open folder is never followed as a link, whatever the caller's options
  // say.
  options_.follow_start = false;
}

std::optional<WalkError> Walker::enter(const Entry& folder) {
  // O_NOFOLLOW below the start: a folder swapped for a link after it was listed is not entered.
  // A walk that reads relative to each folder opens it relative to its open parent, so the
  // folder listed is the one whose entries are read.
  const bool start = folder.depth == 0;
  const int flags =
      O_RDONLY | O_DIRECTORY | O_CLOEXEC | (start && options_.follow_start ? 0 : O_NOFOLLOW);
  int fd = -1;
  // Opening by descriptor hands the kernel only a short name, so it would not object to a long
  // full path. The limit is therefore tested here.
  if (dir_ >= 0 && files::beyond_path_max(folder.path)) {
    return error_at(folder.path, ENAMETOOLONG);
  } else if (!start && relative()) {
    // The folder was the last entry taken from the top level, and nothing is popped before it is
    // entered, so stack_.back() is its parent.
    fd = ::openat(stack_.back().fd.get(), folder.path.filename().c_str(), flags);
  } else if (dir_ >= 0) {
    // openat() fails on an empty name, so "." stands for dir_ itself.
    fd = ::openat(dir_, name_.empty() ? "." : name_.c_str(), flags);
  } else {
    fd = ::open(folder.path.c_str(), flags);
  }
  if (fd < 0) return error_at(folder.path, errno);
  files::Fd kept(fd);
  auto entries = files::sorted_entries_of(fd);
  if (!entries) return WalkError{folder.path, entries.error().message()};
  // Only a walk that reads relative to its folders needs them open once listed.
  if (!relative()) kept.reset();
  Level level;
  level.folder = folder.path;
  level.relative = folder.relative;
  level.depth = folder.depth;
  level.names.reserve(entries->size());
  level.types.reserve(entries->size());
  for (auto& [name, type] : *entries) {
    level.names.push_back(std::move(name));
    level.types.push_back(type);
  }
  level.fd = std::move(kept);
  stack_.push_back(std::move(level));
  return std::nullopt;
}

Step Walker::entry_at(Level& level) const {
  // The index moves on before anything can fail, so an entry whose status cannot be read is
  // reported once and then passed over.
  const std::size_t i = level.index++;
  const std::string& name = level.names[i];
  Entry entry;
  entry.path = level.folder / name;
  entry.relative = level.relative / name;
  entry.depth = level.depth + 1;
  entry.type = type_from_listing(level.types[i]);
  // The level keeps ownership of this descriptor. Use it before the following call of next(),
  // which may pop the level.
  if (dir_ >= 0) entry.folder = level.fd.get();
  if (options_.read_status) {
    struct stat st {};
    // This depends on enter() having kept the folder open. A link is described itself, not its
    // target.
    if (::fstatat(level.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(error_at(entry.path, errno));
    }
    take_status(entry, st);
  } else if (level.types[i] == DT_UNKNOWN) {
    // Some file systems give no type in the listing.
    struct stat st {};
    if (dir_ >= 0 && files::beyond_path_max(entry.path)) {
      return std::unexpected(error_at(entry.path, ENAMETOOLONG));
    }
    const int rc = dir_ >= 0 ? ::fstatat(level.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                             : ::lstat(entry.path.c_str(), &st);
    if (rc != 0) return std::unexpected(error_at(entry.path, errno));
    entry.type = type_from_mode(st.st_mode);
  }
  return entry;
}

std::optional<Step> Walker::next() {
  const auto may_enter = [this](std::size_t depth) {
    // The start has depth 0. With a limit of 1 its direct children are returned, but folders among
    // them are not opened.
    return !options_.max_depth || depth < *options_.max_depth;
  };
  if (!started_) {
    started_ = true;
    struct stat st {};
    int rc = 0;
    if (dir_ >= 0) {
      // A name of more than one part could lead through a link.
      if (name_.has_parent_path() || name_ == "..") {
        return std::unexpected(error_at(start_, EXDEV));
      }
      if (files::beyond_path_max(start_)) return std::unexpected(error_at(start_, ENAMETOOLONG));
      // AT_EMPTY_PATH lets an empty name mean dir_ itself, in line with the "." used in enter().
      rc = ::fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH);
    } else {
      rc = options_.follow_start ? ::stat(start_.c_str(), &st) : ::lstat(start_.c_str(), &st);
    }
    if (rc != 0) return std::unexpected(error_at(start_, errno));
    Entry root;
    root.path = start_;
    if (dir_ >= 0) root.folder = dir_;
    root.type = type_from_mode(st.st_mode);
    if (!options_.yield_start) {
      // Only what lies below is asked for, so there must be a folder to look into.
      if (!root.is_directory()) return std::unexpected(error_at(start_, ENOTDIR));
      if (!may_enter(0)) return std::nullopt;
      pending_ = std::move(root);
    } else {
      if (root.is_directory() && may_enter(0)) pending_ = root;
      return root;
    }
  }
  if (pending_) {
    // pending_ is cleared before enter() runs, so a folder that cannot be opened is reported once
    // and not tried again.
    const Entry folder = std::move(*pending_);
    pending_.reset();
    if (auto error = enter(folder)) return std::unexpected(std::move(*error));
  }
  while (!stack_.empty()) {
    Level& top = stack_.back();
    if (top.index == top.names.size()) {
      stack_.pop_back();
      continue;
    }
    Step step = entry_at(top);
    // Copied, because the step itself is returned. Links found below the start have the type
    // symlink and so are not entered.
    if (step && step->is_directory() && may_enter(step->depth)) pending_ = *step;
    return step;
  }
  return std::nullopt;
}

}  // namespace quarn::walker
