// A counting semaphore that hands out its permits in the order they were asked for, and whose
// waits a stop token can end; std::counting_semaphore promises neither. Also a sleep that a stop
// token cuts short.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace quarn::runtime {

class FairSemaphore {
 public:
  explicit FairSemaphore(std::size_t permits) : available_(permits) {}
  FairSemaphore(const FairSemaphore&) = delete;
  FairSemaphore& operator=(const FairSemaphore&) = delete;

  // Gives its permit back when it goes.
  class Permit {
   public:
    explicit Permit(FairSemaphore* owner) : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit() {
      if (owner_ != nullptr) owner_->release();
    }

   private:
    FairSemaphore* owner_;
  };

  // Waits for a permit behind every earlier caller still waiting; none when the stop came
  // first, and then the caller's place in the line is given up.
  std::optional<Permit> acquire(std::stop_token stop = {});

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  void release();

  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::size_t available_;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> line_;
};

}  // namespace quarn::runtime
