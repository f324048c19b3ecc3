// The user's caps on upload and download rates, and the rate limiters that every transfer in
// the process shares per direction and cap.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "quarn/common/json.hpp"
#include "quarn/common/result.hpp"

namespace quarn::transfer_limits {

inline constexpr std::uint64_t MAX_BYTES_PER_SECOND = 1'000'000'000;

// Absent means unlimited.
struct TransferLimits {
  std::optional<std::uint64_t> upload_bytes_per_second;
  std::optional<std::uint64_t> download_bytes_per_second;

  bool operator==(const TransferLimits&) const = default;
};

// The record unchanged, or the range message when a present cap is outside 1 to 1 GB/s.
Result<TransferLimits> validate(const TransferLimits& limits);

// Both members always, null for unlimited.
ordered_json to_json(const TransferLimits& limits);
// The compact form, as stored.
std::string encode(const TransferLimits& limits);

// An object whose members may be missing or null (undeclared members refused), or an array of
// exactly two elements, upload first.
Result<TransferLimits> read(const json& value);
// Strict parse of the text form (a repeated member is refused).
Result<TransferLimits> parse(std::string_view text);

// Time as the limiter sees it; tests substitute their own.
class LimiterClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~LimiterClock() = default;
  virtual time_point now() = 0;
  // false when the stop was requested before the deadline.
  virtual bool sleep_until(time_point deadline, std::stop_token stop) = 0;
};

// Keeps a minimum gap between consecutive releases, sized by the chunk being released. Each
// caller is booked a release time when it asks, in arrival order: the previous booking plus its
// own gap, on an absolute schedule. So timer overshoot is made up rather than accumulated, and
// concurrent callers sleep towards their own times at once instead of waking one another in
// turn. A caller that asks more than SCHEDULE_SLACK after its due time comes after an idle
// spell: it goes through at once and the idle time is not saved. Since the last idle spell, no
// more than the cap allows has been let through, apart from the chunk that ended it.
class RateLimiter {
 public:
  using time_point = LimiterClock::time_point;

  // Lateness up to this much (a thread that was not scheduled in time) is made up; beyond it
  // the pause counts as idle.
  static constexpr std::chrono::milliseconds SCHEDULE_SLACK{20};

  // The process-wide limiter for (direction, cap), upload being true; the caller holds it for
  // the whole transfer.
  static Result<std::shared_ptr<RateLimiter>> shared(bool upload, std::optional<std::uint64_t> cap);
  // A standalone limiter outside the registry; a null clock is the steady clock.
  static Result<std::shared_ptr<RateLimiter>> create(std::optional<std::uint64_t> cap,
                                                     std::shared_ptr<LimiterClock> clock = nullptr);

  // Waits until a chunk of `length` bytes may move. An unlimited limiter and a zero length
  // return at once, without a lock or a clock reading. false only when `stop` was requested
  // first; the chunk then does not move.
  bool wait_for_chunk(std::uint64_t length, std::stop_token stop = {});

  bool limits() const { return limits_; }
  // Callers booked and not yet released.
  std::size_t pending() const;

 private:
  RateLimiter(std::optional<std::uint64_t> cap, std::shared_ptr<LimiterClock> clock);
  std::chrono::nanoseconds gap_for(std::uint64_t length) const;

  const bool limits_;
  const std::uint64_t bytes_per_second_;
  const std::shared_ptr<LimiterClock> clock_;

  mutable std::mutex mutex_;
  std::uint64_t bookings_ = 0;
  std::size_t pending_ = 0;
  // The release time booked by the latest caller.
  time_point last_booked_;
};

}  // namespace quarn::transfer_limits

namespace quarn::library {

// The saved caps; both absent when none were saved.
Result<transfer_limits::TransferLimits> load_transfer_limits();

// Validates and stores the caps; returns them as stored.
Result<transfer_limits::TransferLimits> save_transfer_limits(
    const transfer_limits::TransferLimits& limits);

}  // namespace quarn::library
