#include "process_checks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace quarn::test {
namespace {

struct ProcessState {
  char state = 0;
  long ppid = 0;
};

// "pid (comm) state ppid ..."; comm may hold spaces, so it is read after the last ')'.
// A process can end between listing /proc and reading its stat file; the read then fails
// with ESRCH, which counts as the process being gone.
std::optional<ProcessState> process_state(const std::string& pid) {
  const int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[512];
  ssize_t got = 0;
  while ((got = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(got));
  ::close(fd);
  if (got < 0) return std::nullopt;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  ProcessState out;
  rest >> out.state >> out.ppid;
  return out;
}

}  // namespace

std::vector<pid_t> live_children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto state = process_state(name);
    if (state && state->ppid == self) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  ::closedir(proc);
  return out;
}

bool gone_soon(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    const bool exists = pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
    const auto state = exists ? process_state(std::to_string(pid)) : std::nullopt;
    // A zombie has ended; only its parent has not reaped it yet.
    if (!exists || (state && state->state == 'Z')) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::size_t open_fd_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

void NoLeftoversCheck::SetUp() {
  fds_before_ = open_fd_count();
}

void NoLeftoversCheck::TearDown() {
  EXPECT_TRUE(live_children().empty());
  // A stream task lets go of its state just after it reports.
  for (int i = 0; i < 100 && open_fd_count() != fds_before_; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(open_fd_count(), fds_before_);
}

}  // namespace quarn::test
