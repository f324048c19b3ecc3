// What the rescan remembers of one .osu file between scans, to skip files that did not change.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/common/result.hpp"

namespace quarn::indexer {

struct FileFingerprint {
  std::uint64_t size = 0;
  // Nanoseconds since the Unix epoch; lazer entries may be negative.
  __int128 modified_ns = 0;
  // "{st_dev}:{st_ino}"; always present for a file read here, but cached rows may lack it.
  std::optional<std::string> file_identity;

  // Size, modification time and identity of a regular file, links not followed.
  static Result<FileFingerprint> read(const std::string& path);
  // The same for the entry `name` in the open folder `dir`.
  static Result<FileFingerprint> read(int dir, const char* name);
  // And for what `relative` names beneath the open folder `root`, reached with no link leading
  // out of it.
  static Result<FileFingerprint> read_beneath(int root, const std::filesystem::path& relative);

  bool operator==(const FileFingerprint&) const = default;
};

// The decimal text of a 128-bit count, with a leading "-" when negative.
std::string format_i128(__int128 value);
// The same text written into `digits`, for comparisons that need no string of their own.
using I128Digits = std::array<char, 40>;
std::string_view format_i128(__int128 value, I128Digits& digits);
// A signed decimal integer of up to 128 bits with an optional leading "+" or "-".
Result<__int128> parse_i128(std::string_view text);

}  // namespace quarn::indexer
