/*
 * Runs a program in a process group of its own with its output and errors on pipes, and sees to it
 * that the process is stopped and collected. spawn() hands out a Child owning the process id and
 * the two read ends. try_wait() records the exit status but leaves the ended process uncollected,
 * so its id cannot pass to another process while kill_group() may still use it. reap() or
 * kill_and_reap() then collects it, after which `reaped_` bars further signals. Destroying a Child
 * or assigning over it does the same through release().
 */
#include "quarn/common/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace quarn::child_process {
namespace {

using namespace std::chrono_literals;

// After SIGKILL a child normally goes within milliseconds; one stuck in the kernel is handed
// to a background waiter rather than holding the caller.
constexpr auto REAP_BOUND = 2s;

// Frees both spawn objects on every way out of spawn(), early failures included. Copying is barred
// because a second destructor would destroy them again.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// The read end comes first, the write end second. O_CLOEXEC is set at creation, so a process
// started by another thread cannot inherit a write end and keep the reader from seeing the end.
Result<std::pair<files::Fd, files::Fd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(files::last_error_text());
  return std::pair<files::Fd, files::Fd>(files::Fd(fds[0]), files::Fd(fds[1]));
}

// The flag belongs to the read end alone, so the child's writes still block when the pipe is full.
void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

std::string ExitStatus::describe() const {
  return (signaled ? "signal: " : "exit code: ") + std::to_string(code);
}

Result<Child> Child::spawn(const Command& command) {
  QUARN_TRY(auto out_pipe, make_pipe());
  QUARN_TRY(auto err_pipe, make_pipe());

  SpawnSetup setup;
  int rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, out_pipe.second.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, err_pipe.second.get(), 2);
  // Descriptors opened elsewhere without O_CLOEXEC must not reach the child either.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (rc == 0) {
    // Without these flags the group, mask and default signals set below would be ignored.
    rc = posix_spawnattr_setflags(
        &setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  // Group 0 means a new group whose id is the child's own pid, which is what lets kill_group()
  // signal -pid_.
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
  // A signal mask and ignored signals both outlive exec. Without these two sets, a caller that
  // ignores SIGPIPE or blocks SIGTERM would pass that on to the program.
  sigset_t mask;
  sigemptyset(&mask);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) sigaddset(&defaults, sig);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  // The posix_spawn functions return the error number and do not report through errno.
  if (rc != 0) return fail(files::errno_text(rc));

  std::vector<char*> argv;
  // Two more than the arguments: the program's name in front and the closing null. The pointers
  // borrow from `command`, which outlives the call.
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = command.search_path ? ::posix_spawnp(&pid, command.program.c_str(), &setup.actions,
                                            &setup.attr, argv.data(), environ)
                           : ::posix_spawn(&pid, command.program.c_str(), &setup.actions,
                                           &setup.attr, argv.data(), environ);
  if (rc != 0) return fail(files::errno_text(rc));

  // From here on the Child's destructor answers for the process. The write ends close when this
  // function returns, so the pipes end once the child and whatever inherited them are done.
  Child child;
  child.pid_ = pid;
  child.reaped_ = false;
  child.out_ = std::move(out_pipe.first);
  child.err_ = std::move(err_pipe.first);
  set_nonblocking(child.out_.get());
  set_nonblocking(child.err_.get());
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      reaped_(other.reaped_),
      status_(other.status_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {
  // The source counts as reaped, so its destructor does not kill the process that has just moved.
  other.pid_ = -1;
  other.reaped_ = true;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    status_ = other.status_;
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    other.pid_ = -1;
    other.reaped_ = true;
  }
  return *this;
}

Child::~Child() {
  release();
}

void Child::release() {
  out_.reset();
  err_.reset();
  if (reaped_) return;
  // With a status on record the process has ended and only needs collecting; otherwise it is
  // killed first.
  if (status_) {
    reap();
  } else {
    kill_and_reap();
  }
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (reaped_) return fail("the child has already been reaped");
  siginfo_t info{};
  for (;;) {
    // WNOWAIT leaves the ended process in place for reap(). With WNOHANG a child still running
    // gives success with si_pid 0, hence the zeroed `info`.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
    if (errno != EINTR) return fail(files::last_error_text());
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signaled = true;
    // For a child ended by a signal, si_status holds the signal's number.
    status.code = info.si_status;
  }
  status_ = status;
  return status_;
}

Result<std::optional<ExitStatus>> Child::wait_until(Clock::time_point deadline) {
  for (;;) {
    QUARN_TRY(auto status, try_wait());
    // The status is tried before the clock, so a deadline already past still gets one look.
    if (status || Clock::now() >= deadline) return status;
    // With 3 ms left this sleeps 3 ms, not 10, and then looks a last time.
    std::this_thread::sleep_for(std::min<Clock::duration>(10ms, deadline - Clock::now()));
  }
}

void Child::kill_group() {
  // A pid_ of 0 would signal the caller's own group, and a collected pid may already belong to
  // another process.
  if (reaped_ || pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
}

void Child::kill_and_reap() {
  if (reaped_) return;
  kill_group();
  // The group leader itself, should it have left its group.
  if (!status_) ::kill(pid_, SIGKILL);
  const auto deadline = Clock::now() + REAP_BOUND;
  for (;;) {
    const pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
    // An error other than EINTR, such as ECHILD, means there is nothing left to collect.
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (Clock::now() >= deadline) {
      // The thread takes a copy of the pid because the Child may be gone before the wait ends.
      std::thread([pid = pid_] { ::waitpid(pid, nullptr, 0); }).detach();
      break;
    }
    if (r == 0) std::this_thread::sleep_for(5ms);
  }
  reaped_ = true;
}

void Child::reap(bool kill_stragglers) {
  if (reaped_) return;
  if (!status_) {
    kill_and_reap();
    return;
  }
  // This must come before waitpid: until the leader is collected, its group id cannot be given to
  // a new process.
  if (kill_stragglers) kill_group();
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

// Bytes read come back with false, the end of the stream as 0 with true, and an empty pipe still
// open as 0 with false. `max` must be above 0, since a read of no bytes would look like the end.
Result<ReadOutcome> read_ready(int fd, char* out, std::size_t max) {
  for (;;) {
    const ssize_t n = ::read(fd, out, max);
    if (n > 0) return ReadOutcome{static_cast<std::size_t>(n), false};
    if (n == 0) return ReadOutcome{0, true};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome{0, false};
    return fail(files::last_error_text());
  }
}

}  // namespace quarn::child_process
