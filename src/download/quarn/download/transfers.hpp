// The process-wide table of the downloads in progress. Identical downloads (the same archive,
// the same chosen difficulties, the same final file) run once: the first caller owns the
// transfer, later ones wait for a copy of its outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "quarn/common/files.hpp"
#include "quarn/common/poison_mutex.hpp"
#include "quarn/common/result.hpp"
#include "quarn/common/runtime.hpp"
#include "quarn/download/queue.hpp"

namespace quarn::share_download {

// A verified archive at its final path: published by the call, by the transfer it joined, or
// found valid there already.
struct VerifiedArchive {
  std::string path;
  // Deleting a temporary file failed after publishing.
  bool cleanup_warning = false;
  // SHA-256 of the file at `path` as verified, lower case: the grant's digest, or the
  // digest of the cut archive when only some difficulties were wanted.
  std::string sha256{};
  // The valid copy was at `path` before the call: nothing was written.
  bool already_in_folder = false;
  // The download queue row of the transfer that wrote it, when there was one.
  std::optional<std::int64_t> task_id{};
  bool operator==(const VerifiedArchive&) const = default;
};

// Nothing was downloaded: the beatmap is in the local library already. Only the imports into
// an installation skip such an item; a folder gets every item it lacks.
struct AlreadyInLibrary {
  std::string title;
  bool operator==(const AlreadyInLibrary&) const = default;
};

using DownloadOutcome = std::variant<VerifiedArchive, AlreadyInLibrary>;
using TransferResult = Result<DownloadOutcome>;

inline constexpr std::string_view OWNER_GONE =
    "Transfer owner was cancelled or exited unexpectedly";
inline constexpr std::string_view WAIT_TIMED_OUT = "Timed out waiting for concurrent transfer";
inline constexpr auto OWNER_WAIT = std::chrono::seconds(310);

// What a transfer produces. Destinations compare part by part, letter case included.
struct TransferKey {
  std::string item_key;                // the digest in ASCII lower case
  std::vector<std::string> selection;  // chosen entry paths, sorted bytewise
  std::filesystem::path destination;   // the final file

  bool operator==(const TransferKey&) const = default;
};

struct TransferKeyHash {
  std::size_t operator()(const TransferKey& key) const;
};

// The key of a download of `sha256` published at `destination`; an empty selection is the
// same as none.
TransferKey make_transfer_key(std::string_view sha256,
                              const std::optional<std::vector<std::string>>& selection,
                              std::filesystem::path destination);

using OutcomeCell = runtime::OneShot<TransferResult>;

class ActiveTransfers {
 public:
  // Held only to look up, insert or remove one entry.
  std::mutex mutex;
  std::unordered_map<TransferKey, std::shared_ptr<OutcomeCell>, TransferKeyHash> map;
};

// The registry, made on first use and never destroyed.
ActiveTransfers& active_transfers();

// The temporary files of one transfer, deleted when it does not finish. Each is removed by its
// name in the open folder it was made in, so a link put in that folder's place meanwhile leads
// the removal nowhere else.
class TempFiles {
 public:
  void add(const files::OpenedFolder& folder, const std::filesystem::path& name);
  // Drops a name from the list (the published file).
  void forget(const std::filesystem::path& name);
  // Deletes every listed file; false when one of them could not be deleted.
  bool delete_all();

 private:
  PoisonMutex mutex_;
  std::vector<files::TempFile> files_;
};

// The owner's side. However the owner's work ends, releasing the guard tells the waiters,
// fails the queue row unless it was cancelled, deletes the temporary files and removes the
// registry entry; finish() tells the waiters the real outcome first.
class TransferOwnerGuard {
 public:
  TransferOwnerGuard(TransferKey key, std::shared_ptr<OutcomeCell> sender);
  TransferOwnerGuard(TransferOwnerGuard&& other) noexcept;
  TransferOwnerGuard& operator=(TransferOwnerGuard&&) = delete;
  TransferOwnerGuard(const TransferOwnerGuard&) = delete;
  ~TransferOwnerGuard();

  // The row the transfer writes, and the claim that marks it as run by this process.
  void attach_row(queue::QueueManager queue, std::int64_t task_id, queue::TaskClaim claim);
  const std::shared_ptr<TempFiles>& temp_files() const { return temp_files_; }

  // Sends the result to the waiters and removes the entry; called after the final status
  // update.
  void finish(const TransferResult& result);

 private:
  void remove_entry();

  std::optional<TransferKey> key_;
  std::shared_ptr<OutcomeCell> sender_;
  std::optional<queue::QueueManager> queue_;
  std::optional<std::int64_t> task_id_;
  queue::TaskClaim claim_;
  std::shared_ptr<TempFiles> temp_files_;
  bool completed_ = false;
};

// A later caller's side: a copy of the owner's outcome.
class TransferWaiter {
 public:
  explicit TransferWaiter(std::shared_ptr<OutcomeCell> receiver) : receiver_(std::move(receiver)) {}
  // The owner's result, or WAIT_TIMED_OUT when it has not come within `timeout`; the owner
  // goes on either way.
  TransferResult wait(std::chrono::milliseconds timeout = OWNER_WAIT) const;
  // The owner's result when it comes within `slice`, else nothing.
  std::optional<TransferResult> poll(std::chrono::milliseconds slice) const;

 private:
  std::shared_ptr<OutcomeCell> receiver_;
};

using Registration = std::variant<TransferOwnerGuard, TransferWaiter>;

// Owner when no transfer with this key is running, else waiter.
Registration register_transfer(const TransferKey& key);

}  // namespace quarn::share_download
