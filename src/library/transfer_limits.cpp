/*
 * Checks, encodes and stores optional upload and download caps, and paces transfers to such a cap.
 * RateLimiter keeps one schedule: each chunk books the time at which it may pass, then its caller
 * sleeps until then without holding the lock. Transfers with the same direction and cap get the
 * same limiter from shared, so together they stay within one cap. Loading and saving go through
 * the settings table and do not touch limiters already handed out.
 */
#include "quarn/library/transfer_limits.hpp"

#include <cmath>
#include <map>
#include <mutex>
#include <utility>

#include "quarn/common/poison_mutex.hpp"
#include "quarn/common/runtime.hpp"
#include "quarn/library/database.hpp"

namespace quarn::transfer_limits {
namespace {

constexpr std::string_view RANGE_MESSAGE =
    "Transfer limits must be between 1 byte/s and 1 GB/s, or unlimited";
constexpr std::string_view LIMITER_RANGE_MESSAGE = "Transfer limit is outside the supported range";

// No cap means unlimited. Zero is refused, which also keeps gap_for from dividing by zero.
bool in_range(const std::optional<std::uint64_t>& cap) {
  return !cap || (*cap >= 1 && *cap <= MAX_BYTES_PER_SECOND);
}

Result<std::optional<std::uint64_t>> read_cap(const json& value) {
  if (value.is_null()) return std::optional<std::uint64_t>();
  QUARN_TRY(const auto cap, json_read::as_u64(value));
  return std::optional<std::uint64_t>(cap);
}

class SteadyClock final : public LimiterClock {
 public:
  // A steady clock never jumps when the wall time is set, so a clock change cannot stretch or skip
  // a wait.
  time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleep_until(time_point deadline, std::stop_token stop) override {
    return runtime::sleep_until(deadline, stop);
  }
};

using Key = std::pair<bool, std::optional<std::uint64_t>>;

struct Registry {
  PoisonMutex mutex;
  // The map itself holds one reference to each limiter, so a use count of 1 means that no transfer
  // holds it.
  std::map<Key, std::shared_ptr<RateLimiter>> limiters;
};

Registry& limiters_registry() {
  static Registry LIMITERS;
  return LIMITERS;
}

}  // namespace

Result<TransferLimits> validate(const TransferLimits& limits) {
  if (!in_range(limits.upload_bytes_per_second) || !in_range(limits.download_bytes_per_second)) {
    return fail(std::string(RANGE_MESSAGE));
  }
  return limits;
}

ordered_json to_json(const TransferLimits& limits) {
  ordered_json out = ordered_json::object();
  out["upload_bytes_per_second"] = limits.upload_bytes_per_second
                                       ? ordered_json(*limits.upload_bytes_per_second)
                                       : ordered_json(nullptr);
  out["download_bytes_per_second"] = limits.download_bytes_per_second
                                         ? ordered_json(*limits.download_bytes_per_second)
                                         : ordered_json(nullptr);
  return out;
}

std::string encode(const TransferLimits& limits) {
  return to_json_text(to_json(limits));
}

Result<TransferLimits> read(const json& value) {
  TransferLimits limits;
  // The array form is positional, upload first and download second. In either form only types are
  // checked here; the range is left to validate.
  if (value.is_array()) {
    if (value.size() != 2) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected 2 elements");
    }
    QUARN_TRY(limits.upload_bytes_per_second, read_cap(value[0]));
    QUARN_TRY(limits.download_bytes_per_second, read_cap(value[1]));
    return limits;
  }
  QUARN_TRY(auto r, json_read::ObjectReader::open(value, json_read::Unknown::refuse));
  QUARN_TRY(limits.upload_bytes_per_second, r.optional_u64("upload_bytes_per_second"));
  QUARN_TRY(limits.download_bytes_per_second, r.optional_u64("download_bytes_per_second"));
  QUARN_TRY_STATUS(r.finish());
  return limits;
}

Result<TransferLimits> parse(std::string_view text) {
  QUARN_TRY(const auto value, json_read::parse_strict(text));
  return read(value);
}

// last_booked_ reads clock_, so clock_ has to be declared before it in the class. The first chunk
// is timed from creation: 500 bytes at 1000 bytes/s are due half a second later.
RateLimiter::RateLimiter(std::optional<std::uint64_t> cap, std::shared_ptr<LimiterClock> clock)
    : limits_(cap.has_value()),
      bytes_per_second_(cap.value_or(0)),
      clock_(clock ? std::move(clock) : std::make_shared<SteadyClock>()),
      last_booked_(clock_->now()) {}

Result<std::shared_ptr<RateLimiter>> RateLimiter::create(std::optional<std::uint64_t> cap,
                                                         std::shared_ptr<LimiterClock> clock) {
  if (!in_range(cap)) return fail(std::string(LIMITER_RANGE_MESSAGE));
  return std::shared_ptr<RateLimiter>(new RateLimiter(cap, std::move(clock)));
}

Result<std::shared_ptr<RateLimiter>> RateLimiter::shared(bool upload,
                                                         std::optional<std::uint64_t> cap) {
  auto& registry = limiters_registry();
  // Held until return, so two transfers asking for the same key at once cannot each create a
  // limiter and get twice the rate.
  auto guard = registry.mutex.lock();
  if (!guard) return fail("Transfer limiter state is unavailable");
  // A limiter that no transfer holds any more is dropped, so a later transfer starts afresh.
  std::erase_if(registry.limiters, [](const auto& entry) { return entry.second.use_count() == 1; });
  // The direction is part of the key, so an upload and a download with equal caps do not slow each
  // other.
  const Key key{upload, cap};
  if (auto found = registry.limiters.find(key); found != registry.limiters.end()) {
    return found->second;
  }
  QUARN_TRY(auto limiter, create(cap));
  registry.limiters.emplace(key, limiter);
  return limiter;
}

std::chrono::nanoseconds RateLimiter::gap_for(std::uint64_t length) const {
  // For example 65,536 bytes at 1,048,576 bytes/s take 0.0625 s, that is 62,500,000 ns. Only
  // limiters with a cap get here, so the divisor is at least 1.
  const double seconds = static_cast<double>(length) / static_cast<double>(bytes_per_second_);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::nearbyint(seconds * 1e9)));
}

std::size_t RateLimiter::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

bool RateLimiter::wait_for_chunk(std::uint64_t length, std::stop_token stop) {
  if (!limits_ || length == 0) return true;

  std::unique_lock lock(mutex_);
  // The number tells this call later whether anyone has booked after it: bookings_ then no longer
  // equals it.
  const std::uint64_t booking = ++bookings_;
  ++pending_;
  const time_point now = clock_->now();
  const time_point previous = last_booked_;
  time_point due = previous + gap_for(length);
  // A small lag is kept so that later chunks can make up for it, but a long idle time is not saved
  // up. Without this, ten idle seconds at 1000 bytes/s would let ten 1000-byte chunks through at
  // once.
  if (now - due > SCHEDULE_SLACK) due = now;
  last_booked_ = due;
  // Unlocked for the sleep, so other transfers can book their slots behind this one meanwhile.
  lock.unlock();

  // A chunk already due passes without a look at the stop token; a false result means the wait was
  // cut short.
  const bool released = due <= now || clock_->sleep_until(due, stop);

  lock.lock();
  --pending_;
  // An unused last slot is given back; one with bookings behind it stays, as they are already
  // timed from it.
  if (!released && bookings_ == booking) last_booked_ = previous;
  return released;
}

}  // namespace quarn::transfer_limits

namespace quarn::library {

using transfer_limits::TransferLimits;

Result<TransferLimits> load_transfer_limits() {
  QUARN_TRY(auto db, connection());
  QUARN_TRY(const auto stored, read_setting(db, "transfer_limits"));
  if (!stored) return TransferLimits{};
  const auto limits = transfer_limits::parse(*stored);
  // The parser's own message is replaced by this one, while a stored value that parses but is out
  // of range keeps the message of validate.
  if (!limits) return fail("Saved transfer settings are invalid");
  return transfer_limits::validate(*limits);
}

Result<TransferLimits> save_transfer_limits(const TransferLimits& limits) {
  // Checked before the database is opened, so limits out of range never replace the stored ones.
  QUARN_TRY_STATUS(transfer_limits::validate(limits));
  const std::string text = transfer_limits::encode(limits);
  QUARN_TRY(auto db, connection());
  QUARN_TRY_STATUS(store_setting(db, "transfer_limits", text));
  return limits;
}

}  // namespace quarn::library
