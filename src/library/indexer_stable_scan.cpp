/*
 * Scans one stable installation for beatmaps and skins, reusing the fingerprints stored in the
 * database so that unchanged .osu files are not parsed again. The public overloads differ only in
 * how they reach the folders, by path or through open descriptors; each hands two callbacks to one
 * shared routine. That routine owns the connection, runs Songs before Skins and gathers both into
 * one result. An error from either scan fails the whole, while a single skipped skin is only
 * reported.
 */
#include "quarn/library/indexer_stable_scan.hpp"

#include "quarn/common/files.hpp"
#include "quarn/library/database.hpp"

namespace quarn::library {

// Rows stored under another parser version are not loaded, so their files look new to the Songs
// scan and are parsed again.
Result<indexer::FingerprintMap> load_cached_fingerprints(sqlite::Database& db,
                                                         std::int64_t installation_id) {
  // One pass over the table beats one index probe per row for the usual single installation.
  QUARN_TRY(auto stmt, db.prepare("SELECT osu_file_path,size,modified_ns,file_identity FROM "
                                  "map_scan_cache NOT INDEXED WHERE installation_id=?1 AND "
                                  "parser_version=?2"));
  stmt.bind(1, installation_id).bind(2, PARSER_VERSION);
  indexer::FingerprintMap cached;
  for (;;) {
    QUARN_TRY(const bool row, stmt.step());
    if (!row) break;
    QUARN_TRY(std::string path, text_column(stmt, 0, "osu_file_path"));
    // The view points into the statement's current row, so it has to be parsed before the next
    // step.
    QUARN_TRY(const std::string_view modified, text_column_view(stmt, 2, "modified_ns"));
    indexer::FileFingerprint fingerprint;
    fingerprint.size = static_cast<std::uint64_t>(stmt.column_i64(1));
    QUARN_TRY(fingerprint.modified_ns, indexer::parse_i128(modified));
    fingerprint.file_identity = stmt.column_optional_text(3);
    cached.emplace(std::move(path), std::move(fingerprint));
  }
  return cached;
}

Result<StableScan> scan_stable_incremental(std::int64_t installation_id,
                                           const std::filesystem::path& path,
                                           const indexer::SongsScanLimits& limits) {
  return scan_stable_incremental(
      installation_id, path,
      StableFolders{indexer::stable_songs_directory(path), indexer::stable_skins_directory(path)},
      limits);
}

namespace {

// One scan over Songs and Skins folders reached by path or through descriptors alike.
Result<StableScan> scan_stable(std::int64_t installation_id, const std::filesystem::path& path,
                               bool has_songs, bool has_skins, const auto& scan_songs,
                               const auto& scan_skins) {
  // The connection lives for this installation's scan only.
  QUARN_TRY(auto db, connection());
  // Runs only when called, and borrows `db`, so it must finish before this function returns. The
  // descriptor scan calls it on another thread while this one walks the folders, so nothing here
  // may use `db` meanwhile.
  const indexer::PreviousFingerprints cached = [&] {
    return load_cached_fingerprints(db, installation_id);
  };
  StableScan scan;
  if (has_songs) {
    QUARN_TRY(indexer::SongsScan walked, scan_songs(cached));
    scan.difficulties = std::move(walked.records);
    for (auto& record : scan.difficulties) record.installation_id = installation_id;
    scan.fingerprints = std::move(walked.fingerprints);
    scan.seen_paths = std::move(walked.seen_paths);
    // Tells a Songs folder that was scanned and held nothing from one that was not there; both
    // leave the lists empty.
    scan.difficulties_scanned = true;
  } else {
    // The fingerprints are dropped; the call is made so that a failing database read still fails
    // the scan, ahead of the missing-folder error.
    QUARN_TRY_STATUS(cached());
    if (!has_skins) {
      return fail("No readable Stable Songs or Skins folder found under " + path.string());
    }
  }
  if (has_skins) {
    QUARN_TRY(indexer::SkinsScan found, scan_skins());
    scan.skins = std::move(found.records);
    for (auto& skin : scan.skins) skin.installation_id = installation_id;
    for (auto& skipped : found.skipped) scan.left_out.push_back(std::move(skipped.reason));
    // Filled only by a scan through descriptors; a scan by path leaves it empty.
    scan.skins_modified_unix = std::move(found.modified_unix);
  }
  return scan;
}

}  // namespace

Result<StableScan> scan_stable_incremental(std::int64_t installation_id,
                                           const std::filesystem::path& path,
                                           const StableFolders& folders,
                                           const indexer::SongsScanLimits& limits) {
  const std::filesystem::path& songs = folders.songs;
  const std::filesystem::path& skins = folders.skins;
  return scan_stable(
      installation_id, path, files::is_directory(songs), files::is_directory(skins),
      [&](const indexer::PreviousFingerprints& cached) -> Result<indexer::SongsScan> {
        // Here the fingerprints are loaded in full before the walk starts, and a failed load
        // returns without walking.
        QUARN_TRY(const indexer::FingerprintMap previous, cached());
        return indexer::scan_local_songs_incremental(songs, previous, limits);
      },
      [&] { return indexer::scan_local_skins_checked(skins); });
}

// The optionals are dereferenced only inside the callbacks, which run only when the matching flag
// is true.
Result<StableScan> scan_stable_incremental(std::int64_t installation_id,
                                           const std::filesystem::path& path,
                                           const OpenedPlaces& places,
                                           const indexer::SongsScanLimits& limits) {
  return scan_stable(
      installation_id, path, places.songs.has_value(), places.skins.has_value(),
      [&](const indexer::PreviousFingerprints& cached) {
        return indexer::scan_local_songs_reading_previous(*places.songs, cached, limits);
      },
      [&] { return indexer::scan_local_skins_checked(*places.skins, places.folder); });
}

}  // namespace quarn::library
