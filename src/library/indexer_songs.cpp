#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "quarn/common/files.hpp"
#include "quarn/common/text.hpp"
#include "quarn/common/walker.hpp"
#include "quarn/library/indexer.hpp"

namespace quarn::indexer {
namespace {

namespace fs = std::filesystem;

bool has_osu_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return text::ascii_iequals(std::string_view(name).substr(dot + 1), "osu");
}

// Gone from the tree, as opposed to present but unreadable.
bool vanished(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool is_below(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// The previous paths at or below a folder the walk could not read keep their records: the
// folder may only be unreadable for the moment. They get no fingerprint, so they are read
// again once the folder can be read.
void keep_previous_below(const fs::path& folder, const FingerprintMap& previous,
                         std::set<fs::path>& seen) {
  for (auto it = previous.lower_bound(folder); it != previous.end() && is_below(it->first, folder);
       ++it) {
    seen.insert(it->first);
  }
}

// Walks the Songs folder and hands each .osu path with a UTF-8 name to visit.
template <typename Visit>
Status walk_osu_files(const fs::path& songs, const FingerprintMap& previous,
                      const SongsScanLimits& limits, std::set<fs::path>& seen, Visit&& visit) {
  if (!files::is_directory(songs)) return fail("Beatmap folder is unavailable: " + songs.string());
  walker::Walker walk(songs);
  std::size_t entries = 0;
  while (auto step = walk.next()) {
    if (++entries > limits.max_entries) {
      return fail("Beatmap scan exceeded the " + std::to_string(limits.max_entries) +
                  " entry safety limit");
    }
    if (!*step) {
      const walker::WalkError& error = step->error();
      if (error.path == songs) return fail("Could not read beatmap library", error.describe());
      keep_previous_below(error.path, previous, seen);
      continue;
    }
    const walker::Entry& entry = step->value();
    if (!entry.is_file() || !has_osu_extension(entry.path)) continue;
    // Paths cross JSON and reach other programs, so a name that is not UTF-8 is left out
    // rather than altered.
    if (!text::is_valid_utf8(entry.path.string())) continue;
    visit(entry.path);
  }
  return ok();
}

}  // namespace

Result<SongsScan> scan_local_songs_incremental(const fs::path& songs,
                                               const FingerprintMap& previous,
                                               const SongsScanLimits& limits) {
  SongsScan scan;
  const auto visit = [&](const fs::path& path) {
    scan.seen_paths.insert(path);
    // A file that is gone is no longer seen, so its stored record goes; one that is there but
    // cannot be fingerprinted keeps its record.
    const auto forget_if_gone = [&] {
      if (vanished(path)) scan.seen_paths.erase(path);
    };
    auto first = FileFingerprint::read(path);
    if (!first) return forget_if_gone();
    if (first->file_identity) {
      if (const auto it = previous.find(path); it != previous.end() && it->second == *first) {
        scan.fingerprints.emplace(path, std::move(*first));
        return;
      }
    }
    auto meta = parse_osu_metadata(path);
    if (!meta) return forget_if_gone();
    auto second = FileFingerprint::read(path);
    if (!second) return forget_if_gone();
    // Being rewritten: keep the stored record and read the file again next time.
    if (*second != *first) return;
    scan.records.push_back(std::move(*meta));
    scan.fingerprints.emplace(path, std::move(*first));
  };
  QUARN_TRY_STATUS(walk_osu_files(songs, previous, limits, scan.seen_paths, visit));
  return scan;
}

Result<std::vector<LocalBeatmapMeta>> scan_local_songs_checked(const fs::path& songs,
                                                               const SongsScanLimits& limits) {
  std::vector<LocalBeatmapMeta> records;
  std::set<fs::path> unused;
  QUARN_TRY_STATUS(walk_osu_files(songs, {}, limits, unused, [&](const fs::path& path) {
    if (auto meta = parse_osu_metadata(path)) records.push_back(std::move(*meta));
  }));
  return records;
}

std::vector<LocalBeatmapMeta> scan_local_songs_directory(const fs::path& songs) {
  auto records = scan_local_songs_checked(songs);
  return records ? std::move(*records) : std::vector<LocalBeatmapMeta>{};
}

}  // namespace quarn::indexer
