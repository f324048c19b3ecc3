// Where the chosen items of a share end up: a folder the user picked, or a registered stable or
// lazer installation. Every item goes through download_item first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/common/files.hpp"
#include "quarn/common/json.hpp"
#include "quarn/common/result.hpp"
#include "quarn/common/temp_names.hpp"
#include "quarn/download/queue.hpp"
#include "quarn/download/share_records.hpp"
#include "quarn/download/verified_download.hpp"
#include "quarn/library/installations.hpp"

namespace quarn::share_download {

struct ShareDownloadReport {
  std::vector<std::string> downloaded;         // archives written for this call
  std::vector<std::string> already_in_folder;  // valid copies that were there before it
  bool cleanup_warning = false;
};

struct StableImportFailure {
  std::string title;
  std::string error;
};

// The reply of every import into an installation, share or catalog.
struct StableImportReport {
  std::vector<std::string> imported;
  std::vector<std::string> skipped;
  std::vector<StableImportFailure> failures;
  bool cleanup_warning = false;
};

ordered_json to_json(const ShareDownloadReport& report);
ordered_json to_json(const StableImportFailure& failure);
ordered_json to_json(const StableImportReport& report);

// Resolves the share, checks the chosen difficulties, requests and proves the grants, then
// downloads the items into the folder one after another; the first failing item ends the run
// with its message.
[[nodiscard]] Result<ShareDownloadReport> download_selected_items(
    std::string base, std::string code, std::string pin, std::vector<std::string> items,
    std::string directory, DifficultySelection difficulties, std::stop_token stop = {});
// The same into the folder `open_folder` opens, asked for once before the first item.
[[nodiscard]] Result<ShareDownloadReport> download_selected_items(
    std::string base, std::string code, std::string pin, std::vector<std::string> items,
    const FolderOpener& open_folder, DifficultySelection difficulties, std::stop_token stop = {});

// Either import: a failing item is recorded in the report and the next one follows.
[[nodiscard]] Result<StableImportReport> download_to_stable_installation(
    std::string base, std::string code, std::string pin, std::vector<std::string> items,
    std::int64_t installation_id, DifficultySelection difficulties, std::stop_token stop = {});
[[nodiscard]] Result<StableImportReport> download_to_lazer_installation(
    std::string base, std::string code, std::string pin, std::vector<std::string> items,
    std::int64_t installation_id, DifficultySelection difficulties, std::stop_token stop = {});

// Picks the import by the installation's kind.
[[nodiscard]] Result<StableImportReport> import_share_items_to_installation(
    std::string base, std::string code, std::string pin, std::vector<std::string> items,
    std::int64_t installation_id, DifficultySelection difficulties, std::stop_token stop = {});

// A private folder for one run's downloads in the system temporary folder, of a staging form
// ("{prefix}-{pid}-{sequence}-{random}"), made exclusively with mode 0700 and locked; it goes
// when dropped.
[[nodiscard]] Result<files::TempDir> create_staging_folder(temp_names::Form form,
                                                           std::uint64_t sequence);

// Where a stable installation keeps what is imported into it, and the queue object its
// verified imports are reached through.
// A lazer installation's Imports folder that is a link is not written through.
inline constexpr std::string_view IMPORTS_LINK =
    "This installation's Imports folder is a link; nothing is imported through it";

struct StableTarget {
  queue::QueueManager::OpenDestination songs;
  queue::QueueManager::OpenDestination skins;
  queue::QueueManager queue;
};

// The target of an installation given by id: its stored Songs and Skins folders, each opened
// and held to its identity by the import that writes beneath it.
StableTarget stable_target(const library::InstallationRecord& installation,
                           queue::QueueManager queue);

// Downloads one item into the staging folder and imports it into the stable installation,
// recording in the report how it ended under `title`.
void import_into_stable(const ShareItemGrant& grant, const std::string& title,
                        const std::optional<std::vector<std::string>>& chosen,
                        const std::filesystem::path& staging, const StableTarget& target,
                        StableImportReport& report, std::stop_token stop = {});

// Removes a run's staging folder with everything in it; false when something stayed.
bool remove_staging_folder(files::TempDir& staging);

}  // namespace quarn::share_download
