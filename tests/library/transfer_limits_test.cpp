/*
 * Checks the saved transfer limits and the limiter that spaces chunks according to them. The
 * storage tests put rows into app_settings of a fresh library, or save through the API, and
 * compare what is read back. Most limiter tests replace the clock with FakeClock: wait_for_chunk
 * books a release time, the clock records the deadline it is asked to sleep until, and the test
 * compares those deadlines with the arithmetic of the cap. Where callers run in threads on a
 * manual clock, each starts only after the sleep before it was recorded, which fixes the booking
 * order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fresh_library.hpp"
#include "quarn/library/database.hpp"
#include "quarn/library/transfer_limits.hpp"

namespace quarn::transfer_limits {
namespace {

using namespace std::chrono_literals;
using test::column_of;
using test::FreshLibrary;
using time_point = LimiterClock::time_point;

// Loading and saving both report this text; the limiter itself words the same refusal differently.
constexpr const char* RANGE = "Transfer limits must be between 1 byte/s and 1 GB/s, or unlimited";
constexpr const char* INVALID = "Saved transfer settings are invalid";

// Takes an SQL expression, so callers bring their own quotes and can store a blob as well. It goes
// around save_transfer_limits, which would refuse the out-of-range rows.
void store_raw(const std::string& value_sql) {
  auto db = library::connection().value();
  ASSERT_TRUE(
      db.exec("INSERT OR REPLACE INTO app_settings VALUES ('transfer_limits', " + value_sql + ")"));
}

TEST(TransferLimits, NothingSavedMeansUnlimited) {
  FreshLibrary lib;
  const auto limits = library::load_transfer_limits().value();
  EXPECT_EQ(encode(limits), R"({"upload_bytes_per_second":null,"download_bytes_per_second":null})");
}

TEST(TransferLimits, StoredValuesAreReadStrictly) {
  struct Case {
    std::string value_sql;
    // Empty when loading must fail; only then is the error text compared.
    std::optional<TransferLimits> want;
    const char* error;
  };
  // A missing key and null both mean unlimited, and an array must hold exactly two values, upload
  // first. Unknown or repeated keys and values that are not whole, non-negative numbers are
  // INVALID, while 0 and 1000000001 parse and then fail the RANGE check. A blob is refused for its
  // column type.
  const Case cases[] = {
      {"'{}'", TransferLimits{}, nullptr},
      {R"('{"upload_bytes_per_second":5,"download_bytes_per_second":null}')",
       TransferLimits{5, std::nullopt}, nullptr},
      {R"('{"download_bytes_per_second":1000000000}')", TransferLimits{std::nullopt, 1000000000},
       nullptr},
      {"'[1,null]'", TransferLimits{1, std::nullopt}, nullptr},
      {"'[1]'", std::nullopt, INVALID},
      {"'[1,2,3]'", std::nullopt, INVALID},
      {R"('{"upload_bytes_per_second":5,"burst":1}')", std::nullopt, INVALID},
      {R"('{"uploadBytesPerSecond":5}')", std::nullopt, INVALID},
      {R"('{"upload_bytes_per_second":1,"upload_bytes_per_second":2}')", std::nullopt, INVALID},
      {R"('{"upload_bytes_per_second":-1}')", std::nullopt, INVALID},
      {R"('{"upload_bytes_per_second":1.5}')", std::nullopt, INVALID},
      {R"('{"upload_bytes_per_second":"5"}')", std::nullopt, INVALID},
      {"'unlimited'", std::nullopt, INVALID},
      {R"('{"download_bytes_per_second":0}')", std::nullopt, RANGE},
      {R"('{"upload_bytes_per_second":1000000001}')", std::nullopt, RANGE},
      {"x'7b7d'", std::nullopt, "Invalid column type Blob at index: 0, name: value"},
  };
  for (const auto& c : cases) {
    FreshLibrary lib;
    store_raw(c.value_sql);
    auto loaded = library::load_transfer_limits();
    if (c.want) {
      ASSERT_TRUE(loaded) << c.value_sql << ": " << loaded.error();
      EXPECT_EQ(*loaded, *c.want) << c.value_sql;
    } else {
      ASSERT_FALSE(loaded) << c.value_sql;
      EXPECT_EQ(loaded.error(), c.error) << c.value_sql;
    }
  }
}

TEST(TransferLimits, SaveChecksTheRangeBeforeWriting) {
  FreshLibrary lib;
  // Reads the column directly instead of loading it, so the exact text is compared and a missing
  // row shows up as an empty list.
  auto stored = [] {
    auto db = library::connection().value();
    return column_of(db, "SELECT value FROM app_settings WHERE key='transfer_limits'");
  };
  // The second value has a valid upload limit, so its refusal shows that the download limit is
  // checked too.
  for (const auto& bad : {TransferLimits{0, std::nullopt}, TransferLimits{1, 1000000001}}) {
    auto saved = library::save_transfer_limits(bad);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), RANGE);
    EXPECT_TRUE(stored().empty());
  }
  // Both ends of the range are accepted.
  EXPECT_EQ(library::save_transfer_limits({1, 1000000000}).value(),
            (TransferLimits{1, 1000000000}));
  EXPECT_EQ(stored(),
            std::vector<std::string>{
                R"({"upload_bytes_per_second":1,"download_bytes_per_second":1000000000})"});
  // A save replaces the whole setting: the upload limit of 1 becomes null instead of being kept.
  ASSERT_TRUE(library::save_transfer_limits({std::nullopt, 300}));
  EXPECT_EQ(stored(), std::vector<std::string>{
                          R"({"upload_bytes_per_second":null,"download_bytes_per_second":300})"});
  EXPECT_EQ(library::load_transfer_limits().value(), (TransferLimits{std::nullopt, 300}));
}

TEST(RateLimiterRegistry, OneLimiterPerDirectionAndCapWhileHeld) {
  // The registry returns the same object for an equal direction and cap, so the checks below
  // compare pointers.
  auto download = RateLimiter::shared(false, 1000).value();
  EXPECT_EQ(RateLimiter::shared(false, 1000).value(), download);
  EXPECT_NE(RateLimiter::shared(true, 1000).value(), download);
  EXPECT_NE(RateLimiter::shared(false, 2000).value(), download);
  auto unlimited = RateLimiter::shared(false, std::nullopt).value();
  EXPECT_EQ(RateLimiter::shared(false, std::nullopt).value(), unlimited);
  EXPECT_FALSE(unlimited->limits());

  std::weak_ptr<RateLimiter> dropped = download;
  download.reset();
  // Still referenced by the registry until the next lookup prunes it.
  EXPECT_FALSE(dropped.expired());
  // A lookup for any key prunes, here one for the other direction. After the reset the registry
  // held the last reference, so the limiter is destroyed.
  auto other = RateLimiter::shared(true, 5).value();
  EXPECT_TRUE(dropped.expired());
  // A limiter that a transfer still holds survives the prune.
  EXPECT_EQ(RateLimiter::shared(false, std::nullopt).value(), unlimited);

  for (const auto cap : {std::uint64_t{0}, std::uint64_t{1000000001}}) {
    EXPECT_EQ(RateLimiter::shared(true, cap).error(),
              "Transfer limit is outside the supported range");
    EXPECT_EQ(RateLimiter::create(cap).error(), "Transfer limit is outside the supported range");
  }
}

// A clock whose sleeps end at once, moving time to the deadline (automatic), or only once the
// test has moved time past the deadline (manual); every deadline is recorded.
class FakeClock final : public LimiterClock {
 public:
  enum class Mode { automatic, manual };
  explicit FakeClock(Mode mode = Mode::automatic, std::chrono::nanoseconds overshoot = 0ns)
      : mode_(mode), overshoot_(overshoot) {}

  time_point now() override {
    std::lock_guard lock(mutex_);
    // Counted so that tests can prove that a call left the clock alone.
    ++now_calls_;
    return now_;
  }
  bool sleep_until(time_point deadline, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    // Recorded under the lock before any waiting, so a test that sees n deadlines knows that n
    // callers have been booked.
    deadlines_.push_back(deadline);
    if (mode_ == Mode::automatic) {
      // The maximum keeps time from running backwards. With an overshoot of 1 ms, a deadline of
      // 100 ms leaves the clock at 101 ms.
      now_ = std::max(now_, deadline + overshoot_);
      return true;
    }
    // Returns the condition's value: true once the deadline has passed and is not held, false if a
    // stop ends the wait before that.
    return changed_.wait(lock, stop, [&] { return now_ >= deadline && !held_.contains(deadline); });
  }

  void advance(std::chrono::nanoseconds by) {
    {
      std::lock_guard lock(mutex_);
      now_ += by;
    }
    changed_.notify_all();
  }
  // Keeps the sleeper with this deadline (ms from the start) asleep until released.
  void hold(std::int64_t ms) {
    // Has to be called before time reaches the deadline, or the sleeper may already have gone.
    std::lock_guard lock(mutex_);
    held_.insert(START + std::chrono::milliseconds(ms));
  }
  void release(std::int64_t ms) {
    {
      std::lock_guard lock(mutex_);
      held_.erase(START + std::chrono::milliseconds(ms));
    }
    changed_.notify_all();
  }
  // Deadlines relative to the start, in milliseconds, in the order the sleeps began.
  std::vector<std::int64_t> deadlines_ms() {
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> out;
    for (const auto d : deadlines_) {
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d - START).count());
    }
    return out;
  }
  // Counts every sleep begun since the clock was made, including those that have ended.
  void wait_for_sleeps(std::size_t n) {
    while (deadlines_ms().size() < n) std::this_thread::yield();
  }
  int now_calls() {
    std::lock_guard lock(mutex_);
    return now_calls_;
  }

  static constexpr time_point START = time_point{} + 1h;

 private:
  std::mutex mutex_;
  // The plain std::condition_variable has no wait that takes a stop token.
  std::condition_variable_any changed_;
  Mode mode_;
  std::chrono::nanoseconds overshoot_;
  time_point now_ = START;
  std::vector<time_point> deadlines_;
  std::set<time_point> held_;
  int now_calls_ = 0;
};

TEST(RateLimiter, GapsAreSizedByTheReleasedChunkAndIdleTimeIsNotSaved) {
  auto clock = std::make_shared<FakeClock>();
  auto limiter = RateLimiter::create(1000, clock).value();
  // The first chunk is measured from the limiter's creation.
  ASSERT_TRUE(limiter->wait_for_chunk(500));
  ASSERT_TRUE(limiter->wait_for_chunk(1000));
  // At 1000 bytes/s a byte takes 1 ms: 500 bytes are due at 500, and the next 1000 at 500 + 1000 =
  // 1500.
  EXPECT_EQ(clock->deadlines_ms(), (std::vector<std::int64_t>{500, 1500}));

  // A zero-length chunk neither waits nor reads the clock.
  const int calls = clock->now_calls();
  ASSERT_TRUE(limiter->wait_for_chunk(0));
  EXPECT_EQ(clock->now_calls(), calls);

  // After 2 s idle one chunk goes through at once; the next waits its full gap from it.
  clock->advance(2s);
  // The clock stands at 1500 + 2000 = 3500, past the due time of 2000, so no sleep is recorded.
  ASSERT_TRUE(limiter->wait_for_chunk(500));
  EXPECT_EQ(clock->deadlines_ms().size(), 2u);
  ASSERT_TRUE(limiter->wait_for_chunk(500));
  EXPECT_EQ(clock->deadlines_ms().back(), 3500 + 500);
}

TEST(RateLimiter, TimerOvershootDoesNotAccumulate) {
  // Every sleep wakes 1 ms late; the releases stay on the 100 ms grid of the cap.
  auto clock = std::make_shared<FakeClock>(FakeClock::Mode::automatic, 1ms);
  auto limiter = RateLimiter::create(1000, clock).value();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(limiter->wait_for_chunk(100));
  // Each deadline follows from the one before it, not from the late wake-up; measured from the
  // clock, the second would be 201.
  EXPECT_EQ(clock->deadlines_ms(), (std::vector<std::int64_t>{100, 200, 300, 400, 500}));
}

TEST(RateLimiter, UnlimitedLimiterNeverTouchesTheClock) {
  // Nothing advances this clock, so a sleep would hang the test instead of passing unnoticed.
  auto clock = std::make_shared<FakeClock>(FakeClock::Mode::manual);
  auto limiter = RateLimiter::create(std::nullopt, clock).value();
  const int calls = clock->now_calls();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(limiter->wait_for_chunk(1 << 20));
  EXPECT_EQ(clock->now_calls(), calls);
  EXPECT_TRUE(clock->deadlines_ms().empty());
}

TEST(RateLimiter, ConcurrentCallersAreBookedInArrivalOrder) {
  auto clock = std::make_shared<FakeClock>(FakeClock::Mode::manual);
  auto limiter = RateLimiter::create(100, clock).value();
  std::vector<std::jthread> callers;
  // Caller i moves (i + 1) * 100 bytes, so the spacing of the bookings shows their order.
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value, as the loop changes it while the thread runs.
    callers.emplace_back([&, i] { EXPECT_TRUE(limiter->wait_for_chunk((i + 1) * 100)); });
    clock->wait_for_sleeps(static_cast<std::size_t>(i) + 1);
  }
  // At 100 bytes/s the gaps are 1, 2, 3 and 4 s, which add up to these times. Were the first two
  // callers swapped, the list would start with 2000.
  EXPECT_EQ(clock->deadlines_ms(), (std::vector<std::int64_t>{1000, 3000, 6000, 10000}));
  EXPECT_EQ(limiter->pending(), 4u);
  // Must come before the clear, which joins the threads: they don't use their jthread's stop
  // token, so they would sleep on and the join would never return.
  clock->advance(10s);
  callers.clear();
  EXPECT_EQ(limiter->pending(), 0u);
}

TEST(RateLimiter, ALateCallerDoesNotHoldUpThoseBookedBehindIt) {
  auto clock = std::make_shared<FakeClock>(FakeClock::Mode::manual);
  auto limiter = RateLimiter::create(100, clock).value();
  // Set before the first caller starts, so it can't wake when time passes its deadline.
  clock->hold(1000);
  std::jthread first([&] { EXPECT_TRUE(limiter->wait_for_chunk(100)); });
  clock->wait_for_sleeps(1);
  std::jthread second([&] { EXPECT_TRUE(limiter->wait_for_chunk(100)); });
  clock->wait_for_sleeps(2);
  clock->advance(2s);
  // Returns although the first caller, booked earlier, is still asleep.
  second.join();
  EXPECT_EQ(limiter->pending(), 1u);
  clock->release(1000);
  first.join();
  EXPECT_EQ(clock->deadlines_ms(), (std::vector<std::int64_t>{1000, 2000}));
}

TEST(RateLimiter, StoppedCallersLeaveTheQueueAndAnUnusedLastSlotIsGivenBack) {
  auto clock = std::make_shared<FakeClock>(FakeClock::Mode::manual);
  auto limiter = RateLimiter::create(100, clock).value();
  std::stop_source stop_middle;
  std::stop_source stop_last;
  std::jthread first([&] { EXPECT_TRUE(limiter->wait_for_chunk(100)); });
  clock->wait_for_sleeps(1);
  std::jthread middle([&] { EXPECT_FALSE(limiter->wait_for_chunk(100, stop_middle.get_token())); });
  clock->wait_for_sleeps(2);
  std::jthread last([&] { EXPECT_FALSE(limiter->wait_for_chunk(100, stop_last.get_token())); });
  clock->wait_for_sleeps(3);

  // The order of the two stops matters. The middle caller leaves while the last is still booked
  // behind it, so its slot stays taken; the last one then leaves from the end of the queue. Each
  // join makes sure that the caller is done before the next step.
  stop_middle.request_stop();
  middle.join();
  stop_last.request_stop();
  last.join();
  EXPECT_EQ(limiter->pending(), 1u);

  // The last booking (3000) was given back; the middle one stays, as a later caller was booked
  // behind it.
  std::jthread next([&] { EXPECT_TRUE(limiter->wait_for_chunk(100)); });
  clock->wait_for_sleeps(4);
  // The new caller gets 2000 + 1000 = 3000. It would be 4000 if no slot had been given back, and
  // 2000 if the middle one had been too.
  EXPECT_EQ(clock->deadlines_ms(), (std::vector<std::int64_t>{1000, 2000, 3000, 3000}));
  clock->advance(3s);
  first.join();
  next.join();
  EXPECT_EQ(limiter->pending(), 0u);
}

}  // namespace
}  // namespace quarn::transfer_limits

namespace quarn::transfer_limits {
namespace {

TEST(RateLimiter, AStopEndsARealSleep) {
  // At 1 byte/s this chunk would wait over a quarter of an hour.
  auto limiter = RateLimiter::create(1).value();
  std::stop_source stop;
  // Waits for the booking first, so that the stop meets a caller already in the queue and not one
  // that has yet to arrive.
  std::jthread stopper([&] {
    while (limiter->pending() == 0) std::this_thread::yield();
    stop.request_stop();
  });
  EXPECT_FALSE(limiter->wait_for_chunk(1000, stop.get_token()));
  EXPECT_EQ(limiter->pending(), 0u);
}

}  // namespace
}  // namespace quarn::transfer_limits
