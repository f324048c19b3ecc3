// Checks that a test leaves no process or descriptor of its own behind.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace quarn::test {

// Child processes of this process that still exist, zombies included.
std::vector<pid_t> live_children();
// Whether the process is gone (zombies count as gone) within 2 s.
bool gone_soon(pid_t pid);
// Open descriptors of this process.
std::size_t open_fd_count();

// A test that must leave no child process and no open descriptor behind.
class NoLeftoversCheck : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  std::size_t fds_before_ = 0;
};

}  // namespace quarn::test
