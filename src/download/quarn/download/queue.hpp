// The download queue: one row per transfer this program owned, in "queue.db", which several
// copies of the program may share. The verified imports into a stable installation are
// declared on the same object; they use none of its state, callers make one to reach them.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/common/files.hpp"
#include "quarn/common/json.hpp"
#include "quarn/common/result.hpp"

namespace quarn::queue {

// Advanced once for every temporary name an import takes.
inline std::atomic<std::uint64_t> IMPORT_SEQUENCE{0};

// A finished import. A temporary name that could not be removed after the import succeeded is
// reported here rather than as a failure: the imported item is in place.
struct ImportResult {
  std::filesystem::path path;
  std::optional<std::string> cleanup_warning;
};

enum class DownloadStatus { queued, downloading, verifying, completed, failed, cancelled };

// "Queued", "Downloading", ... as stored in the rows and sent to the page.
std::string_view status_text(DownloadStatus status);

// The message a row carries when the process that ran it ended in the middle of it.
inline constexpr std::string_view INTERRUPTED = "Download was interrupted";

// One row as the page sees it.
struct DownloadTask {
  std::int64_t id = 0;
  std::string title;
  std::string sha256;
  std::string download_url;
  std::uint64_t total_bytes = 0;
  std::uint64_t downloaded_bytes = 0;
  std::string status;
  std::string destination_path;
  // Why a "Failed" row failed: INTERRUPTED on a row whose process is gone, else the
  // transfer's own message when it left one.
  std::optional<std::string> error;

  bool operator==(const DownloadTask&) const = default;
};

// The row's eight members in the table's order, then `error` (null on a row that neither
// failed with a message nor was interrupted). Built member by member at the end of the object, with
// no key comparisons, so a list of 100,000 rows costs no more than its texts.
ordered_json to_json(DownloadTask task);

// A pre-signed address is a bearer credential: what is kept of it is its scheme, host (and
// port) and path, without user information, query or fragment.
std::string storable_download_url(std::string_view url);

// Held by the transfer that runs a row, for as long as it runs: an advisory lock on the row's
// id in the lock file beside the database. The system drops it when the process ends, so a
// running row without one belongs to a process that is gone.
class TaskClaim {
 public:
  TaskClaim() = default;
  bool held() const { return static_cast<bool>(fd_); }

 private:
  friend class QueueManager;
  explicit TaskClaim(files::Fd fd) : fd_(std::move(fd)) {}
  files::Fd fd_;
};

// A new row together with the claim that marks it as run by this process.
struct ClaimedTask {
  std::int64_t id = 0;
  TaskClaim claim;
};

// Where every copy of the program keeps its queue: "queue.db" in the app data folder.
std::filesystem::path default_db_path();

// The running transfer's own connection to its row, held for the whole transfer. What it
// writes is not flushed to the disk by itself: a power loss may take back the last counts, a
// crash of the program loses nothing, and the row's final status, written durably through
// QueueManager, flushes them with it. Safe to share between the transfer's threads.
class TransferRow {
 public:
  TransferRow(TransferRow&&) noexcept;
  TransferRow& operator=(TransferRow&&) noexcept;
  ~TransferRow();

  std::int64_t id() const;
  // The same updates and question as QueueManager's of the same names, for this row.
  Status mark_progress(std::uint64_t downloaded);
  Status mark_verifying();
  Result<bool> is_cancelled();

 private:
  friend class QueueManager;
  struct Connection;
  explicit TransferRow(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

class QueueManager {
 public:
  // Creates the folder, opens (creating) the database and its download_queue table, closes it.
  static Result<QueueManager> create(std::filesystem::path db_path);

  const std::filesystem::path& db_path() const { return db_path_; }
  // The lock file of the running rows, beside the database.
  std::filesystem::path claims_path() const;

  // Every operation below opens a connection of its own and closes it before it returns;
  // failures are the database's own text. Updates other than cancel_download and
  // mark_destination leave a "Canceled" row alone, so a cancellation wins over them.

  // A new "Queued" row; its id. A destination that is not valid UTF-8 is stored as "".
  Result<std::int64_t> enqueue_download(const std::string& title, const std::string& sha256,
                                        std::string_view download_url, std::uint64_t total_bytes,
                                        const std::filesystem::path& destination) const;
  // The same row, claimed before any other connection can see it: the claim is taken inside
  // the insert's transaction, so no listing ever finds the row unclaimed while it runs.
  Result<ClaimedTask> enqueue_claimed(const std::string& title, const std::string& sha256,
                                      std::string_view download_url, std::uint64_t total_bytes,
                                      const std::filesystem::path& destination) const;
  // The running transfer's connection to the row (the one connection that is not closed
  // before returning).
  Result<TransferRow> open_row(std::int64_t id) const;
  // Marks the row as run by this process until the claim is dropped.
  Result<TaskClaim> claim_task(std::int64_t id) const;
  // "Downloading" with the count, never above the row's total.
  Status mark_progress(std::int64_t id, std::uint64_t downloaded) const;
  Status mark_verifying(std::int64_t id) const;
  Status mark_completed(std::int64_t id) const;
  // "Failed", keeping why for the listing; an empty `error` keeps a reason stored before.
  Status mark_failed(std::int64_t id, std::string_view error = {}) const;
  // True when a "Queued", "Downloading" or "Verifying" row became "Canceled".
  Result<bool> cancel_download(std::int64_t id) const;
  // False for a missing row.
  Result<bool> is_cancelled(std::int64_t id) const;
  // Every row, newest first. A "Queued", "Downloading" or "Verifying" row that no live process
  // claims is given as "Failed" with INTERRUPTED; the row itself is left as it is.
  Result<std::vector<DownloadTask>> list_tasks() const;
  // The same listing as the JSON text of a list of to_json(task), written straight from the
  // rows as they are read: the queue_tasks reply for a queue of any length.
  Status write_tasks_text(TextOut& out) const;
  // The destination of every row, each once, as stored.
  Result<std::vector<std::filesystem::path>> destinations() const;
  // Invalid UTF-8 in the path becomes U+FFFD.
  Status mark_destination(std::int64_t id, const std::filesystem::path& path) const;
  // The newest "Queued" or "Downloading" row for the digest (any case), or the newest
  // "Completed" one whose destination still exists, whichever comes first.
  Result<std::optional<DownloadTask>> find_in_flight_or_completed(std::string_view sha256) const;

  // Extracts a verified .osz into a new folder "{stem}-{digest[0..8]}" of the Songs folder.
  Result<ImportResult> import_verified_beatmap(const std::filesystem::path& source,
                                               const std::filesystem::path& songs,
                                               const std::string& expected_sha256) const;
  // The same into the folder `open_songs` opens once the archive has passed its first checks:
  // whatever its path names meanwhile, the set goes into the folder that was opened.
  using OpenDestination = std::function<Result<files::OpenedFolder>()>;
  Result<ImportResult> import_verified_beatmap(const std::filesystem::path& source,
                                               const OpenDestination& open_songs,
                                               const std::string& expected_sha256) const;

  // An .osz is copied into the folder under `import_name`; an .osk is extracted as a skin.
  Result<ImportResult> import_verified_archive(const std::filesystem::path& source,
                                               const std::filesystem::path& destination,
                                               const std::string& import_name,
                                               const std::string& expected_sha256) const;
  Result<ImportResult> import_verified_archive(const std::filesystem::path& source,
                                               const OpenDestination& open_destination,
                                               const std::string& import_name,
                                               const std::string& expected_sha256) const;
  // The same for a source opened already (`source` names it), so that the archive imported is
  // the one its opener checked.
  Result<ImportResult> import_verified_archive(int source_fd, const std::filesystem::path& source,
                                               const OpenDestination& open_destination,
                                               const std::string& import_name,
                                               const std::string& expected_sha256) const;

 private:
  explicit QueueManager(std::filesystem::path db_path) : db_path_(std::move(db_path)) {}
  std::filesystem::path db_path_;
};

// 64 lower-case hexadecimal digits of the file's SHA-256.
Result<std::string> sha256_file(const std::filesystem::path& path);

// A stem made safe as a folder name: no control, reserved or format characters, at most 80
// characters, no surrounding white space or dots.
std::string safe_folder_stem(std::string_view stem);

}  // namespace quarn::queue
