#include "quarn/archive/files_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "quarn/common/files.hpp"
#include "quarn/common/temp_names.hpp"

namespace quarn::archive {

Result<std::uint64_t> copy_range(int fd, std::vector<char>& buffer, const ByteSink& sink,
                                 std::uint64_t from, std::uint64_t to) {
  std::uint64_t offset = from;
  while (offset < to) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - offset));
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(files::last_error_text());
    }
    if (n == 0) break;
    QUARN_TRY_STATUS(sink(buffer.data(), static_cast<std::size_t>(n)));
    offset += static_cast<std::uint64_t>(n);
  }
  return offset - from;
}

Result<std::uint64_t> copy_fd(int fd, std::vector<char>& buffer, const ByteSink& sink,
                              std::uint64_t max_bytes) {
  return copy_range(fd, buffer, sink, 0, max_bytes);
}

bool is_plain_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::filesystem::path sibling_folder(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

Result<ReservedFile> reserve_new_file(const std::filesystem::path& folder,
                                      const std::function<std::string(int attempt)>& name) {
  return reserve_new_file(AT_FDCWD, folder, name);
}

Result<ReservedFile> reserve_new_file(int dir, const std::filesystem::path& folder,
                                      const std::function<std::string(int attempt)>& name) {
  for (int attempt = 0; attempt < RESERVE_ATTEMPTS; ++attempt) {
    std::filesystem::path candidate = folder / name(attempt);
    files::Fd fd(::openat(dir, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) {
      if (errno != EEXIST) return fail(files::last_error_text());
      continue;
    }
    // Locked like every temporary of the program, so that a sweep leaves it alone while it is
    // this process's work. A sweep that found it before the lock was taken is removing it:
    // the next name is taken.
    struct stat held {};
    struct stat named {};
    if (temp_names::lock_if_free(fd.get()) && ::fstat(fd.get(), &held) == 0 &&
        ::fstatat(dir, candidate.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return ReservedFile{std::move(candidate), std::move(fd)};
    }
  }
  return fail("Could not reserve a unique temporary archive");
}

}  // namespace quarn::archive
