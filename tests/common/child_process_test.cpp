/*
 * Runs real programs and checks their output, how they ended and what happens when they are
 * dropped or cannot start. The first three tests go through run_child, which spawns the program,
 * reads both output streams to their end, waits for the exit and then reaps it. The last two call
 * Child::spawn directly, because one needs a child that is still running when its owner goes away
 * and the other needs a start that fails.
 */
#include "quarn/common/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "process_checks.hpp"

namespace quarn::child_process {
namespace {

using namespace std::chrono_literals;

class ChildProcess : public test::NoLeftoversCheck {};

struct Finished {
  ExitStatus status;
  std::string out;
  std::string err;
};

Finished run_child(const Command& command) {
  auto child = Child::spawn(command);
  EXPECT_TRUE(child) << child.error();
  Finished f;
  bool out_open = true;
  bool err_open = true;
  char buf[4096];
  // Both streams are read in one loop, because a child that fills one pipe while the parent waits
  // on the other would block.
  while (out_open || err_open) {
    // A finished stream is passed as -1, which poll ignores with revents at 0, so index 0 stays
    // standard output and index 1 standard error.
    pollfd fds[2] = {{out_open ? child->out().get() : -1, POLLIN, 0},
                     {err_open ? child->err().get() : -1, POLLIN, 0}};
    // The five seconds limit each wait for activity, not the whole run.
    if (::poll(fds, 2, 5000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data also sets revents, so the read below gets to see the end of the
      // stream.
      if (fds[i].revents == 0) continue;
      auto r = read_ready(fds[i].fd, buf, sizeof buf);
      if (!r || r->eof) {
        (i == 0 ? out_open : err_open) = false;
      } else {
        (i == 0 ? f.out : f.err).append(buf, r->bytes);
      }
    }
  }
  auto status = child->wait_until(Clock::now() + 5s);
  EXPECT_TRUE(status && *status);
  f.status = **status;
  child->reap();
  return f;
}

Finished run_shell(const std::string& script) {
  return run_child({"/bin/sh", {"-c", script}, false});
}

TEST_F(ChildProcess, RunsInItsOwnGroupWithNothingOnStandardInput) {
  // At end of input, read returns 1 and leaves the variable empty. Field 5 of the stat line is the
  // process group of cut, which it takes from the shell, so the comparison prints 1 when the shell
  // leads its own group.
  const auto f = run_shell(
      "read line; echo \"read:$? [$line]\"; "
      "set -- $(cut -d' ' -f5 /proc/self/stat); echo \"group:$(($1 == $$))\"; echo oops >&2");
  EXPECT_TRUE(f.status.success());
  EXPECT_EQ(f.out, "read:1 []\ngroup:1\n");
  EXPECT_EQ(f.err, "oops\n");
}

TEST_F(ChildProcess, InheritsNoDescriptorButItsThree) {
  // A descriptor opened without O_CLOEXEC elsewhere in the program must not reach the child.
  const int leaky = ::open("/dev/null", O_RDONLY);
  // A number below 3 would pass for one of the expected three and prove nothing.
  ASSERT_GE(leaky, 3);
  // The child lists its own descriptors as itself, with no shell or pipeline whose descriptors
  // would come and go meanwhile; the one descriptor ls holds on the listed folder is its own.
  const auto f = run_child({"/bin/ls", {"-l", "-n", "/proc/self/fd"}, false});
  ::close(leaky);
  EXPECT_EQ(f.status.describe(), "exit code: 0") << f.err;
  std::string inherited;
  std::istringstream lines(f.out);
  for (std::string line; std::getline(lines, line);) {
    // Group 1 is the descriptor number and group 2 its target. Lines without an arrow, such as the
    // total, are skipped.
    static const std::regex ENTRY(R"(.* ([0-9]+) -> (.*)$)");
    static const std::regex OWN_LISTING(R"(/proc/[0-9]+/fd)");
    std::smatch m;
    if (!std::regex_match(line, m, ENTRY)) continue;
    if (std::regex_match(m[2].str(), OWN_LISTING)) continue;
    inherited += m[1].str() + " ";
  }
  EXPECT_EQ(inherited, "0 1 2 ") << f.out;
}

TEST_F(ChildProcess, DescribesHowTheChildEnded) {
  EXPECT_EQ(run_shell("exit 7").status.describe(), "exit code: 7");
  EXPECT_EQ(run_shell("kill -9 $$").status.describe(), "signal: 9");
  EXPECT_EQ(run_shell("exit 0").status.describe(), "exit code: 0");
}

TEST_F(ChildProcess, DroppingARunningChildKillsItsWholeGroup) {
  pid_t background = 0;
  {
    // The shell prints the id of the background sleep and then stays busy itself, so both are
    // alive when child leaves the scope.
    auto child = Child::spawn({"/bin/sh", {"-c", "sleep 30 & echo $!; sleep 30"}, false});
    ASSERT_TRUE(child) << child.error();
    pollfd fd{child->out().get(), POLLIN, 0};
    ASSERT_EQ(::poll(&fd, 1, 5000), 1);
    // The zeroed buffer and the spare byte keep the text terminated for stol.
    char buf[32] = {};
    auto r = read_ready(child->out().get(), buf, sizeof buf - 1);
    ASSERT_TRUE(r && r->bytes > 0);
    background = static_cast<pid_t>(std::stol(buf));
    // Success holding no status means the child is still running.
    EXPECT_EQ(child->try_wait(), Result<std::optional<ExitStatus>>(std::nullopt));
  }
  // The background sleep is a child of the shell, so its end shows that the kill reached beyond
  // the direct child.
  EXPECT_TRUE(test::gone_soon(background));
}

TEST_F(ChildProcess, StartFailureNamesTheCause) {
  auto missing = Child::spawn({"/nonexistent/program", {}, false});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto searched = Child::spawn({"quarn-no-such-program", {}, true});
  EXPECT_FALSE(searched);
}

}  // namespace
}  // namespace quarn::child_process
