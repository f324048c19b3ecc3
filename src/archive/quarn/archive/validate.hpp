// The one gate every beatmap set (.osz) and skin (.osk) archive passes before it is trusted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/common/files.hpp"
#include "quarn/common/json.hpp"
#include "quarn/common/limits.hpp"
#include "quarn/common/result.hpp"

namespace quarn::archive {

enum class ArchiveKind { beatmap, skin };

inline constexpr std::uint64_t MAX_OSZ_SIZE = limits::MAX_BEATMAP_PACKAGE;
inline constexpr std::uint64_t MAX_OSK_SIZE = limits::MAX_SKIN_PACKAGE;
inline constexpr std::uint64_t MAX_ARCHIVE_ENTRIES = 20'000;
inline constexpr std::uint64_t MAX_EXPANDED_SIZE = 2'147'483'648;

inline std::uint64_t size_limit(ArchiveKind kind) {
  return kind == ArchiveKind::beatmap ? MAX_OSZ_SIZE : MAX_OSK_SIZE;
}

struct ValidatedFile {
  std::string sha256;
  std::uint64_t size = 0;
  std::uint64_t archive_entries = 0;
};

ordered_json to_json(const ValidatedFile& file);

// "osz" or "osk" by the last component's extension, ASCII case ignored.
std::optional<ArchiveKind> archive_kind_of(const std::filesystem::path& path);

// Opens and checks the archive; nothing is written anywhere.
Result<ValidatedFile> validate_content(const std::filesystem::path& path);

// The same checks on a file the caller already holds open (read from offset 0 by positioned
// reads), so that the bytes checked are the bytes the caller goes on to use.
Result<ValidatedFile> validate_open_file(int fd, ArchiveKind kind);

// What a caller that wrote the archive itself vouches for: it created the file exclusively
// (O_EXCL), wrote every byte of it through `descriptor`, which it still holds open, and hashed
// exactly those bytes, as they were written, into `sha256`.
struct WrittenBy {
  int descriptor = -1;
  std::string sha256;
};

// The same checks, with the writer's digest in place of a second whole-file hash when `fd` is
// the very file the writer wrote (same device and inode); any other file is hashed as above.
// That hash would read the bytes back from the page cache that holds what was just written, so
// it could only tell that another writer changed the file since, and it cannot rule that out
// either: such a writer could as well come after it, before the file is used. Every other check
// still reads the file through `fd`, and a file whose size changes meanwhile is refused as the
// hash refuses it.
Result<ValidatedFile> validate_open_file(int fd, ArchiveKind kind, WrittenBy writer);

// Opens a file for reading without blocking on a FIFO or device.
Result<files::Fd> open_archive_file(const std::filesystem::path& path);

// Whether the first bytes of a content (up to 8) are those of an executable.
bool is_executable_magic(std::string_view prefix);

}  // namespace quarn::archive
