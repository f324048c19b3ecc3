/*
 * Resolves paths and opens, stats, reads and creates files relative to a folder descriptor,
 * refusing any path that would lead out of that folder. The kernel's openat2 does the checking
 * where it exists. Where open2() reports ENOSYS, walk_components() opens one name at a time and
 * accepts no link at all, not even one that stays inside. The bare descriptor helpers report
 * through errno, which opened() turns into a Result. open_folder() joins the two halves: it
 * resolves links first, then walks the result without following any.
 */
#include "quarn/common/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "quarn/common/test_switches.hpp"

namespace quarn::files {

namespace fs = std::filesystem;

namespace {

// The same bound Linux puts on links in one path. It ends a loop such as a -> b -> a, which would
// otherwise refill the pending names for ever.
constexpr int MAX_LINKS = 40;

// Links under /proc such as /proc/self/fd/3 are resolved by the kernel itself, and their text need
// not name what they open.
bool through_proc(const fs::path& path) {
  return is_within(path, "/proc");
}

// The components of a path in reverse order, so that the next one is at the back.
void push_components(std::vector<std::string>& pending, const fs::path& path) {
  // With d still pending, pushing b/c leaves d, c, b: a link's target is used up before the rest
  // of the path that followed the link.
  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) names.push_back(part.native());
  pending.insert(pending.end(), names.rbegin(), names.rend());
}

// -1 with errno ENOSYS where the kernel has no openat2.
int open2(int dir, const char* path, int flags, std::uint64_t resolve) {
  if (test_build::without_openat2()) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  // openat2 fails with EINVAL when a mode is given without a creating flag, so it stays zero
  // otherwise.
  if ((flags & O_CREAT) != 0) how.mode = 0666;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

// Reads errno on failure, so nothing that may change it can come between the failed call and this
// one.
Result<Fd> opened(int fd) {
  if (fd < 0) return fail(last_error_text());
  return Fd(fd);
}

// Opens each component in turn from `dir` without following a link; ".." is refused, since
// nothing here could tell whether it leads out. -1 with errno set on failure.
int walk_components(Fd dir, const fs::path& relative, int flags) {
  std::vector<std::string> names;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
    names.push_back(part.native());
  }
  // The path named the folder itself. It is opened anew through "." because `dir` may be an O_PATH
  // descriptor, which cannot be read, while the caller's flags may ask for reading.
  if (names.empty()) return ::openat(dir.get(), ".", flags | O_CLOEXEC);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const int next =
        ::openat(dir.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    // The assignment closes the folder above; the walk needs only the one it stands in.
    dir = Fd(next);
  }
  Fd last(::openat(dir.get(), names.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!last) return -1;
  // With O_PATH, O_NOFOLLOW opens a link itself instead of failing.
  struct stat st {};
  if (::fstat(last.get(), &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  return last.release();
}

// open_beneath() as a bare descriptor, -1 with errno set on failure.
int open_beneath_fd(int root, const fs::path& relative, int flags) {
  // openat ignores its folder descriptor when the name is absolute, so such a path must be stopped
  // before either way of opening.
  if (relative.is_absolute()) {
    errno = EXDEV;
    return -1;
  }
  const std::string name = relative.empty() ? std::string(".") : relative.native();
  const int fd = open2(root, name.c_str(), flags, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  // Only a missing system call leads to the walk. Any other error is the kernel's answer and
  // stands.
  if (fd >= 0 || errno != ENOSYS) return fd;
  // walk_components() closes the descriptor it is given, so it gets one of its own and the caller
  // keeps `root`.
  const int start = ::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (start < 0) return -1;
  return walk_components(Fd(start), relative, flags);
}

}  // namespace

// Follows links by hand and gives an absolute path without links, "." or "..", even when its last
// parts do not exist yet. For /a/l/c with l -> ../d, the names .. and d go on top of c, `current`
// steps from /a to / and the result is /d/c. Gives nothing for a relative path, an embedded NUL,
// anything under /proc, or more than MAX_LINKS links.
std::optional<fs::path> resolve_path(const fs::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::vector<std::string> pending;
  push_components(pending, path);
  fs::path current = "/";
  bool missing = false;
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      current = current.parent_path();
      continue;
    }
    fs::path next = current / name;
    if (through_proc(next)) return std::nullopt;
    if (missing) {
      current = std::move(next);
      continue;
    }
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      // Below a name that does not exist there is nothing to look up, so the names after it are
      // appended as they are. Other errors, such as a denied search, leave the answer unknown.
      if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
      missing = true;
      current = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      current = std::move(next);
      continue;
    }
    if (++links > MAX_LINKS) return std::nullopt;
    std::error_code ec;
    const fs::path target = fs::read_symlink(next, ec);
    if (ec) return std::nullopt;
    // A relative target starts from the folder holding the link, which `current` still is because
    // `next` was not taken over.
    if (target.is_absolute()) current = "/";
    push_components(pending, target);
  }
  return current;
}

Result<Fd> open_without_links(const fs::path& absolute, int flags) {
  if (!absolute.is_absolute()) return fail(errno_text(EINVAL));
  const int fd =
      open2(AT_FDCWD, absolute.c_str(), flags, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (fd >= 0 || errno != ENOSYS) return opened(fd);
  QUARN_TRY(Fd root, opened(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)));
  return opened(walk_components(std::move(root), absolute.relative_path(), flags));
}

Result<Fd> open_beneath(int root, const fs::path& relative, int flags) {
  return opened(open_beneath_fd(root, relative, flags));
}

int stat_beneath(int root, const fs::path& relative, struct stat& st) {
  // O_PATH needs no read permission on the file and does not wait on a FIFO or wake a device.
  const Fd fd(open_beneath_fd(root, relative, O_PATH | O_NOFOLLOW));
  if (!fd) return errno;
  return ::fstat(fd.get(), &st) == 0 ? 0 : errno;
}

Result<std::string> read_file_beneath(int root, const fs::path& relative, std::uint64_t max_bytes) {
  // O_NONBLOCK, so that a FIFO put there cannot hold the open.
  QUARN_TRY(Fd fd, open_beneath(root, relative, O_RDONLY | O_NONBLOCK));
  return read_open_file(std::move(fd), max_bytes);
}

// Makes each folder from the descriptor of the one above it, so renaming an upper folder meanwhile
// does not redirect the rest. EEXIST is accepted because the open that follows decides whether the
// name is a real folder. An empty path gives `root` itself, newly opened.
Result<Fd> make_folders_beneath(int root, const fs::path& relative) {
  if (relative.is_absolute()) return fail(errno_text(EXDEV));
  QUARN_TRY(Fd dir, opened(::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC)));
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(errno_text(EXDEV));
    if (::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
      return fail(last_error_text());
    }
    // O_DIRECTORY with O_NOFOLLOW refuses a link, whatever it leads to.
    QUARN_TRY(dir, opened(::openat(dir.get(), part.c_str(),
                                   O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  }
  return dir;
}

Result<Fd> create_file_beneath(int root, const fs::path& relative, int flags, mode_t mode) {
  const fs::path name = relative.filename();
  // A path ending in a slash, such as a/, has an empty filename and names no file.
  if (name.empty() || name == "." || name == "..") return fail(errno_text(EINVAL));
  QUARN_TRY(const Fd dir, make_folders_beneath(root, relative.parent_path()));
  return opened(create_new({dir.get(), name, relative}, flags, mode).release());
}

Result<OpenedFolder> open_folder(const fs::path& path) {
  std::error_code ec;
  // If the current folder cannot be found, fs::absolute gives an empty path, which resolve_path()
  // turns down, so `ec` needs no check of its own.
  const auto resolved = resolve_path(path.is_absolute() ? path : fs::absolute(path, ec));
  if (!resolved) return fail(errno_text(EINVAL));
  QUARN_TRY(const Fd root, opened(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)));
  QUARN_TRY(Fd fd, make_folders_beneath(root.get(), resolved->relative_path()));
  return OpenedFolder{std::move(fd), *resolved};
}

}  // namespace quarn::files
