/*
 * Walks a folder tree depth first and hands each entry to visit, a folder before its contents and
 * siblings in byte order of their names. walk_folder opens the root and walk_dir recurses, opening
 * children relative to the parent's descriptor. The first failure, whether from the system or from
 * visit, ends the whole walk and is returned.
 */
#include "quarn/common/folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "quarn/common/files.hpp"

namespace quarn::files {
namespace {

std::string walk_error(const std::filesystem::path& path, int error) {
  return path.string() + ": " + errno_text(error);
}

ItemType type_of(mode_t mode) {
  if (S_ISREG(mode)) return ItemType::file;
  if (S_ISDIR(mode)) return ItemType::directory;
  if (S_ISLNK(mode)) return ItemType::symlink;
  return ItemType::other;
}

// Lists a folder opened as dir_fd (which this call takes over), visiting items in name order.
Status walk_dir(int dir_fd, const std::filesystem::path& path,
                const std::filesystem::path& relative, std::size_t depth, std::size_t max_depth,
                const std::function<Status(const WalkItem&)>& visit) {
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(dir_fd);
    return fail(walk_error(path, error));
  }
  // All names are read before the first visit, as readdir promises no order.
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        const int error = errno;
        ::closedir(dir);
        return fail(walk_error(path, error));
      }
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());

  Status result = ok();
  for (const auto& name : names) {
    struct stat st {};
    // Links are described as themselves, so one pointing to a folder is reported as a symlink and
    // not entered.
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = fail(walk_error(path / name, errno));
      break;
    }
    WalkItem item;
    item.path = path / name;
    item.relative = relative / name;
    item.depth = depth;
    item.type = type_of(st.st_mode);
    item.size = static_cast<std::uint64_t>(st.st_size);
    // Whole seconds and the rest in one number: 5 s and 7 ns give 5'000'000'007.
    item.modified_ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    item.device = st.st_dev;
    item.inode = st.st_ino;
    result = visit(item);
    if (!result) break;
    // Depth starts at 1, so max_depth 1 reports the root's direct entries and enters none of them.
    // The parent's stream stays open during the descent, which costs one descriptor per level.
    if (item.type == ItemType::directory && depth < max_depth) {
      const int child =
          ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        result = fail(walk_error(item.path, errno));
        break;
      }
      result = walk_dir(child, item.path, item.relative, depth + 1, max_depth, visit);
      if (!result) break;
    }
  }
  ::closedir(dir);
  return result;
}

}  // namespace

Status walk_folder(const std::filesystem::path& root, std::size_t max_depth,
                   const std::function<Status(const WalkItem&)>& visit) {
  if (max_depth == 0) return ok();
  // Unlike the folders below it, the root may be a link to a folder.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(walk_error(root, errno));
  return walk_dir(fd, root, {}, 1, max_depth, visit);
}

}  // namespace quarn::files
