// The library rescan: every registered installation is scanned in one pass (stable folders
// incrementally against the last fingerprints, lazer libraries page by page through the
// companion) and the new index is stored in one transaction, or not at all.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quarn/common/json.hpp"
#include "quarn/common/result.hpp"
#include "quarn/library/indexer_stable_scan.hpp"
#include "quarn/library/installations.hpp"
#include "quarn/library/records.hpp"

namespace quarn::library {

inline constexpr std::uint64_t LAZER_SCAN_PAGE_SIZE = 100;
// A listing whose snapshot keeps drifting is tried at most this many times more.
inline constexpr int LAZER_SCAN_DRIFT_RESTARTS = 2;

inline constexpr const char* SCAN_CANCELLED_MESSAGE = "Scan cancelled by user";

// Why one installation, or a part of it, could not be scanned, for the page to show.
struct InstallationFailure {
  std::int64_t installation_id = 0;
  std::string message;

  bool operator==(const InstallationFailure&) const = default;
};

struct ScanGenerationResult {
  indexer::LibrarySnapshot snapshot;
  std::vector<std::int64_t> scanned_installations;
  std::vector<std::int64_t> unavailable_installations;
  std::vector<std::int64_t> failed_installations;
  std::vector<std::int64_t> unsupported_lazer_installations;
  // One entry per failed installation, and one per skin folder left out of a scanned one, in
  // scan order.
  std::vector<InstallationFailure> installation_failures;

  bool operator==(const ScanGenerationResult&) const = default;
};

ordered_json to_json(const ScanGenerationResult& result);
// Refuses undeclared, repeated and missing members; "struct ScanGenerationResult" names the
// record when the value is no object.
Result<ScanGenerationResult> read_scan_generation_result(const json& value);

// Rescans every registered installation under SCAN_LOCK and stores the new index in one
// transaction. Blocks; run it on the task pool.
Result<ScanGenerationResult> scan_generation();

// Asks a running rescan to stop at its next check.
void cancel_scan();

// One healthy lazer installation: its sets and skins listed page by page, as a scan whose
// difficulty paths are the difficulty identifiers.
Result<StableScan> scan_lazer_installation(const InstallationRecord& installation);

// Writes the scans in one transaction; scans of installations that no longer exist are left out
// and their ids returned.
Result<std::vector<std::int64_t>> persist_incremental_scans(
    const std::vector<std::pair<std::int64_t, StableScan>>& scans);

}  // namespace quarn::library
