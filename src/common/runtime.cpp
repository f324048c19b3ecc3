#include "quarn/common/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <thread>

namespace quarn::runtime {
namespace {

// A task's exception must not reach the thread's top, where it would end the whole process.
void run_task(const Task& task, const Recover& recover) noexcept {
  try {
    task();
  } catch (...) {
    if (!recover) return;
    try {
      recover(exception_text(std::current_exception()));
    } catch (...) {
      // Nothing is left to tell; the task has ended either way.
    }
  }
}

// Runs the first job of `queue` with the lock released. The job's captures go before the lock is
// taken again: their destructors may block.
template <typename Queue>
void run_first(std::unique_lock<std::mutex>& lock, Queue& queue) {
  auto job = std::move(queue.front());
  queue.pop_front();
  lock.unlock();
  run_task(job.task, job.recover);
  job = {};
  lock.lock();
}

}  // namespace

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

bool sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  if (!stop.stop_possible()) {
    std::this_thread::sleep_until(deadline);
    return true;
  }
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) {
  return sleep_until(std::chrono::steady_clock::now() + duration, stop);
}

TaskPool::TaskPool(std::size_t max_idle) : max_idle_(max_idle) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  // Workers are detached; wait until the last one has left the pool.
  gone_.wait(lock, [&] { return live_ == 0; });
}

TaskPool& TaskPool::shared() {
  // Never destroyed: tasks may still be running while statics are torn down at exit.
  static auto* POOL = new TaskPool();
  return *POOL;
}

void TaskPool::spawn(Task task, Recover recover) {
  std::lock_guard lock(mutex_);
  queue_.push_back(Job{std::move(task), std::move(recover)});
  // Every queued task needs a worker of its own: a task may block for minutes.
  if (queue_.size() > idle_) {
    ++live_;
    std::thread([this] { worker(); }).detach();
  } else {
    wake_.notify_one();
  }
}

void TaskPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woken = wake_.wait_for(lock, std::chrono::seconds(30),
                                        [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (queue_.empty()) {
        if (stopping_) break;
        // A worker beyond the idle reserve retires after a quiet spell.
        if (!woken && idle_ >= max_idle_) break;
        continue;
      }
    }
    run_first(lock, queue_);
  }
  --live_;
  gone_.notify_all();
}

SerialExecutor::SerialExecutor() {
  thread_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;
      run_first(lock, queue_);
    }
  });
}

SerialExecutor::~SerialExecutor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SerialExecutor::post(Task task, Recover recover) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Job{std::move(task), std::move(recover)});
  }
  cv_.notify_one();
}

BytePipe::BytePipe(std::size_t capacity) : ring_(std::max<std::size_t>(capacity, 1)) {}

Status BytePipe::write(const char* data, std::size_t size, std::stop_token stop,
                       std::optional<std::chrono::milliseconds> within) {
  const auto deadline =
      std::chrono::steady_clock::now() + within.value_or(std::chrono::milliseconds(0));
  std::unique_lock lock(mutex_);
  while (size > 0) {
    auto writable = [&] { return size_ < ring_.size() || read_closed_; };
    if (within) {
      if (!cv_.wait_until(lock, stop, deadline, writable)) {
        if (stop.stop_requested()) return fail(ErrorKind::cancelled, "cancelled");
        return fail(ErrorKind::timed_out, "timed out");
      }
    } else {
      cv_.wait(lock, stop, writable);
    }
    if (stop.stop_requested()) return fail(ErrorKind::cancelled, "cancelled");
    if (read_closed_) return fail("pipe closed");
    const std::size_t tail = (head_ + size_) % ring_.size();
    const std::size_t room = std::min(ring_.size() - size_, ring_.size() - tail);
    const std::size_t n = std::min(room, size);
    std::memcpy(ring_.data() + tail, data, n);
    size_ += n;
    data += n;
    size -= n;
    cv_.notify_all();
  }
  return ok();
}

void BytePipe::close_write() {
  {
    std::lock_guard lock(mutex_);
    write_closed_ = true;
  }
  cv_.notify_all();
}

Result<std::size_t> BytePipe::read(char* data, std::size_t size, std::stop_token stop,
                                   std::optional<std::chrono::milliseconds> idle) {
  std::unique_lock lock(mutex_);
  auto ready = [&] { return size_ > 0 || write_closed_; };
  if (idle) {
    if (!cv_.wait_for(lock, stop, *idle, ready)) {
      if (stop.stop_requested()) return fail(ErrorKind::cancelled, "cancelled");
      return fail(ErrorKind::timed_out, "timed out");
    }
  } else {
    cv_.wait(lock, stop, ready);
  }
  if (stop.stop_requested()) return fail(ErrorKind::cancelled, "cancelled");
  if (size_ == 0) return std::size_t{0};
  const std::size_t contiguous = std::min(size_, ring_.size() - head_);
  const std::size_t n = std::min(contiguous, size);
  std::memcpy(data, ring_.data() + head_, n);
  head_ = (head_ + n) % ring_.size();
  size_ -= n;
  cv_.notify_all();
  return n;
}

void BytePipe::close_read() {
  {
    std::lock_guard lock(mutex_);
    read_closed_ = true;
  }
  cv_.notify_all();
}

std::size_t usable_processors(std::size_t max) {
  std::size_t count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) count = CPU_COUNT(&set);
  if (count == 0) count = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(count, 1, std::max<std::size_t>(max, 1));
}

void parallel_for(std::size_t count, std::size_t max_threads,
                  const std::function<void(std::size_t)>& body) {
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto run = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      try {
        body(i);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  const std::size_t helpers = std::min(count, std::max<std::size_t>(max_threads, 1)) - (count > 0);
  std::vector<std::jthread> threads;
  threads.reserve(helpers);
  for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(run);
  run();
  threads.clear();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quarn::runtime
