#include "quarn/library/indexer_fingerprint.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "quarn/common/beneath.hpp"
#include "quarn/common/files.hpp"

namespace quarn::indexer {

namespace {

Result<FileFingerprint> of(const struct stat& st) {
  // Links are not followed, and nothing but a regular file can be a beatmap.
  if (!S_ISREG(st.st_mode)) return fail("candidate is not a regular file");
  if (st.st_mtim.tv_sec < 0) return fail("file modification time predates the Unix epoch");
  FileFingerprint fingerprint;
  fingerprint.size = static_cast<std::uint64_t>(st.st_size);
  fingerprint.modified_ns =
      static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // The inode identifies the file without opening it, so a repeated scan costs one metadata
  // query per file.
  fingerprint.file_identity = files::identity_of(st.st_dev, st.st_ino);
  return fingerprint;
}

}  // namespace

Result<FileFingerprint> FileFingerprint::read(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(files::last_error_text());
  return of(st);
}

Result<FileFingerprint> FileFingerprint::read(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(files::last_error_text());
  return of(st);
}

Result<FileFingerprint> FileFingerprint::read_beneath(int root,
                                                      const std::filesystem::path& relative) {
  struct stat st {};
  if (const int error = files::stat_beneath(root, relative, st); error != 0) {
    return fail(files::errno_text(error));
  }
  return of(st);
}

std::string_view format_i128(__int128 value, I128Digits& digits) {
  // Written from the end, toward the sign.
  std::size_t at = digits.size();
  const bool negative = value < 0;
  auto magnitude = static_cast<unsigned __int128>(value);
  if (negative) magnitude = -magnitude;
  // Times in nanoseconds fit in 64 bits, whose divisions cost a fraction of 128-bit ones; a
  // library's worth of them is formatted at every rescan.
  constexpr auto WIDE = static_cast<unsigned __int128>(UINT64_MAX);
  while (magnitude > WIDE) {
    digits[--at] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  }
  auto narrow = static_cast<std::uint64_t>(magnitude);
  do {
    digits[--at] = static_cast<char>('0' + static_cast<int>(narrow % 10));
    narrow /= 10;
  } while (narrow != 0);
  if (negative) digits[--at] = '-';
  return std::string_view(digits.data() + at, digits.size() - at);
}

std::string format_i128(__int128 value) {
  I128Digits digits;
  return std::string(format_i128(value, digits));
}

Result<__int128> parse_i128(std::string_view text) {
  const auto invalid = [&] { return fail("invalid digit found in string"); };
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return invalid();
  // Accumulated toward the sign so that the most negative value fits.
  __int128 value = 0;
  constexpr __int128 MAX = static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1);
  constexpr __int128 MIN = -MAX - 1;
  for (const char c : text) {
    if (c < '0' || c > '9') return invalid();
    const int digit = c - '0';
    if (negative) {
      if (value < (MIN + digit) / 10) return fail("number too small to fit in target type");
      value = value * 10 - digit;
    } else {
      if (value > (MAX - digit) / 10) return fail("number too large to fit in target type");
      value = value * 10 + digit;
    }
  }
  return value;
}

}  // namespace quarn::indexer
