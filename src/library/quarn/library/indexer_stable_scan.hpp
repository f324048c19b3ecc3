// One stable installation's rescan: the cached fingerprints of the last rescan drive the
// incremental Songs walk, and the skins are scanned afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "quarn/common/result.hpp"
#include "quarn/common/sqlite.hpp"
#include "quarn/library/indexer.hpp"
#include "quarn/library/installation_places.hpp"

namespace quarn::library {

// The version of the .osu reading rules stored with each cached fingerprint; rows of another
// version are ignored, so a change of the rules rereads every file.
inline constexpr std::int64_t PARSER_VERSION = 2;

// What one installation's scan yields, held until the rescan's transaction.
struct StableScan {
  // Records to (re)write, installation_id set.
  std::vector<indexer::LocalBeatmapMeta> difficulties;
  // The installation's skins, installation_id set.
  std::vector<indexer::LocalSkinMeta> skins;
  // The installation's new map_scan_cache rows, by difficulty path.
  indexer::FingerprintMap fingerprints;
  // Stored difficulty rows whose path is here and was not re-read stay as they are; the others
  // go.
  indexer::PathSet seen_paths;
  // False when the Songs folder is missing: the installation's difficulty and cache rows are
  // then left untouched.
  bool difficulties_scanned = false;
  // Why parts of the installation were left out of an otherwise good scan (odd skin folders).
  std::vector<std::string> left_out;
  // Each skin folder's last-write time, by path, when the scan read it beneath a descriptor.
  std::map<std::string, std::int64_t, std::less<>> skins_modified_unix;
};

// The map_scan_cache rows of an installation under PARSER_VERSION.
Result<indexer::FingerprintMap> load_cached_fingerprints(sqlite::Database& db,
                                                         std::int64_t installation_id);

// Scans the stable installation registered at `path`; the installation's failure message
// otherwise ("No readable Stable Songs or Skins folder found under {path}", the database's
// text, or the walk's and the skin scan's messages). Skin folders the skin scan left out are
// named in the scan's left_out.
Result<StableScan> scan_stable_incremental(std::int64_t installation_id,
                                           const std::filesystem::path& path,
                                           const indexer::SongsScanLimits& limits = {});
// The same over Songs and Skins folders already found.
Result<StableScan> scan_stable_incremental(std::int64_t installation_id,
                                           const std::filesystem::path& path,
                                           const StableFolders& folders,
                                           const indexer::SongsScanLimits& limits = {});
// The same over the places a rescan opened, read beneath their descriptors; a folder that was
// not opened counts as missing.
Result<StableScan> scan_stable_incremental(std::int64_t installation_id,
                                           const std::filesystem::path& path,
                                           const OpenedPlaces& places,
                                           const indexer::SongsScanLimits& limits = {});

}  // namespace quarn::library
