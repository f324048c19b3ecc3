/*
 * Tells whether every wanted difficulty of a shared set is already on disk with the same content,
 * judged by MD5. The wanted ones are all that were shared, or those a selection names without
 * ambiguity. Library rows with the right digest are just candidates: the file behind a row is
 * hashed again before it counts, directly by its path or, for a lazer identifier, through the set
 * information and the file store. Most doubts end in false, but a query that cannot be prepared is
 * returned as an error.
 */
#include "quarn/library/local_presence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "quarn/common/digest.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/sqlite.hpp"
#include "quarn/common/text.hpp"
#include "quarn/lazer/file_store.hpp"
#include "quarn/lazer/lazer_listing.hpp"
#include "quarn/library/database.hpp"
#include "quarn/library/lazer_opt_in.hpp"

namespace quarn::library {

namespace {

constexpr std::size_t MD5_PIECE_BYTES = 65'536;

}  // namespace

// Gives no digest for anything unreadable, not a regular file or over the limit. Callers compare
// the optional with a digest, and an empty one equals none. The size is checked before reading to
// spare the work on a large file, and the running total is checked again because the size can
// change.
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
      // A signal interrupted the read before any data came, so it is tried again.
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

// Trims and lowercases, then accepts exactly 32 hexadecimal digits. The query and the file check
// compare digests as exact text, so both depend on this form.
std::optional<std::string> canonical_md5(std::string_view text) {
  std::string md5 = text::ascii_lower(text::trim(text));
  if (md5.size() != 32) return std::nullopt;
  for (const char c : md5) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return md5;
}

// Matches the whole path or the version without regard to ASCII case, or a longer path that ends
// in the difficulty's path, there with case. "Songs/123/map.osu" matches "map.osu": 17 - 7 - 1 = 9
// is the slash before it. "a/mymap.osu" does not, since index 3 is "y".
bool selection_matches(std::string_view selection, const ShareDifficulty& difficulty) {
  const std::string_view wanted = text::trim(selection);
  const std::string_view path = text::trim(difficulty.path);
  if (text::ascii_iequals(wanted, path)) return true;
  if (text::ascii_iequals(wanted, text::trim(difficulty.version))) return true;
  if (wanted.find('/') == std::string_view::npos) return false;
  // The size test must come first: with equal sizes the index below would wrap around.
  return wanted.size() > path.size() && wanted.ends_with(path) &&
         wanted[wanted.size() - path.size() - 1] == '/';
}

namespace {

// The stored digest is normalised in the query, so the bound one must be canonical already.
// Several rows can share a digest, and each is tried until one holds.
constexpr std::string_view PRESENCE_QUERY =
    "SELECT m.osu_file_path, m.source, i.path AS install_path\n"
    "                 FROM library_maps m\n"
    "                 JOIN installations i ON m.installation_id = i.id\n"
    "                 WHERE LOWER(TRIM(m.md5)) = ?1 AND i.available = 1";

bool file_has_md5(const std::filesystem::path& path, const std::string& md5) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         compute_file_md5_bounded(path) == md5;
}

// A stored lazer difficulty identifier, checked through the companion's set information and
// the file store.
bool lazer_store_has_md5(const std::filesystem::path& install, std::string_view identifier,
                         const std::string& md5) {
  // In "lazer:set:abc:x" the mark is found at 5, the rest from 10 is "abc:x", and the cut at the
  // next colon leaves "abc". Without a further colon the whole rest is the set id.
  const auto at = identifier.find(":set:");
  if (at == std::string_view::npos) return false;
  std::string_view set_id = identifier.substr(at + 5);
  set_id = set_id.substr(0, set_id.find(':'));
  auto set = lazer_library::get_lazer_set_info(install, std::string(set_id));
  if (!set) return false;
  const lazer_library::LazerDifficulty* difficulty = nullptr;
  for (const auto& d : set->difficulties) {
    if (text::ascii_iequals(d.hash, md5)) {
      difficulty = &d;
      break;
    }
  }
  if (difficulty == nullptr) return false;
  // The digest leads to a difficulty, its filename to a file mapping, and the mapping's hash to
  // the stored file. A break anywhere in that chain means not present.
  const lazer_library::LazerFileMapping* mapping = nullptr;
  for (const auto& f : set->files) {
    if (text::ascii_iequals(f.filename, difficulty->filename)) {
      mapping = &f;
      break;
    }
  }
  if (mapping == nullptr) return false;
  auto stored = lazer_library::read_lazer_asset(install, mapping->hash);
  return stored && compute_file_md5_bounded(*stored) == md5;
}

}  // namespace

Result<bool> is_beatmap_in_local_library(std::string_view /*title*/,
                                         const std::vector<ShareDifficulty>& difficulties,
                                         const std::optional<std::vector<std::string>>& selection) {
  if (difficulties.empty()) return false;
  auto db = connection();
  if (!db) return false;

  std::vector<const ShareDifficulty*> wanted;
  // No selection means every difficulty; an empty selection means nothing was chosen and is
  // answered with false.
  if (!selection) {
    for (const auto& d : difficulties) wanted.push_back(&d);
  } else {
    if (selection->empty()) return false;
    // Keyed by path, so a difficulty named twice, say by path and by version, is checked once. The
    // pointers refer to `difficulties`, which outlives them.
    std::map<std::string, const ShareDifficulty*> chosen;
    for (const auto& text : *selection) {
      if (text::is_blank(text)) return false;
      const ShareDifficulty* match = nullptr;
      int matches = 0;
      for (const auto& d : difficulties) {
        if (selection_matches(text, d)) {
          match = &d;
          ++matches;
        }
      }
      // With two difficulties called "Hard", the selection "Hard" matches 2 and is refused, as is
      // a text that matches none.
      if (matches != 1) return false;
      chosen.emplace(match->path, match);
    }
    for (const auto& [path, d] : chosen) wanted.push_back(d);
  }

  // Reading the lazer store runs the companion, which the user must have agreed to.
  const bool lazer_enabled = is_lazer_opt_in_enabled();
  for (const ShareDifficulty* d : wanted) {
    if (!d->md5) return false;
    const auto md5 = canonical_md5(*d->md5);
    if (!md5) return false;
    QUARN_TRY(auto stmt, db->prepare(PRESENCE_QUERY));
    stmt.bind(1, *md5);
    bool present = false;
    for (;;) {
      auto row = stmt.step();
      // A failed step ends the search like the last row does, leaving this difficulty absent.
      if (!row || !*row) break;
      if (stmt.column_type(0) != sqlite::ColumnType::text ||
          stmt.column_type(1) != sqlite::ColumnType::text ||
          stmt.column_type(2) != sqlite::ColumnType::text) {
        continue;
      }
      const std::string file = stmt.column_text(0);
      const std::string source = stmt.column_text(1);
      const std::filesystem::path install = stmt.column_text(2);
      if (source == "stable") {
        present = file_has_md5(file, *md5);
      } else if (source == "lazer") {
        if (!files::is_directory(install)) continue;
        // Identifiers with this prefix are not paths and need the companion. Other lazer rows hold
        // a plain file path and are checked even without the opt-in.
        if (file.starts_with("lazer:")) {
          present = lazer_enabled && lazer_store_has_md5(install, file, *md5);
        } else {
          present = file_has_md5(file, *md5);
        }
      }
      if (present) break;
    }
    if (!present) return false;
  }
  return true;
}

}  // namespace quarn::library
