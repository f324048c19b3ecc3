/*
 * Asks the companion for sets, skins, one set, health or collections, and turns its replies into
 * records or errors. The functions share one path: check the data folder, build the arguments, run
 * the companion, parse the output, then judge the record. Set and skin scans return a single page
 * and leave paging to the caller, whereas scan_lazer_collections walks the pages itself. Paged
 * requests can carry a snapshot fingerprint, which ties later pages to the state seen by an
 * earlier one.
 */
#include "quarn/lazer/lazer_listing.hpp"

#include <fmt/format.h>

#include "quarn/common/digest.hpp"
#include "quarn/lazer/companion_runner.hpp"

namespace quarn::lazer_library {
namespace {

constexpr std::uint64_t COLLECTIONS_PAGE = 100;

// Limits quoted output to 256 bytes, so an error message does not carry a whole reply.
std::string raw(std::string_view output) {
  return safe_truncate_str(output, COMPANION_RAW_QUOTE_LIMIT);
}

// Common body of the two scans. The entity selects what is listed; the two labels affect error
// texts alone.
Result<LazerScanResult> scan_entity(const std::filesystem::path& data_dir, const char* entity,
                                    std::optional<std::uint64_t> offset,
                                    std::optional<std::uint64_t> limit,
                                    const std::optional<std::string>& fingerprint,
                                    const char* parse_label, const char* ok_false_label) {
  QUARN_TRY(auto folder, companion_data_dir_arg(data_dir));
  std::vector<std::string> args{"scan", std::move(folder), "--entity", entity};
  // A value that was not given is left off the command line, which leaves the choice to the
  // companion. An offset of 0 is a given value and is sent.
  if (offset) args.insert(args.end(), {"--offset", std::to_string(*offset)});
  if (limit) args.insert(args.end(), {"--limit", std::to_string(*limit)});
  if (fingerprint) args.insert(args.end(), {"--snapshot-fingerprint", *fingerprint});
  QUARN_TRY(const std::string output, run_companion_command(args));
  auto page = read_scan_result(output);
  if (!page) {
    return fail(fmt::format("Failed to parse {}: {}; raw output: {}", parse_label, page.error(),
                            raw(output)));
  }
  // The scan record has no error member, so the quoted raw output is what carries the companion's
  // reason. marked_drift searches this text, and removing the quote would hide a marker found
  // there.
  if (!page->ok) {
    return fail(fmt::format("RirarEvovorozi {} returned ok=false; raw output: {}", ok_false_label,
                            raw(output)));
  }
  return std::move(*page);
}

// The companion tells of a library that changed under a paged listing only in its failure text,
// wherever in that text the marker lands.
Result<LazerScanResult> marked_drift(Result<LazerScanResult> page) {
  // Success passes through unchanged. A failure containing either marker gets the kind drifted
  // with its message kept, so callers can test the kind and need not search the text.
  if (page) return page;
  const std::string_view text = page.error().message();
  if (text.find("SNAPSHOT_DRIFT") == std::string_view::npos &&
      text.find("drifted") == std::string_view::npos) {
    return page;
  }
  return fail(ErrorKind::drifted, std::move(page).error().message());
}

}  // namespace

Result<LazerScanResult> scan_lazer_library(const std::filesystem::path& data_dir,
                                           std::optional<std::uint64_t> offset,
                                           std::optional<std::uint64_t> limit,
                                           const std::optional<std::string>& snapshot_fingerprint) {
  return marked_drift(
      scan_entity(data_dir, "sets", offset, limit, snapshot_fingerprint, "scan result", "scan"));
}

Result<LazerScanResult> scan_lazer_skins(const std::filesystem::path& data_dir,
                                         std::optional<std::uint64_t> offset,
                                         std::optional<std::uint64_t> limit,
                                         const std::optional<std::string>& snapshot_fingerprint) {
  return marked_drift(scan_entity(data_dir, "skins", offset, limit, snapshot_fingerprint,
                                  "skin scan result", "scan skins"));
}

Result<LazerBeatmapSet> get_lazer_set_info(const std::filesystem::path& data_dir,
                                           const std::string& set_id) {
  QUARN_TRY(auto folder, companion_data_dir_arg(data_dir));
  // Only an identifier may reach the companion here, never something it would read as an option.
  if (!uuid::is_hyphenated(set_id)) return fail("Invalid lazer beatmap set id: " + set_id);
  QUARN_TRY(const std::string output,
            run_companion_command({"set-info", std::move(folder), set_id}));
  auto reply = read_set_info_response(output);
  if (!reply) {
    return fail(fmt::format("Failed to parse set-info response: {}; raw output: {}", reply.error(),
                            raw(output)));
  }
  // Order matters: a refusal reports the companion's own error if it gave one, and only an ok
  // reply without a set means that the id was not found.
  if (!reply->ok) return fail(reply->error.value_or("Failed to get set info"));
  if (!reply->beatmapSet) return fail("Beatmap set " + set_id + " not found");
  return std::move(*reply->beatmapSet);
}

Result<LazerHealthReport> check_health(const std::filesystem::path& data_dir) {
  QUARN_TRY(auto folder, companion_data_dir_arg(data_dir));
  QUARN_TRY(const std::string output, run_companion_command({"health", std::move(folder)}));
  auto report = read_health_report(output);
  if (!report) {
    return fail(fmt::format("Failed to parse health report: {}; raw output: {}", report.error(),
                            raw(output)));
  }
  // A report with ok false is returned as a success, unlike in the other requests, so the caller
  // can read its code, error and schema versions.
  return std::move(*report);
}

// Gathers the pages into one list and returns it only if its size equals the reported total. With
// 250 collections and full pages, the offsets are 0, 100 and 200; the last page brings 50, 200 +
// 50 is no longer below 250, and the list is complete.
Result<std::vector<LazerCollection>> scan_lazer_collections(const std::filesystem::path& data_dir) {
  QUARN_TRY(const auto folder, companion_data_dir_arg(data_dir));
  std::vector<LazerCollection> all;
  std::uint64_t offset = 0;
  std::optional<std::string> fingerprint;
  std::optional<std::uint64_t> expected_total;
  for (;;) {
    // The folder is copied here and not moved, as later passes need it again.
    std::vector<std::string> args{"collections", folder,
                                  "--offset",    std::to_string(offset),
                                  "--limit",     std::to_string(COLLECTIONS_PAGE)};
    if (fingerprint) args.insert(args.end(), {"--snapshot-fingerprint", *fingerprint});
    QUARN_TRY(const std::string output, run_companion_command(args));
    auto page = read_collections_response(output);
    if (!page) {
      return fail(fmt::format("Failed to parse collections response: {}; raw output: {}",
                              page.error(), raw(output)));
    }
    if (!page->ok) return fail(page->error.value_or("Failed to query collections"));
    // The first fingerprint holds the listing to one snapshot; it is never replaced.
    if (!fingerprint && page->snapshotFingerprint) fingerprint = page->snapshotFingerprint;
    const std::uint64_t received = page->collections.size();
    for (auto& c : page->collections) all.push_back(std::move(c));
    // expected_total is empty on the first page and afterwards holds the previous page's total. A
    // changed total fails the listing, since the offsets would no longer refer to the same list.
    if (expected_total && page->totalCollections != *expected_total) {
      return fail(fmt::format("Collection count drifted during pagination: expected {}, got {}",
                              *expected_total, page->totalCollections));
    }
    // Advances by what arrived, not by the page size, so a short page leaves no gap. Requiring at
    // least one item makes the offset grow on each pass; an empty page therefore ends the loop.
    if (received > 0 && offset + received < page->totalCollections) {
      offset += received;
      expected_total = page->totalCollections;
      continue;
    }
    // Catches a listing that stopped early: 100 fetched of 250 followed by an empty page is an
    // error, not a partial result.
    if (all.size() != page->totalCollections) {
      return fail(
          fmt::format("Incomplete collections scan: fetched {} collections, expected total {}",
                      all.size(), page->totalCollections));
    }
    return all;
  }
}

}  // namespace quarn::lazer_library
