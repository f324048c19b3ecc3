/*
 * Lets callers that ask for the same download share one transfer. The first to register a key
 * becomes its owner, and later callers with an equal key wait on the same outcome cell until the
 * entry leaves the map. The owner attaches its queue row, lists its temporary files and calls
 * finish, which answers the waiters and frees the key. Destroying a guard without a successful
 * finish cleans up instead.
 */
#include "quarn/download/transfers.hpp"

#include <algorithm>
#include <utility>

#include "quarn/common/text.hpp"

namespace quarn::share_download {
namespace {

// The shifts of the running seed make the result depend on order, so equal selections must arrive
// sorted.
void hash_combine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

std::size_t TransferKeyHash::operator()(const TransferKey& key) const {
  std::size_t seed = std::hash<std::string>{}(key.item_key);
  for (const auto& path : key.selection) hash_combine(seed, std::hash<std::string>{}(path));
  // Agrees with path equality: equal paths hash alike whatever their separators.
  hash_combine(seed, std::filesystem::hash_value(key.destination));
  return seed;
}

TransferKey make_transfer_key(std::string_view sha256,
                              const std::optional<std::vector<std::string>>& selection,
                              std::filesystem::path destination) {
  // Lowercasing makes "AB12" and "ab12" one key. No selection and an empty one both become an
  // empty list, hence the same key.
  TransferKey key{text::ascii_lower(sha256), selection.value_or(std::vector<std::string>{}),
                  std::move(destination)};
  // {"b", "a"} and {"a", "b"} must share a transfer. Duplicates stay, so {"a", "a"} differs from
  // {"a"}.
  std::sort(key.selection.begin(), key.selection.end());
  return key;
}

ActiveTransfers& active_transfers() {
  // Never deleted, so a guard destroyed during process exit still finds the mutex and map alive.
  static ActiveTransfers* const CELL = new ActiveTransfers();
  return *CELL;
}

void TempFiles::add(const files::OpenedFolder& folder, const std::filesystem::path& name) {
  if (auto lock = mutex_.lock()) files_.emplace_back(folder, name, files::Fd());
}

void TempFiles::forget(const std::filesystem::path& name) {
  auto lock = mutex_.lock();
  if (!lock) return;
  std::erase_if(files_, [&](files::TempFile& file) {
    if (file.path() != name) return false;
    file.keep();
    return true;
  });
}

bool TempFiles::delete_all() {
  auto lock = mutex_.lock();
  if (!lock) return false;
  bool all = true;
  // remove() stands before && so that one failure does not skip the remaining files.
  for (auto& file : files_) all = file.remove() && all;
  files_.clear();
  return all;
}

TransferOwnerGuard::TransferOwnerGuard(TransferKey key, std::shared_ptr<OutcomeCell> sender)
    : key_(std::move(key)),
      sender_(std::move(sender)),
      temp_files_(std::make_shared<TempFiles>()) {}

// A moved-from optional would stay engaged, so each is emptied explicitly. The source's destructor
// then returns from remove_entry before locking, which matters in register_transfer, where the
// registry mutex is still held.
TransferOwnerGuard::TransferOwnerGuard(TransferOwnerGuard&& other) noexcept
    : key_(std::exchange(other.key_, std::nullopt)),
      sender_(std::move(other.sender_)),
      queue_(std::exchange(other.queue_, std::nullopt)),
      task_id_(std::exchange(other.task_id_, std::nullopt)),
      claim_(std::move(other.claim_)),
      temp_files_(std::move(other.temp_files_)),
      completed_(other.completed_) {}

TransferOwnerGuard::~TransferOwnerGuard() {
  if (!completed_) {
    if (sender_) std::exchange(sender_, nullptr)->set(fail(std::string(OWNER_GONE)));
    if (queue_ && task_id_) {
      // A row already cancelled keeps that status; one whose state cannot be read is marked
      // failed.
      const auto cancelled = queue_->is_cancelled(*task_id_);
      if (!(cancelled && *cancelled)) (void)queue_->mark_failed(*task_id_);
    }
    if (temp_files_) (void)temp_files_->delete_all();
  }
  remove_entry();
  // The claim goes last, with the members: the row's final status is written by then.
}

void TransferOwnerGuard::attach_row(queue::QueueManager queue, std::int64_t task_id,
                                    queue::TaskClaim claim) {
  queue_ = std::move(queue);
  task_id_ = task_id;
  claim_ = std::move(claim);
}

void TransferOwnerGuard::finish(const TransferResult& result) {
  // After a failed result this stays false, so the destructor still settles the row and deletes
  // the files.
  completed_ = result.has_value();
  // Answered before the entry goes: a caller registering in between gets a filled cell, not a
  // second download.
  if (sender_) std::exchange(sender_, nullptr)->set(result);
  remove_entry();
}

void TransferOwnerGuard::remove_entry() {
  if (!key_) return;
  // Emptying the key makes a second call do nothing, so the destructor cannot erase a newer
  // owner's entry after finish.
  const TransferKey key = *std::exchange(key_, std::nullopt);
  auto& registry = active_transfers();
  std::lock_guard lock(registry.mutex);
  registry.map.erase(key);
}

TransferResult TransferWaiter::wait(std::chrono::milliseconds timeout) const {
  if (auto value = receiver_->wait_for(timeout)) return *value;
  return fail(std::string(WAIT_TIMED_OUT));
}

std::optional<TransferResult> TransferWaiter::poll(std::chrono::milliseconds slice) const {
  return receiver_->wait_for(slice);
}

Registration register_transfer(const TransferKey& key) {
  auto& registry = active_transfers();
  // Lookup and insertion share one lock, or two callers could both become owner.
  std::lock_guard lock(registry.mutex);
  if (const auto found = registry.map.find(key); found != registry.map.end())
    return TransferWaiter(found->second);
  auto cell = std::make_shared<OutcomeCell>();
  registry.map.emplace(key, cell);
  return TransferOwnerGuard(key, std::move(cell));
}

}  // namespace quarn::share_download
