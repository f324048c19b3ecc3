// Reading a stable installation's content: .osu metadata, the incremental Songs walk and the
// skin scan.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quarn/common/files.hpp"
#include "quarn/common/result.hpp"
#include "quarn/library/indexer_fingerprint.hpp"
#include "quarn/library/indexer_folders.hpp"
#include "quarn/library/records.hpp"

namespace quarn::indexer {

// Reads one .osu file (at most 2 MiB): title, artist, creator, version and tags of its
// [Metadata] section, its folder's name and the MD5 of the whole file. Fails with the file
// system's text, "osu! file is too large", "stream did not contain valid UTF-8" (a [Metadata]
// line that is not UTF-8) or "osu! file has incomplete [Metadata] fields".
Result<LocalBeatmapMeta> parse_osu_metadata(const std::filesystem::path& path);

// Hashes path texts and views alike, so a lookup needs no copy of the text.
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view path) const {
    return std::hash<std::string_view>{}(path);
  }
};

// Keyed by the path's text as the walk built it (always valid UTF-8).
using FingerprintMap = std::unordered_map<std::string, FileFingerprint, PathHash, std::equal_to<>>;
using PathSet = std::unordered_set<std::string, PathHash, std::equal_to<>>;

struct SongsScan {
  // Every .osu file read in this walk, in walk order; installation_id absent.
  std::vector<LocalBeatmapMeta> records;
  // Every .osu file taken over unchanged or read successfully.
  FingerprintMap fingerprints;
  // Every .osu path whose stored record should stay when it was not re-read: files taken over,
  // files the reader refused, and the previous paths below a folder that could not be read.
  PathSet seen_paths;
};

struct SongsScanLimits {
  // Entries of the walk (folders and every kind of file); bounds a runaway walk, such as a
  // Songs folder pointed at a whole disk, while leaving room for very large libraries.
  std::size_t max_entries = 5'000'000;
};

// Walks a Songs folder, taking over every .osu file whose fingerprint equals the previous one
// (identity present) without opening it and reading every other one, several at a time. One
// unreadable folder or a file that vanishes or changes during the walk affects only itself.
// Hidden entries of the Songs folder (a name starting with ".", as every temporary name of an
// import has) are passed over.
Result<SongsScan> scan_local_songs_incremental(const std::filesystem::path& songs,
                                               const FingerprintMap& previous,
                                               const SongsScanLimits& limits = {});
// The same for a Songs folder opened already: every folder is walked and every file read
// beneath its descriptor, so a link put in the tree meanwhile leads nowhere else. Paths are
// built from the folder's path as given.
Result<SongsScan> scan_local_songs_incremental(const files::OpenedFolder& songs,
                                               const FingerprintMap& previous,
                                               const SongsScanLimits& limits = {});
// The same, where the previous fingerprints are read by `previous` on another thread while the
// folder is walked; its failure is the scan's.
using PreviousFingerprints = std::function<Result<FingerprintMap>()>;
Result<SongsScan> scan_local_songs_reading_previous(const files::OpenedFolder& songs,
                                                    const PreviousFingerprints& previous,
                                                    const SongsScanLimits& limits = {});

// The same walk without fingerprints: every .osu file is read.
Result<std::vector<LocalBeatmapMeta>> scan_local_songs_checked(const std::filesystem::path& songs,
                                                               const SongsScanLimits& limits = {});
// The same, with every failure turned into an empty list.
std::vector<LocalBeatmapMeta> scan_local_songs_directory(const std::filesystem::path& songs);

// A skin folder the scan left out, and why.
struct SkippedSkin {
  std::string path;
  std::string reason;

  bool operator==(const SkippedSkin&) const = default;
};

struct SkinsScan {
  // In the listing's order.
  std::vector<LocalSkinMeta> records;
  std::vector<SkippedSkin> skipped;
  // Each record's folder's last-write time in whole seconds (0 before 1970), by path; filled
  // by a scan beneath a descriptor only.
  std::map<std::string, std::int64_t, std::less<>> modified_unix;
};

// One record per skin folder (links to folders included) that holds at least one file within
// eight levels; name and author from skin.ini's [General] section, else the folder's whole
// name. A folder over the entry limit, or with an entry that cannot be read, is left out with
// its reason and the others are still scanned; only a Skins folder that is missing or cannot
// be listed fails the scan. Hidden entries of the Skins folder are passed over, as in the
// Songs walk.
Result<SkinsScan> scan_local_skins_checked(const std::filesystem::path& skins);
// The same for a Skins folder opened already, read beneath its descriptor; a link in it is not
// followed, so a skin folder that is a link is not a skin here.
Result<SkinsScan> scan_local_skins_checked(const files::OpenedFolder& skins);
// The same, where a skin folder that is a link is followed when it leads to a folder beneath
// the open installation folder, and is left out with its reason when it leads outside.
Result<SkinsScan> scan_local_skins_checked(const files::OpenedFolder& skins,
                                           const files::OpenedFolder& installation);
// The same, with every failure turned into an empty list.
std::vector<LocalSkinMeta> scan_local_skins_directory(const std::filesystem::path& skins);

}  // namespace quarn::indexer
