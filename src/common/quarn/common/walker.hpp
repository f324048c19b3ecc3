// Depth-first directory walk with a deterministic order: the start folder first, then each
// folder's entries sorted byte-wise by name, each folder's contents directly after it.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quarn::walker {

enum class EntryType { directory, file, symlink, other };

struct Entry {
  std::filesystem::path path;
  // 0 for the start folder.
  std::size_t depth = 0;
  // The entry itself; links below the start folder are reported as links, never followed.
  EntryType type = EntryType::other;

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
};

// A pull-style walk: each call of next() yields one entry or one error, so the caller can stop
// at any point. An unreadable folder is reported once and its contents are skipped; the walk
// then goes on with its siblings. The start folder is entered even when it is a link, unless
// the options say otherwise.
class Walker {
 public:
  explicit Walker(std::filesystem::path start, WalkOptions options = {});

  // The next entry, an error, or nothing once the walk is over.
  std::optional<Step> next();

 private:
  struct Level {
    std::filesystem::path folder;
    std::size_t depth = 0;
    std::vector<std::string> names;
    std::vector<unsigned char> types;
    std::size_t index = 0;
  };

  // Reads a folder's entries into a new level; an error when it cannot be listed.
  std::optional<WalkError> enter(const std::filesystem::path& folder, std::size_t depth,
                                 bool follow);

  std::filesystem::path start_;
  WalkOptions options_;
  bool started_ = false;
  // The folder yielded last, entered on the next call.
  std::optional<Entry> pending_;
  std::vector<Level> stack_;
};

}  // namespace quarn::walker
