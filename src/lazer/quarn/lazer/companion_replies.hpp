// The companion's JSON replies. Members keep the companion's camelCase names. Readers skip
// members a record does not declare, refuse a member given twice, and accept null only where
// a member is optional.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/common/json.hpp"
#include "quarn/common/result.hpp"

namespace quarn::lazer_library {

struct LazerFileMapping {
  std::string filename;
  std::string hash;  // SHA-256, the file's name in the store
  std::string storagePath;
};

struct LazerDifficulty {
  std::string id;
  std::string name;
  std::string filename;  // defaulted to ""
  double starRating = 0;
  std::string ruleset;
  std::string hash;  // MD5 of the .osu file
  double length = 0;
  double bpm = 0;
  std::int64_t onlineId = 0;
};

struct LazerBeatmapSet {
  std::string id;
  std::int64_t onlineId = 0;
  std::string title;
  std::string titleUnicode;
  std::string artist;
  std::string artistUnicode;
  std::string creator;
  std::string tags;
  std::string audioFile;       // defaulted to ""
  std::int64_t dateAdded = 0;  // seconds since the Unix epoch
  std::vector<LazerDifficulty> difficulties;
  std::vector<LazerFileMapping> files;
};

struct LazerSkin {
  std::string id;
  std::string name;
  std::string creator;
  std::uint64_t fileCount = 0;
  std::vector<LazerFileMapping> files;
};

// One page of the scan verb.
struct LazerScanResult {
  bool ok = false;
  std::uint64_t totalSets = 0;   // defaulted
  std::uint64_t totalSkins = 0;  // defaulted
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  std::optional<std::string> snapshotFingerprint;
  std::vector<LazerBeatmapSet> beatmapSets;  // defaulted
  std::vector<LazerSkin> skins;              // defaulted
  // Whether the reply carried each total: without one, only a short page ends a listing.
  bool hasTotalSets = false;
  bool hasTotalSkins = false;
};

struct SetInfoResponse {
  bool ok = false;
  std::optional<LazerBeatmapSet> beatmapSet;
  std::optional<std::string> error;
};

struct LazerHealthReport {
  bool ok = false;
  std::optional<std::string> path;
  std::optional<std::string> code;
  std::optional<std::string> error;
  std::optional<std::string> package;
  std::optional<std::uint64_t> schemaVersion;
  std::optional<std::uint64_t> configuredSchemaVersion;
  std::optional<std::uint64_t> actualSchemaVersion;
  std::optional<std::string> compatibilityState;
  std::optional<std::uint64_t> beatmapSetCount;
  std::optional<std::uint64_t> difficultyCount;
  std::optional<std::uint64_t> skinCount;
  std::optional<std::uint64_t> collectionCount;
  std::optional<bool> isReadOnly;
  std::optional<bool> lockPresent;
};

struct LazerCollection {
  std::string name;
  std::uint64_t beatmapCount = 0;
  std::vector<std::string> beatmapHashes;
};

// One page of the collections verb.
struct LazerCollectionsResponse {
  bool ok = false;
  std::uint64_t totalCollections = 0;  // defaulted
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  std::optional<std::string> snapshotFingerprint;
  std::vector<LazerCollection> collections;  // defaulted
  std::optional<std::string> error;
};

// Each reads the whole text as one JSON value of the record; white space around it is allowed.
Result<LazerScanResult> read_scan_result(std::string_view text);
Result<SetInfoResponse> read_set_info_response(std::string_view text);
Result<LazerHealthReport> read_health_report(std::string_view text);
Result<LazerCollectionsResponse> read_collections_response(std::string_view text);

// Towards the page: every member, null where none, in declared order.
ordered_json to_json(const LazerHealthReport& report);
ordered_json to_json(const LazerCollection& collection);

}  // namespace quarn::lazer_library
