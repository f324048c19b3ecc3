// A depth-first folder walk that never follows links below its root, lists each folder's
// entries sorted by name bytes (so results do not depend on the file system's order) and stops
// at a depth limit.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "quarn/common/result.hpp"

namespace quarn::files {

enum class ItemType { file, directory, symlink, other };

struct WalkItem {
  std::filesystem::path path;      // the root joined with `relative`
  std::filesystem::path relative;  // path below the root
  std::size_t depth = 0;           // components of `relative`; an item in the root is at 1
  ItemType type = ItemType::other;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // last modification, nanoseconds since 1970
  dev_t device = 0;
  ino_t inode = 0;
};

// Visits every item at most max_depth levels below the root (the root itself is followed when
// it is a link, and is not visited). A folder is visited before its contents. A folder that
// cannot be listed ends the walk with "{path}: {reason}"; a failure from visit ends it too.
Status walk_folder(const std::filesystem::path& root, std::size_t max_depth,
                   const std::function<Status(const WalkItem&)>& visit);

}  // namespace quarn::files
