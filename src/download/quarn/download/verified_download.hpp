// The one way a granted archive is fetched: checked, downloaded once however many callers want
// it, verified against its grant and published beside where it was written.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/common/beneath.hpp"
#include "quarn/common/http.hpp"
#include "quarn/common/result.hpp"
#include "quarn/download/share_records.hpp"
#include "quarn/download/transfers.hpp"

namespace quarn::share_download {

inline constexpr std::string_view DOWNLOAD_CANCELLED = "Download canceled";
inline constexpr std::string_view NO_FOLDER = "Choose an existing destination folder";

// A download may take as long as it needs; what fails it is a connection that does not come up,
// a link that stays silent, a reply head not complete HEAD_TIMEOUT after the request began, or
// a body below the speed floor.
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{30};
inline constexpr std::chrono::seconds IDLE_TIMEOUT{300};
inline constexpr std::chrono::seconds HEAD_TIMEOUT{300};
// How often a running transfer reads its row for a cancellation, whether bytes arrive, the
// link is silent or the rate limiter holds the next chunk back.
inline constexpr std::chrono::milliseconds CANCEL_POLL{100};
// Progress is written to the row once per this many bytes received, at least once per
// PROGRESS_INTERVAL while bytes keep coming, and at the end.
inline constexpr std::uint64_t PROGRESS_STEP = 524'288;
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{250};
// A link that averages under SPEED_FLOOR_BYTES_PER_SECOND over any SPEED_FLOOR_WINDOW of its
// time fails the download as a broken stream (what curl's --speed-limit 1024 --speed-time 300
// does). The link's time starts with the request and its head's bytes count; until the head is
// complete only HEAD_TIMEOUT judges it. The time the download rate limit holds the transfer
// back is not the link's and is not counted.
inline constexpr std::uint64_t SPEED_FLOOR_BYTES_PER_SECOND = 1024;
inline constexpr std::chrono::seconds SPEED_FLOOR_WINDOW{300};

// The client of object downloads: no redirects, CONNECT_TIMEOUT, IDLE_TIMEOUT, HEAD_TIMEOUT, no
// total bound and no reply cap (the grant's size bounds the body). The speed floor is the
// download's own.
[[nodiscard]] Result<http::Client> download_client();

// Fetches the granted archive into `directory` (an existing folder) under its safe name, or
// under the "-selected-" name of the chosen difficulties. A valid copy already there is reused;
// whether the library holds the beatmap is the caller's question. Identical requests share one
// transfer; the one that owns it keeps a row in the download queue, which is also how it learns
// of a cancellation. After a failure nothing of the call is left in the folder. A stop request
// ends the call as a cancellation.
// Counts one item's archive into a report on a folder, with members `downloaded`,
// `already_in_folder` and `cleanup_warning`.
template <typename FolderReport>
void add_to_folder_report(FolderReport& report, const DownloadOutcome& outcome) {
  const auto* archive = std::get_if<VerifiedArchive>(&outcome);
  if (!archive) return;
  (archive->already_in_folder ? report.already_in_folder : report.downloaded)
      .push_back(archive->path);
  if (archive->cleanup_warning) report.cleanup_warning = true;
}

// Tells the download queue where a staged archive ended: its row then names the imported
// folder or file instead of the staging copy, or fails with the import's message.
void record_import(const VerifiedArchive& staged, const Result<std::filesystem::path>& placed);

[[nodiscard]] Result<DownloadOutcome> download_item(
    ShareItemGrant grant, std::string directory, std::optional<std::vector<std::string>> selection,
    std::stop_token stop = {});
// The same into a folder opened already, so that the folder the caller checked is the one
// written: every name is looked up beneath its descriptor, never by the folder's path again.
[[nodiscard]] Result<DownloadOutcome> download_item(
    ShareItemGrant grant, const files::OpenedFolder& folder,
    std::optional<std::vector<std::string>> selection, std::stop_token stop = {});

// An existing folder, opened; NO_FOLDER when the path names none.
[[nodiscard]] Result<files::OpenedFolder> open_existing_folder(const std::string& directory);

// Opens the destination folder when a download needs it.
using FolderOpener = std::function<Result<files::OpenedFolder>()>;

}  // namespace quarn::share_download
