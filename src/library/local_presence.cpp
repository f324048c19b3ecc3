#include "quarn/library/local_presence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quarn/common/digest.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/text.hpp"

namespace quarn::library {

namespace {

constexpr std::size_t MD5_PIECE_BYTES = 65'536;

}  // namespace

std::optional<std::string> compute_file_md5_bounded(const std::filesystem::path& path) {
  // O_NONBLOCK so that a FIFO planted at the path cannot hold the check; regular files ignore it.
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > PRESENCE_MD5_MAX_BYTES) return std::nullopt;
  digest::Md5 md5;
  std::uint64_t total = 0;
  char piece[MD5_PIECE_BYTES];
  for (;;) {
    const ssize_t n = ::read(fd.get(), piece, sizeof piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > PRESENCE_MD5_MAX_BYTES) return std::nullopt;  // the file grew while read
    md5.update(piece, static_cast<std::size_t>(n));
  }
  return md5.finish();
}

std::optional<std::string> canonical_md5(std::string_view text) {
  std::string md5 = text::ascii_lower(text::trim(text));
  if (md5.size() != 32) return std::nullopt;
  for (const char c : md5) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return md5;
}

bool selection_matches(std::string_view selection, const PresenceDifficulty& difficulty) {
  const std::string_view wanted = text::trim(selection);
  const std::string_view path = text::trim(difficulty.path);
  if (text::ascii_iequals(wanted, path)) return true;
  if (text::ascii_iequals(wanted, text::trim(difficulty.version))) return true;
  if (wanted.find('/') == std::string_view::npos) return false;
  return wanted.size() > path.size() && wanted.ends_with(path) &&
         wanted[wanted.size() - path.size() - 1] == '/';
}

}  // namespace quarn::library
