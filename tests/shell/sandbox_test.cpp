/*
 * Puts small shell scripts in the place of bubblewrap and checks what sandbox_can_start reports
 * for each way they end. A test chooses the ending through the script's body: exit 0 gives a
 * value, and other endings give an error text. The script writes its arguments to a file beside
 * itself, so the command line can be read back afterwards.
 */
#include "quarn/shell/sandbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "test_support.hpp"

namespace quarn::shell {
namespace {

namespace fs = std::filesystem;

// A stand-in for bubblewrap: a shell script that notes its arguments, then does `body`.
fs::path helper(const test::TempDir& dir, const std::string& body) {
  const fs::path path = dir / "bwrap";
  test::write_file(path, "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/args\"\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(Sandbox, StartsWhenTheHelperMakesEveryNamespace) {
  test::TempDir dir;
  EXPECT_TRUE(sandbox_can_start(helper(dir, "exit 0")).has_value());
  // It asks for every namespace, the way the web process is started, and runs a command.
  EXPECT_EQ(test::read_file(dir / "args"),
            "--ro-bind / / --unshare-all --die-with-parent -- true\n");
}

TEST(Sandbox, FailsWithTheReason) {
  test::TempDir dir;
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {"echo 'bwrap: No permissions to create a new namespace' >&2\necho more >&2\nexit 1",
       "bubblewrap failed (exit code: 1): bwrap: No permissions to create a new namespace"},
      {"exit 3", "bubblewrap failed (exit code: 3)"},
      {"kill -9 $$", "bubblewrap failed (signal: 9)"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same script. The first one prints a second line, "more", which the
    // expected message leaves out.
    const auto status = sandbox_can_start(helper(dir, c.body));
    ASSERT_FALSE(status.has_value()) << c.body;
    EXPECT_EQ(status.error(), c.message);
  }
  const auto missing = sandbox_can_start(dir / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), (dir / "none").string() + " is not installed");
}

TEST(Sandbox, AHelperThatHangsDoesNotHoldStartUp) {
  test::TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  // With exec the shell becomes the sleep, so killing the started process leaves no sleeping child
  // behind.
  const auto status = sandbox_can_start(helper(dir, "exec sleep 60"));
  // Left alone the script ends after 60 seconds, so a shorter time proves the wait was cut off.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "bubblewrap did not finish within 30 seconds");
}

}  // namespace
}  // namespace quarn::shell
