// The program's run time: a task pool that grows with demand (a transfer may block for
// minutes), one serial executor for the synchronous commands, a bounded byte pipe between a
// producer and a consumer task, a one-shot cell for a task's outcome and a parallel loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "quarn/common/result.hpp"

namespace quarn::runtime {

using Task = std::function<void()>;
// Settles whatever waits on a task that threw, given the exception's text. Runs on the task's
// thread; an exception of its own is dropped.
using Recover = std::function<void(const std::string& what)>;

// The text of a caught exception: its what(), or "unknown error".
std::string exception_text(const std::exception_ptr& error);

// Sleeps until `deadline`, waking early when a stop is requested; false when the stop came
// before the deadline.
bool sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop);
// The same for a span of time from now.
bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop);

// Runs each task on an idle worker, starting a new worker when none is idle. An exception that
// escapes a task ends that task alone, never the worker or the process: `recover` is called with
// its text, and without one it is dropped.
class TaskPool {
 public:
  explicit TaskPool(std::size_t max_idle = 4);
  ~TaskPool();  // waits for running tasks
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(Task task, Recover recover = {});
  // The process-wide pool.
  static TaskPool& shared();

 private:
  struct Job {
    Task task;
    Recover recover;
  };
  void worker();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable gone_;
  std::deque<Job> queue_;
  std::size_t idle_ = 0;
  std::size_t live_ = 0;
  std::size_t max_idle_;
  bool stopping_ = false;
};

// The processors this process may run on (its affinity mask, else the machine's count), at
// least 1 and at most `max`.
std::size_t usable_processors(std::size_t max);

// Calls body(i) for every i below count on at most max_threads threads, the calling one among
// them, and returns once every call has returned. Each index is taken exactly once; a body that
// throws stops no other, and the first exception is thrown again here afterwards.
void parallel_for(std::size_t count, std::size_t max_threads,
                  const std::function<void(std::size_t)>& body);

// Runs tasks one at a time, in the order they were posted, on one thread of its own. A task that
// throws is ended as in TaskPool, and the next one runs.
class SerialExecutor {
 public:
  SerialExecutor();
  ~SerialExecutor();  // finishes queued tasks
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;
  void post(Task task, Recover recover = {});

 private:
  struct Job {
    Task task;
    Recover recover;
  };
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

// A value set once and awaited by others.
template <typename T>
class OneShot {
 public:
  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return;
      value_.emplace(std::move(value));
    }
    cv_.notify_all();
  }
  T wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }
  // The value, or none when it has not been set within `timeout`.
  template <typename Rep, typename Period>
  std::optional<T> wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// A bounded in-memory byte pipe. The writer blocks while the pipe is full, the reader while it
// is empty; closing the write side gives the reader end of data once it has taken everything.
class BytePipe {
 public:
  explicit BytePipe(std::size_t capacity);

  // Fails with "pipe closed" when the reader has gone, "cancelled" (ErrorKind::cancelled) when
  // stopped, and "timed out" (ErrorKind::timed_out) when the whole write has not gone in within
  // `within`.
  Status write(const char* data, std::size_t size, std::stop_token stop = {},
               std::optional<std::chrono::milliseconds> within = std::nullopt);
  void close_write();

  // Reads up to size bytes; 0 means end of data. Waits at most `idle` for data when given, failing
  // as write does when it runs out or is stopped.
  Result<std::size_t> read(char* data, std::size_t size, std::stop_token stop = {},
                           std::optional<std::chrono::milliseconds> idle = std::nullopt);
  void close_read();

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::vector<char> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool write_closed_ = false;
  bool read_closed_ = false;
};

}  // namespace quarn::runtime
