/*
 * Runs the companion as a child process and copies its standard output into a bounded pipe that
 * the caller reads. create_lazer_share_stream checks the arguments, then gives one shared state to
 * a pool task and to the two ends it returns, so each of them may outlive the others. The task
 * alternates between polling the child and writing to the pipe; closing the reader or aborting
 * sets a flag in the state and wakes that poll. After the end of output the child's exit status,
 * not the amount of data, decides the outcome.
 */
#include "quarn/lazer/share_stream.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "quarn/common/child_process.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/runtime.hpp"
#include "quarn/common/text.hpp"
#include "quarn/lazer/companion_locator.hpp"
#include "quarn/lazer/companion_runner.hpp"

namespace quarn::lazer_library {

using namespace std::chrono_literals;
using child_process::Clock;

struct ShareStreamState {
  ShareStreamState() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // Wakes the task out of its wait for companion output.
  void signal() const {
    const std::uint64_t one = 1;
    if (wake) (void)!::write(wake.get(), &one, sizeof one);
  }

  runtime::BytePipe pipe{SHARE_PIPE_CAPACITY};
  runtime::OneShot<Status> outcome;
  std::stop_source abort;
  std::atomic<bool> consumer_gone{false};
  // Never read back, so once signalled it stays readable and each later poll on it returns at
  // once. That suits both signals, because the flag set before each is final and ends the copy
  // loop.
  files::Fd wake;
};

namespace {

constexpr std::size_t COPY_BUFFER = 65'536;
constexpr std::size_t STDERR_READ = 4'096;
constexpr auto EXIT_AFTER_EOF = 2s;
constexpr auto STDERR_AFTER_EXIT = 1s;

// Rounds up so that 0.4 ms left becomes a 1 ms poll instead of a 0 ms one that would spin, and
// clamps at zero because poll takes a negative timeout as no limit.
std::chrono::milliseconds left(Clock::time_point deadline) {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()), 0ms);
}

// "{detail}" of a failed stream: raw standard error up to 1,024 bytes is trimmed, longer text
// is cut untrimmed and marked.
std::string stream_failure_detail(const std::string& err) {
  if (err.empty()) return "Unknown error";
  if (err.size() <= COMPANION_DETAIL_LIMIT) return std::string(text::trim(err));
  return safe_truncate_str(err, COMPANION_DETAIL_LIMIT) + "... (truncated)";
}

class StreamRun {
 public:
  StreamRun(ShareStreamState& state, child_process::Child& child)
      : state_(state), child_(child), limits_(get_timeouts()) {}

  Status run() {
    total_deadline_ = Clock::now() + limits_.stream_total;
    std::vector<char> buffer(COPY_BUFFER);
    for (;;) {
      // Set once per chunk, outside the inner loop, so standard error traffic or an empty read
      // does not extend the idle limit.
      const auto idle_deadline = Clock::now() + limits_.stream_idle;
      std::size_t got = 0;
      for (;;) {
        if (state_.consumer_gone) return terminate("Consumer aborted stream (reader closed)");
        if (state_.abort.stop_requested()) return terminate("cancelled");
        if (Clock::now() >= total_deadline_) return overall();
        if (Clock::now() >= idle_deadline) {
          return terminate(fmt::format("Stream idle timeout (no output for {}s)",
                                       whole_seconds(limits_.stream_idle)));
        }
        const bool out_ready =
            wait(child_.out().get(), std::min(left(idle_deadline), left(total_deadline_)));
        if (!out_ready) continue;
        auto r = child_process::read_ready(child_.out().get(), buffer.data(), buffer.size());
        if (!r) return terminate("Failed reading companion stdout: " + r.error());
        if (r->eof) return end_of_output();
        if (r->bytes > 0) {
          got = r->bytes;
          break;
        }
      }
      // With, say, an idle limit of 30 s but 5 s left overall, the write may block for 5 s only;
      // the timeout branch then looks at the clock to tell which limit ran out.
      const auto within =
          std::min<std::chrono::milliseconds>(limits_.stream_idle, left(total_deadline_));
      auto written = state_.pipe.write(buffer.data(), got, state_.abort.get_token(), within);
      if (!written) {
        if (written.error().is(ErrorKind::timed_out)) {
          if (Clock::now() >= total_deadline_) return overall();
          return terminate("Consumer write backpressure timeout");
        }
        if (state_.abort.stop_requested()) return terminate("cancelled");
        return terminate("Consumer aborted stream: " + written.error());
      }
    }
  }

 private:
  static long long whole_seconds(std::chrono::milliseconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
  }

  // Waits for the companion's output while draining its standard error and watching the
  // consumer; whether the output is ready. Without fd it only drains standard error.
  bool wait(int fd, std::chrono::milliseconds timeout) {
    // poll skips negative descriptors, which is how a closed standard error and, without fd, the
    // wake descriptor are left out. A signalled wake descriptor would otherwise turn the waits
    // after the end of output into a busy loop.
    pollfd fds[3] = {{fd, POLLIN, 0},
                     {err_open_ ? child_.err().get() : -1, POLLIN, 0},
                     {fd >= 0 ? state_.wake.get() : -1, POLLIN, 0}};
    if (::poll(fds, 3, static_cast<int>(timeout.count())) <= 0) return false;
    if (fds[1].revents != 0) drain_stderr();
    return fds[0].revents != 0;
  }

  void drain_stderr() {
    char chunk[STDERR_READ];
    auto r = child_process::read_ready(child_.err().get(), chunk, sizeof chunk);
    // Drops the descriptor, since one at end of file would make each later poll return
    // immediately.
    if (!r || r->eof) {
      err_open_ = false;
      child_.err().reset();
      return;
    }
    // Bytes past the limit are still read and thrown away, so a talkative companion does not block
    // on a full standard error pipe.
    if (err_.size() < COMPANION_STDERR_KEEP) {
      err_.append(chunk, std::min(r->bytes, COMPANION_STDERR_KEEP - err_.size()));
    }
  }

  Status terminate(std::string message) {
    child_.kill_and_reap();
    return fail(std::move(message));
  }

  Status overall() {
    return terminate(fmt::format("Stream exceeded absolute total deadline limit ({}s)",
                                 whole_seconds(limits_.stream_total)));
  }

  Status end_of_output() {
    child_.out().reset();
    // With 0.5 s left overall the companion gets 0.5 s to exit, not 2 s.
    const auto exit_deadline = std::min(Clock::now() + EXIT_AFTER_EOF, total_deadline_);
    std::optional<child_process::ExitStatus> status;
    for (;;) {
      auto ended = child_.try_wait();
      if (!ended) return terminate("RirarEvovorozi did not exit within deadline after stdout EOF");
      if (*ended) {
        status = **ended;
        break;
      }
      if (Clock::now() >= exit_deadline) {
        if (Clock::now() >= total_deadline_) return overall();
        return terminate("RirarEvovorozi did not exit within deadline after stdout EOF");
      }
      // Doubles as the sleep between exit checks: at most 10 ms, during which standard error keeps
      // draining so that a companion blocked on writing it can finish.
      wait(-1, std::min(left(exit_deadline), 10ms));
    }
    // The companion has exited, but its last messages may still sit in the pipe, or a process that
    // inherited the pipe may hold it open; hence a time limit on waiting for end of file.
    const auto err_deadline = std::min(Clock::now() + STDERR_AFTER_EXIT, total_deadline_);
    while (err_open_ && Clock::now() < err_deadline) wait(-1, std::min(left(err_deadline), 50ms));
    if (err_open_ && Clock::now() >= total_deadline_) return overall();
    // Whatever still holds the standard error is a straggler of this run, and what it let
    // through so far counts as nothing.
    const bool err_complete = !err_open_;
    child_.reap(err_open_);
    if (status->success()) return ok();
    return fail(fmt::format(
        "RirarEvovorozi stream failed ({}): {}", status->describe(),
        stream_failure_detail(err_complete ? text::decode_utf8_lossy(err_) : std::string())));
  }

  ShareStreamState& state_;
  child_process::Child& child_;
  const Timeouts limits_;
  Clock::time_point total_deadline_;
  std::string err_;
  bool err_open_ = true;
};

Status run_stream(ShareStreamState& state, const std::filesystem::path& companion,
                  const std::vector<std::string>& args) {
  auto spawned = child_process::Child::spawn(companion_command(companion, args));
  if (!spawned) return fail("Failed to spawn companion streaming process", spawned.error());
  return StreamRun(state, *spawned).run();
}

}  // namespace

ShareStreamReader::ShareStreamReader(std::shared_ptr<ShareStreamState> state)
    : state_(std::move(state)) {}

ShareStreamReader::~ShareStreamReader() {
  close();
}

ShareStreamReader& ShareStreamReader::operator=(ShareStreamReader&& other) noexcept {
  // Assigning over a live stream gives that one up first, so its task ends instead of filling a
  // pipe nobody reads; the self check keeps a stream from closing itself.
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

Result<std::size_t> ShareStreamReader::read(char* data, std::size_t size, std::stop_token stop,
                                            std::optional<std::chrono::milliseconds> idle) {
  if (!state_) return fail("pipe closed");
  return state_->pipe.read(data, size, std::move(stop), idle);
}

void ShareStreamReader::close() {
  if (!state_) return;
  // The flag goes first, so that a task woken by the pipe or the signal already finds it. Dropping
  // the state at the end makes a second close do nothing and a later read fail instead of
  // reporting end of data.
  state_->consumer_gone = true;
  state_->pipe.close_read();
  state_->signal();
  state_.reset();
}

ShareStreamCompletion::ShareStreamCompletion(std::shared_ptr<ShareStreamState> state)
    : state_(std::move(state)) {}

Status ShareStreamCompletion::wait() const {
  return state_->outcome.wait();
}

std::optional<Status> ShareStreamCompletion::wait_for(std::chrono::milliseconds timeout) const {
  return state_->outcome.wait_for(timeout);
}

void ShareStreamCompletion::abort() const {
  // The stop request reaches a task blocked in a pipe write through its token; the signal is for
  // one blocked in poll, which knows nothing of the token.
  state_->abort.request_stop();
  state_->signal();
}

Result<LazerShareStream> create_lazer_share_stream(
    const std::filesystem::path& data_dir, const std::string& item_type, const std::string& item_id,
    const std::vector<std::string>& difficulty_keys) {
  QUARN_TRY(auto companion, rirar_evovorozi_path());
  const bool beatmap = item_type == "beatmap";
  if (!beatmap && item_type != "skin") return fail("Unsupported item type: " + item_type);
  QUARN_TRY(auto folder, companion_data_dir_arg(data_dir));
  // Only an identifier may reach the companion here, never something it would read as an option.
  if (!uuid::is_hyphenated(item_id)) return fail("Invalid lazer item id: " + item_id);

  std::vector<std::string> args{beatmap ? "stream-map" : "stream-skin", std::move(folder), item_id};
  if (beatmap) {
    for (const auto& key : difficulty_keys) {
      const auto trimmed = text::trim(key);
      if (trimmed.empty()) continue;
      // The companion would read such a key as an option of its own.
      if (trimmed.starts_with('-')) {
        return fail("Invalid lazer difficulty key: " + std::string(trimmed));
      }
      args.insert(args.end(), {"--difficulty", std::string(trimmed)});
    }
  }

  auto state = std::make_shared<ShareStreamState>();
  if (!state->wake) return fail("Failed to start the lazer stream", files::last_error_text());
  runtime::TaskPool::shared().spawn(
      [state, companion = std::move(companion), args = std::move(args)] {
        Status outcome = run_stream(*state, companion, args);
        // Closed before the outcome is set, so whoever sees the outcome knows that no more data
        // will be added.
        state->pipe.close_write();
        state->outcome.set(std::move(outcome));
      },
      [state](const std::string& what) {
        state->pipe.close_write();
        state->outcome.set(fail("Package stream failed", what));
      });
  return LazerShareStream{ShareStreamReader(state), ShareStreamCompletion(state)};
}

}  // namespace quarn::lazer_library
