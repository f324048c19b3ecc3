// Plain file copies shared by the archive writers and the imports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string_view>
#include <vector>

#include "quarn/common/digest.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/result.hpp"
#include "quarn/common/temp_names.hpp"

namespace quarn::archive {

inline constexpr std::size_t COPY_BUFFER = 65536;

using ByteSink = std::function<Status(const char* data, std::size_t size)>;

// Reads the file from `from` by positioned reads (the descriptor's offset is left alone) until
// its end or `to`, handing each piece to sink. Returns the number of bytes read.
Result<std::uint64_t> copy_range(int fd, std::vector<char>& buffer, const ByteSink& sink,
                                 std::uint64_t from, std::uint64_t to);

// The same from offset 0 for at most max_bytes.
Result<std::uint64_t> copy_fd(int fd, std::vector<char>& buffer, const ByteSink& sink,
                              std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

// A write-only sink that feeds every byte written into a SHA-256 state it does not own. It
// never fails and keeps no buffer of its own; it is the destination of a whole-file copy.
class Sha256Writer {
 public:
  explicit Sha256Writer(digest::Sha256& state) : state_(state) {}

  std::size_t write(std::string_view bytes) {
    state_.update(bytes);
    return bytes.size();
  }
  Status write_all(std::string_view bytes) {
    state_.update(bytes);
    return ok();
  }
  // As a ByteSink of copy_fd.
  Status operator()(const char* data, std::size_t size) { return write_all({data, size}); }

 private:
  digest::Sha256& state_;
};

// A regular file, links followed.
bool is_plain_file(const std::filesystem::path& path);

// The folder a new file beside `path` goes into ("." for a bare name).
std::filesystem::path sibling_folder(const std::filesystem::path& path);

inline constexpr int RESERVE_ATTEMPTS = 64;

using ReservedFile = temp_names::Created;

// Creates a new file in `folder` opened for writing and reading, under name(n) for the first
// attempt n from 0 that does not exist yet, never opening or replacing what is already there (a
// link planted under the name included). The descriptor holds the file's lock, as every
// temporary of the program does. Fails with the file system's text for anything but a taken
// name, and with "Could not reserve a unique temporary archive" when all are taken.
[[nodiscard]] Result<ReservedFile> reserve_new_file(
    const std::filesystem::path& folder, const std::function<std::string(int attempt)>& name);
// The same in a folder reached from an open one; the path is the one the file is known by.
[[nodiscard]] Result<ReservedFile> reserve_new_file(
    const files::FolderEntry& folder, const std::function<std::string(int attempt)>& name);

}  // namespace quarn::archive
