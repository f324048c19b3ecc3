/*
 * Copies bytes from an open descriptor to a sink in buffer-sized pieces, and creates new files
 * under names that a callback proposes. The copy uses positioned reads, so one descriptor can be
 * checked, hashed and copied in turn without seeking back.
 */
#include "quarn/archive/files_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "quarn/common/files.hpp"
#include "quarn/common/temp_names.hpp"

namespace quarn::archive {

// Returns the count delivered, which is below to - from when the file ends early. With a 4-byte
// buffer, the range 10 to 17 is read as 4 bytes at 10 and 3 at 14.
Result<std::uint64_t> copy_range(int fd, std::vector<char>& buffer, const ByteSink& sink,
                                 std::uint64_t from, std::uint64_t to) {
  std::uint64_t offset = from;
  while (offset < to) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - offset));
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0) {
      // Nothing was read, so the same offset is tried again.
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

// Follows links, so a link to a regular file counts; a failed stat gives false.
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
  return reserve_new_file(files::FolderEntry::of(folder), name);
}

Result<ReservedFile> reserve_new_file(const files::FolderEntry& folder,
                                      const std::function<std::string(int attempt)>& name) {
  // Opened for reading too, since a finished package is validated through this same descriptor.
  return temp_names::create_file(
      folder, name, O_RDWR, 0644,
      {RESERVE_ATTEMPTS, "Could not reserve a unique temporary archive"});
}

}  // namespace quarn::archive
