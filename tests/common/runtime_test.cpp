/*
 * Exercises the threading helpers: stoppable sleeps, the serial executor, the growing task pool,
 * failure recovery, parallel_for and the byte pipe. Most checks set up a situation that would
 * hang, overlap or lose work if a guarantee broke, then read the result through atomics, one-shots
 * or a joined thread. Long limits such as 30 or 60 seconds are bounds for a broken run, while the
 * short sleeps give another thread time to reach the state under test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quarn/common/runtime.hpp"

namespace quarn::runtime {
namespace {

using namespace std::chrono_literals;

// True means the time was slept out, false that a stop ended it. A token already stopped gives
// false without starting the ten seconds.
TEST(Sleep, EndsEarlyOnAStop) {
  std::stop_source stop;
  EXPECT_TRUE(sleep_for(1ms, stop.get_token()));
  stop.request_stop();
  EXPECT_FALSE(sleep_for(10s, stop.get_token()));
}

// A stop that arrives while the sleeper waits wakes it; the rate limiter and the upload retries
// rely on this to give up a long pause at once.
TEST(Sleep, AStopDuringTheSleepWakesTheSleeper) {
  for (const bool until : {false, true}) {
    SCOPED_TRACE(until ? "sleep_until" : "sleep_for");
    std::stop_source stop;
    // Declared after the stop source, so the thread is joined before the source it uses goes away.
    std::jthread stopper([&] {
      std::this_thread::sleep_for(20ms);
      stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    const bool slept =
        until ? sleep_until(started + 60s, stop.get_token()) : sleep_for(60s, stop.get_token());
    EXPECT_FALSE(slept);
    // Half of the requested minute: far above any scheduling delay after the 20 ms stop, yet
    // clearly short of a full sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  }
}

TEST(Sleep, APassedDeadlineReturnsAtOnceAndAStopFreeTokenSleepsItOut) {
  const auto started = std::chrono::steady_clock::now();
  // A deadline in the past still counts as slept out, hence true. The default token on the next
  // line has no stop state, so the sleep must cope with a token that can never fire.
  EXPECT_TRUE(sleep_until(started - 1s, std::stop_source().get_token()));
  EXPECT_TRUE(sleep_for(5ms, std::stop_token()));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5ms);
}

TEST(SerialExecutor, RunsOneAtATimeInOrder) {
  // The vector has no lock; it relies on the executor running one task at a time.
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> overlap{0};
  {
    // Leaving this scope destroys the executor, which finishes the queued tasks first. The checks
    // below depend on that: they read all 50 entries without further waiting.
    SerialExecutor serial;
    for (int i = 0; i < 50; ++i) {
      serial.post([&, i] {
        // fetch_add returns the earlier value, so anything but 0 means another task is still
        // inside.
        if (running.fetch_add(1) != 0) overlap.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        order.push_back(i);
        running.fetch_sub(1);
      });
    }
  }
  EXPECT_EQ(overlap.load(), 0);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(TaskPool, GrowsSoBlockedTasksDoNotStarveOthers) {
  TaskPool pool(1);
  OneShot<bool> release;
  OneShot<bool> second_ran;
  pool.spawn([&] { release.wait(); });
  pool.spawn([&] { second_ran.set(true); });
  // The first task holds the pool's one starting worker until release is set below, so this wait
  // can end only if the pool adds a thread.
  EXPECT_TRUE(second_ran.wait());
  release.set(true);
}

// If one idle worker were counted for both spawns, the second task would queue behind the first.
// The first would give up after five seconds with arrived at 1, the second would then find 2, and
// met would end at 1.
TEST(TaskPool, QuickSpawnsOntoOneIdleWorkerStillRunTogether) {
  TaskPool pool(4);
  OneShot<bool> warmed;
  pool.spawn([&] { warmed.set(true); });
  warmed.wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the worker go idle
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> met{0};
  auto meet = [&] {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    // Each task waits for the other: run one after the other, they never meet.
    if (cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived == 2; })) met.fetch_add(1);
  };
  pool.spawn(meet);
  pool.spawn(meet);
  {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(6), [&] { return arrived == 2; });
  }
  // Both tasks may have arrived without having counted themselves in met yet; this gives them time
  // to wake and do so.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(met.load(), 2);
}

// A task that throws ends alone: the worker (or the serial thread) and the process go on, later
// tasks run, and whoever waits on the task hears why through `recover`.
TEST(TaskFailure, AThrowingTaskEndsAloneAndItsRecoveryHearsWhy) {
  struct Case {
    const char* name;
    Task task;
    bool with_recover;
    std::string heard;  // what recover is told
  };
  const Case cases[] = {
      {"a standard exception", [] { throw std::runtime_error("disk on fire"); }, true,
       "disk on fire"},
      {"anything else", [] { throw 42; }, true, "unknown error"},
      {"no recovery", [] { throw std::runtime_error("nobody listens"); }, false, ""},
      {"a recovery that throws too", [] { throw std::runtime_error("first"); }, true, "first"},
  };
  for (const bool serial_thread : {false, true}) {
    // One pool and one serial executor serve all the cases of a round, so later cases run on an
    // executor that has already seen failures.
    TaskPool pool(1);
    SerialExecutor serial;
    const auto run = [&](Task task, Recover recover) {
      if (serial_thread) {
        serial.post(std::move(task), std::move(recover));
      } else {
        pool.spawn(std::move(task), std::move(recover));
      }
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(serial_thread ? "serial: " : "pool: ") + c.name);
      // Shared with the recovery, so the one-shot outlives this iteration's wait for as long as
      // the recovery still holds it.
      auto heard = std::make_shared<OneShot<std::string>>();
      Recover recover;
      if (c.with_recover) {
        const bool rethrow = std::string(c.name) == "a recovery that throws too";
        recover = [heard, rethrow](const std::string& what) {
          // The text is handed over before the second throw; the other way round the waiter would
          // hear nothing.
          heard->set(what);
          if (rethrow) throw std::logic_error("again");
        };
      }
      run(c.task, recover);
      if (c.with_recover) {
        EXPECT_EQ(heard->wait_for(5s), std::optional<std::string>(c.heard));
      }
      OneShot<bool> next;
      run([&] { next.set(true); }, {});
      EXPECT_TRUE(next.wait_for(5s).has_value());
    }
  }
}

// The parameter is auto so that the object is thrown with its own type. Text comes from
// std::exception's what(); a thrown std::string is no such class and reads as unknown.
TEST(TaskFailure, ExceptionTextOfWhatWasCaught) {
  const auto caught = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return exception_text(std::current_exception());
    }
  };
  EXPECT_EQ(caught(std::invalid_argument("bad path")), "bad path");
  EXPECT_EQ(caught(std::string("not an exception class")), "unknown error");
}

// The pairs cover no work, one index, fewer indexes than threads, and a thread count of 0, which
// acts as 1. A single index must run on the calling thread.
TEST(ParallelFor, TakesEveryIndexOnceOnAtMostTheThreadsAllowed) {
  for (const auto& [count, threads] : {std::pair<std::size_t, std::size_t>{0, 4},
                                       {1, 4},
                                       {3, 8},
                                       {1000, 1},
                                       {1000, 0},
                                       {1000, 6}}) {
    std::vector<std::atomic<int>> calls(count);
    std::mutex m;
    std::set<std::thread::id> seen;
    parallel_for(count, threads, [&](std::size_t i) {
      ++calls[i];
      // Slow enough that the helpers get a share of the work.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      std::lock_guard lock(m);
      seen.insert(std::this_thread::get_id());
    });
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(calls[i], 1) << count << " " << i;
    EXPECT_LE(seen.size(), std::max<std::size_t>(threads, 1)) << count;
    if (count == 1) {
      EXPECT_TRUE(seen.contains(std::this_thread::get_id()));
    }
  }
}

// Indexes 7, 57, 107 and 157 throw, so 200 - 4 = 196 bodies finish. Four failures still reach the
// caller as one exception, and after the other indexes are done.
TEST(ParallelFor, AThrowingBodyStopsNoOtherAndIsRethrown) {
  std::atomic<int> done{0};
  EXPECT_THROW(parallel_for(200, 4,
                            [&](std::size_t i) {
                              if (i % 50 == 7) throw std::runtime_error("bad index");
                              ++done;
                            }),
               std::runtime_error);
  EXPECT_EQ(done, 196);
}

// Writes of 13 exceed the capacity of 7 and reads take at most 5, so writes are split and both
// sides have to wait for each other. The last write carries 10000 - 769 * 13 = 3 bytes.
TEST(BytePipe, CarriesBytesInOrderThroughSmallCapacity) {
  BytePipe pipe(7);
  std::string sent;
  for (int i = 0; i < 10000; ++i) sent.push_back(static_cast<char>(i % 251));
  std::jthread writer([&] {
    for (std::size_t off = 0; off < sent.size(); off += 13) {
      ASSERT_TRUE(pipe.write(sent.data() + off, std::min<std::size_t>(13, sent.size() - off)));
    }
    // A read of 0 bytes means the end, and it comes once the writer has closed and the pipe is
    // drained; the loop below leaves on it.
    pipe.close_write();
  });
  std::string got;
  char buf[5];
  for (;;) {
    auto n = pipe.read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, sent);
}

TEST(BytePipe, ReaderGoneFailsWriterAndIdleTimesOut) {
  BytePipe pipe(4);
  pipe.close_read();
  EXPECT_EQ(pipe.write("abcdefgh", 8).error(), "pipe closed");
  // Empty but still open: the read must report a timeout, not the 0 that means the end.
  BytePipe idle(4);
  char c;
  auto r = idle.read(&c, 1, {}, std::chrono::milliseconds(20));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timed out");
  EXPECT_EQ(r.error().kind(), ErrorKind::timed_out);
  // Two of the three bytes fit; the third waits for a reader until the 20 ms pass.
  BytePipe full(2);
  auto w = full.write("abc", 3, {}, std::chrono::milliseconds(20));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "timed out");
  EXPECT_EQ(w.error().kind(), ErrorKind::timed_out);
  EXPECT_EQ(pipe.write("abcdefgh", 8).error().kind(), ErrorKind::failed);
}

// One byte fits and the write blocks on the second until the stop arrives. Cancellation has its
// own kind, so callers can tell it from a timeout or a closed pipe.
TEST(BytePipe, StopTokenCancelsBlockedWriter) {
  BytePipe pipe(1);
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  auto r = pipe.write("abc", 3, stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
  EXPECT_EQ(r.error().kind(), ErrorKind::cancelled);
}

}  // namespace
}  // namespace quarn::runtime
