// What a lazer data folder holds, asked of the companion: pages of beatmap sets and skins,
// one set's details, the folder's health and its collections. Each call runs the companion
// (once, or once per page for collections) and keeps no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quarn/common/result.hpp"
#include "quarn/lazer/companion_replies.hpp"

namespace quarn::lazer_library {

// One page of the folder's beatmap sets (ok is always true in a result). A failure whose text tells
// of a changed library ("SNAPSHOT_DRIFT" or "drifted") has the kind ErrorKind::drifted.
Result<LazerScanResult> scan_lazer_library(const std::filesystem::path& data_dir,
                                           std::optional<std::uint64_t> offset,
                                           std::optional<std::uint64_t> limit,
                                           const std::optional<std::string>& snapshot_fingerprint);
// One page of the folder's skins, failing as scan_lazer_library does.
Result<LazerScanResult> scan_lazer_skins(const std::filesystem::path& data_dir,
                                         std::optional<std::uint64_t> offset,
                                         std::optional<std::uint64_t> limit,
                                         const std::optional<std::string>& snapshot_fingerprint);
// One set with its difficulties and files; set_id must be a hyphenated UUID.
Result<LazerBeatmapSet> get_lazer_set_info(const std::filesystem::path& data_dir,
                                           const std::string& set_id);
// The companion's verdict on the folder; a report with ok false is still a result.
Result<LazerHealthReport> check_health(const std::filesystem::path& data_dir);
// Every collection, paged 100 at a time under one snapshot.
Result<std::vector<LazerCollection>> scan_lazer_collections(const std::filesystem::path& data_dir);

}  // namespace quarn::lazer_library
