// Child processes: started with posix_spawn in a process group of their own, standard input
// from /dev/null, standard output and standard error on pipes that only the child inherits.
// A child is never left behind: destroying a running one kills its group and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "quarn/common/files.hpp"
#include "quarn/common/result.hpp"

namespace quarn::child_process {

using Clock = std::chrono::steady_clock;

struct Command {
  std::string program;
  std::vector<std::string> args;  // after the program name
  bool search_path = false;       // look the program up through PATH
};

struct ExitStatus {
  bool signaled = false;
  int code = 0;  // exit code, or the signal number when signaled

  bool success() const { return !signaled && code == 0; }
  bool operator==(const ExitStatus&) const = default;
  // "exit code: N" or "signal: N".
  std::string describe() const;
};

class Child {
 public:
  // Fails with the system's text for the start failure.
  static Result<Child> spawn(const Command& command);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still running is killed with its group; an exited one is reaped.
  ~Child();

  pid_t pid() const { return pid_; }
  // Our ends of the child's standard output and standard error, non-blocking.
  files::Fd& out() { return out_; }
  files::Fd& err() { return err_; }

  // Whether the child has ended, without waiting. The child stays unreaped (a zombie keeps
  // its pid and group id reserved) until reap(), so the group can still be signalled safely.
  Result<std::optional<ExitStatus>> try_wait();
  // Polls every 10 ms until the child ends or the deadline passes.
  Result<std::optional<ExitStatus>> wait_until(Clock::time_point deadline);
  // SIGKILL to the whole group; failures are ignored. Safe until reap().
  void kill_group();
  // Kills the group when the child still runs, then reaps it, waiting a bounded time.
  void kill_and_reap();
  // Reaps an ended child; kills the group first when `kill_stragglers` is set.
  void reap(bool kill_stragglers = false);

 private:
  Child() = default;
  void release();

  pid_t pid_ = -1;
  bool reaped_ = true;
  std::optional<ExitStatus> status_;
  files::Fd out_;
  files::Fd err_;
};

// Reads what is ready on fd into out, at most max bytes. 0 bytes with `eof` set means end of
// data; EAGAIN gives 0 bytes without `eof`.
struct ReadOutcome {
  std::size_t bytes = 0;
  bool eof = false;
};
Result<ReadOutcome> read_ready(int fd, char* out, std::size_t max);

}  // namespace quarn::child_process
