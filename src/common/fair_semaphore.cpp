/*
 * Hands out permits strictly in arrival order: acquire queues a numbered ticket and sleeps until
 * that ticket heads line_ and a permit is free, and each change wakes all waiters because only the
 * front one may go.
 */
#include "quarn/common/fair_semaphore.hpp"

#include <algorithm>
#include <thread>

namespace quarn::runtime {

std::optional<FairSemaphore::Permit> FairSemaphore::acquire(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  line_.push_back(ticket);
  const bool granted =
      cv_.wait(lock, stop, [&] { return available_ > 0 && line_.front() == ticket; });
  if (!granted) {
    // A stopped waiter can stand anywhere in the line; a ticket left behind would block everyone
    // after it.
    line_.erase(std::find(line_.begin(), line_.end(), ticket));
    lock.unlock();
    // The next in line may be free to go now that this one has left the front.
    cv_.notify_all();
    return std::nullopt;
  }
  line_.pop_front();
  --available_;
  lock.unlock();
  cv_.notify_all();
  return Permit(this);
}

void FairSemaphore::release() {
  {
    std::lock_guard lock(mutex_);
    ++available_;
  }
  cv_.notify_all();
}

std::size_t FairSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t FairSemaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return line_.size();
}

}  // namespace quarn::runtime
