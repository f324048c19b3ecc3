// Depth-first directory walk with a deterministic order: the start folder first, then each
// folder's entries sorted byte-wise by name, each folder's contents directly after it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quarn/common/files.hpp"

namespace quarn::walker {

enum class EntryType { directory, file, symlink, other };

struct Entry {
  std::filesystem::path path;
  // The path below the start folder; empty for the start folder itself.
  std::filesystem::path relative;
  // 0 for the start folder.
  std::size_t depth = 0;
  // The entry itself; links below the start folder are reported as links, never followed.
  EntryType type = EntryType::other;
  // Read with the entry's type when the walk reads status, else 0.
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // last modification, nanoseconds since 1970
  dev_t device = 0;
  ino_t inode = 0;
  // In a walk beneath a descriptor, the open folder that holds the entry (the start folder's
  // own folder for the start), for reading the entry by its name; valid until the next step.
  int folder = -1;

  bool is_directory() const { return type == EntryType::directory; }
  bool is_file() const { return type == EntryType::file; }
  bool is_symlink() const { return type == EntryType::symlink; }
};

struct WalkError {
  std::filesystem::path path;
  // The system's own text.
  std::string message;
  // "{path}: {message}".
  std::string describe() const;
};

using Step = std::expected<Entry, WalkError>;

struct WalkOptions {
  // Entries deeper than this are not yielded and folders at this depth are not entered.
  std::optional<std::size_t> max_depth;
  // Whether a start folder that is a link is entered; when not, it is yielded as a link.
  bool follow_start = true;
  // Whether the start folder is yielded. When not, a start that is not a folder is an error.
  bool yield_start = true;
  // Whether each entry below the start carries its status (size, modification time, device
  // and inode), read relative to its open folder. Each open level then holds its descriptor
  // until its contents are walked.
  bool read_status = false;
};

// A pull-style walk: each call of next() yields one entry or one error, so the caller can stop
// at any point (callers that need all or nothing stop at the first error). An unreadable
// folder is reported once and its contents are skipped; the walk then goes on with its
// siblings. The start folder is entered even when it is a link, unless the options say
// otherwise.
class Walker {
 public:
  explicit Walker(std::filesystem::path start, WalkOptions options = {});
  // A walk of the folder `name` in the open folder `dir` (the folder itself when the name is
  // empty), where every folder is opened relative to its parent and no link is followed, the
  // start included: what is walked stays beneath `dir` whatever is renamed meanwhile. Paths are
  // given as `shown` and the names below it; `dir` must stay open while the walk goes on.
  Walker(int dir, std::filesystem::path name, std::filesystem::path shown,
         WalkOptions options = {});

  // The next entry, an error, or nothing once the walk is over.
  std::optional<Step> next();

 private:
  struct Level {
    std::filesystem::path folder;
    std::filesystem::path relative;
    std::size_t depth = 0;
    std::vector<std::string> names;
    std::vector<unsigned char> types;
    std::size_t index = 0;
    // Open while the level is walked when entries are read relative to it, else closed.
    files::Fd fd;
  };

  // Reads a folder's entries into a new level; an error when it cannot be listed.
  std::optional<WalkError> enter(const Entry& folder);
  // The entry of the level's next name.
  Step entry_at(Level& level) const;

  // Reads of an entry relative to its open folder, which each level then keeps open.
  bool relative() const { return options_.read_status || dir_ >= 0; }

  std::filesystem::path start_;
  // The open folder the start is named in, and its name there; -1 for a walk by path.
  int dir_ = -1;
  std::filesystem::path name_;
  WalkOptions options_;
  bool started_ = false;
  // The folder yielded last, entered on the next call.
  std::optional<Entry> pending_;
  std::vector<Level> stack_;
};

}  // namespace quarn::walker
