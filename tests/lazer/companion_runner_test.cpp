#include "quarn/lazer/companion_runner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ratio>
#include <string>

#include "fake_lazer.hpp"
#include "result_printing.hpp"

namespace quarn::lazer_library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeCompanion;

// The derived fixture adds a check on one known pid; the base class does the wider search for
// child processes left behind once a test ends.
class CompanionRunnerTest : public test::NoLeftoversTest {
 protected:
  // An EXPECT rather than an ASSERT, so a surviving process is reported with its pid while the
  // rest of the test still runs.
  static void expect_gone(pid_t pid) { EXPECT_TRUE(test::gone_soon(pid)) << pid; }
};

TEST_F(CompanionRunnerTest, ReturnsStandardOutputAndPassesEachArgumentUnchanged) {
  FakeCompanion fake;
  fake.reply("health", R"({"ok":true})");
  // The space and the embedded quotes would be altered if the runner joined the arguments into one
  // shell command line; the comparison below needs each element to arrive as its own argument.
  const std::vector<std::string> args{"health", "/data/with space", "", "--x=\"q\""};
  auto out = run_companion_command(args);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, R"({"ok":true})");
  ASSERT_EQ(fake.calls().size(), 1u);
  EXPECT_EQ(fake.calls()[0].args, args);
}

// A non-zero exit is not an error by itself: when standard output is a complete JSON reply with ok
// false, that text is returned as a success for the caller to judge. Otherwise the result is an
// error naming the exit code or signal, followed by the trimmed standard error, or by "Unknown
// error" when nothing remains of it.
TEST_F(CompanionRunnerTest, JudgesFailedExits) {
  const std::string long_err(5000, 'e');
  // 1,023 ASCII bytes, then a two-byte character straddling byte 1,024.
  const std::string straddle = std::string(1023, 'a') + "\xC3\xA9" + std::string(100, 'b');
  // Holding a Result lets one table mix replies that pass through with failures, and a single
  // comparison covers both.
  struct Case {
    const char* name;
    json rule;
    Result<std::string> expected;
  };
  // The detail is limited to 1,024 bytes before the truncation mark is added. 5,000 letters keep
  // 1,024 of them, while the straddling text keeps 1,023, because byte 1,024 is the first half of
  // a two-byte character.
  const std::vector<Case> cases{
      {"ok false passes through",
       {{"stdout", R"({"ok": false, "error": "x"})"}, {"stderr", "ignored"}, {"exit", 2}},
       R"({"ok": false, "error": "x"})"},
      {"ok true fails with the error detail",
       {{"stdout", R"({"ok": true})"}, {"stderr", "bad thing"}, {"exit", 2}},
       fail("RirarEvovorozi failed (exit code: 2): bad thing")},
      {"plain text fails, detail trimmed",
       {{"stdout", "not json"}, {"stderr", " \t oops \r\n"}, {"exit", 2}},
       fail("RirarEvovorozi failed (exit code: 2): oops")},
      {"blank standard error",
       {{"stderr", "  \n"}, {"exit", 1}},
       fail("RirarEvovorozi failed (exit code: 1): Unknown error")},
      {"unicode white space is trimmed too",
       {{"stderr", "\xE3\x80\x80oops\xC2\xA0"}, {"exit", 1}},
       fail("RirarEvovorozi failed (exit code: 1): oops")},
      {"killed by a signal",
       {{"signal", 9}},
       fail("RirarEvovorozi failed (signal: 9): Unknown error")},
      {"long detail is cut",
       {{"stderr", long_err}, {"exit", 4}},
       fail("RirarEvovorozi failed (exit code: 4): " + std::string(1024, 'e') + "... (truncated)")},
      {"cut never splits a character",
       {{"stderr", straddle}, {"exit", 4}},
       fail("RirarEvovorozi failed (exit code: 4): " + std::string(1023, 'a') + "... (truncated)")},
      {"ok false json with trailing text is not a reply",
       {{"stdout", R"({"ok": false} trailing)"}, {"exit", 3}},
       fail("RirarEvovorozi failed (exit code: 3): Unknown error")},
  };
  for (const auto& c : cases) {
    // A new fake for each case keeps the reply queued for one case from answering the next.
    FakeCompanion fake;
    json rule = c.rule;
    // The verb is added to a copy here, so the table states just what differs from case to case.
    rule["verb"] = "health";
    fake.reply(rule);
    EXPECT_EQ(run_companion_command({"health", "/d"}), c.expected) << c.name;
  }
}

TEST_F(CompanionRunnerTest, StandardOutputCapIsExact) {
  {
    // Exactly 10,485,760 bytes must still succeed; the second half sends 10,485,761 and must fail.
    // Together they pin the limit to the byte.
    FakeCompanion fake;
    // The nested braces make "steps" an array holding one object, not an object itself.
    fake.reply(json{{"verb", "scan"}, {"steps", {{{"outBytes", COMPANION_STDOUT_LIMIT}}}}});
    auto out = run_companion_command({"scan"});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->size(), COMPANION_STDOUT_LIMIT);
  }
  {
    // One byte more, from a companion that would otherwise never exit.
    FakeCompanion fake;
    fake.reply(json{
        {"verb", "scan"}, {"steps", {{{"outBytes", COMPANION_STDOUT_LIMIT + 1}}}}, {"hang", true}});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_companion_command({"scan"}),
              Result<std::string>(
                  fail("RirarEvovorozi stdout exceeded maximum buffer limit (10485760 bytes)")));
    // The default command deadline is 30 s, so ending within 10 s shows that the excess output
    // itself stopped the hanging companion.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    expect_gone(fake.calls().at(0).pid);
  }
}

TEST_F(CompanionRunnerTest, DeadlineKillsTheCompanion) {
  // An untimed run of a companion that answers at once is the baseline: the deadline is 0.3 s
  // or three of those, in tenths of a second as the message gives it.
  std::chrono::steady_clock::duration baseline{};
  {
    FakeCompanion quick;
    quick.reply("health", R"({"ok":true})");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_companion_command({"health"}));
    baseline = std::chrono::steady_clock::now() - started;
  }
  // Rounding up to whole tenths lets %.1f print the deadline exactly. A baseline of 120 ms gives
  // 360 ms, rounded up to 400 ms and printed as 0.4; a baseline of 50 ms gives 200 ms, so the 300
  // ms floor applies.
  auto deadline = std::max<std::chrono::milliseconds>(
      300ms, std::chrono::ceil<std::chrono::duration<std::int64_t, std::deci>>(3 * baseline));
  // The companion must be hanging when the deadline ends it: a run whose deadline came before
  // the companion had even logged its call (a loaded machine starts it late) is run again with
  // twice the deadline.
  for (int run = 0; run < 8; ++run) {
    SCOPED_TRACE(::testing::Message() << "deadline " << deadline.count() << " ms");
    // Just the command deadline is shortened; the two stream values repeat the defaults.
    set_test_timeouts(Timeouts{deadline, 30s, 600s});
    FakeCompanion fake;
    // The companion writes something before it hangs, so the expected error also shows that
    // partial output is not handed back as a result.
    fake.reply(json{{"verb", "health"}, {"stdout", "partial"}, {"hang", true}});
    char expected[64];
    std::snprintf(expected, sizeof expected, "RirarEvovorozi timed out after %.1f seconds",
                  static_cast<double>(deadline.count()) / 1000);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_companion_command({"health"}), Result<std::string>(fail(expected)));
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound catches a kill that comes too early, the upper one a runner that lingers
    // after the deadline has passed.
    EXPECT_GE(took, deadline);
    EXPECT_LT(took, deadline + 5s);
    // A companion killed before it could log its call is gone too: the fixture finds no child
    // left.
    const auto calls = fake.calls();
    for (const auto& call : calls) expect_gone(call.pid);
    // A logged call means the hanging companion was really tested. A failure also ends the loop,
    // so that a later run with a longer deadline cannot hide it among further messages.
    if (!calls.empty() || ::testing::Test::HasFailure()) return;
    deadline *= 2;
  }
  ADD_FAILURE() << "the companion never logged its call before the deadline";
}

// These defaults must hold even when other tests have installed shorter values in the same
// process, so an override must not outlive its test.
TEST_F(CompanionRunnerTest, DefaultDeadlineIsThirtySeconds) {
  EXPECT_EQ(get_timeouts().command, 30s);
  EXPECT_EQ(get_timeouts().stream_idle, 30s);
  EXPECT_EQ(get_timeouts().stream_total, 600s);
}

// A pipe holds far less than 300,000 bytes, 64 KiB by default on Linux. If standard error were
// left unread until the exit, the companion would block while writing and the run would end at the
// 10 s deadline instead of returning "done".
TEST_F(CompanionRunnerTest, LargeStandardErrorNeverBlocksTheCompanion) {
  set_test_timeouts(Timeouts{10s, 30s, 600s});
  FakeCompanion fake;
  fake.reply(json{{"verb", "health"}, {"steps", {{{"errBytes", 300000}}}}, {"stdout", "done"}});
  EXPECT_EQ(run_companion_command({"health"}), Result<std::string>("done"));
}

TEST_F(CompanionRunnerTest, InvalidUtf8OutputBecomesReplacementCharacters) {
  FakeCompanion fake;
  // Byte ff cannot occur in valid UTF-8, so it becomes U+FFFD, encoded as EF BF BD, while the
  // letters on both sides (61 and 62) survive.
  fake.reply(json{{"verb", "health"}, {"steps", {{{"outHex", "61ff62"}}}}});
  // The literal is split because a hex escape takes in every hex digit that follows: written
  // together, the final b would become part of the \xBD escape.
  EXPECT_EQ(run_companion_command({"health"}), Result<std::string>("a\xEF\xBF\xBD"
                                                                   "b"));
}

// The grandchild inherits the write end of standard output, so the pipe does not reach its end
// when the companion exits. The output cannot be known to be complete, so the run fails even
// though a valid reply had arrived.
TEST_F(CompanionRunnerTest, GrandchildHoldingStandardOutputIsKilled) {
  FakeCompanion fake;
  fake.reply(json{
      {"verb", "health"}, {"stdout", R"({"ok":true})"}, {"steps", {{{"grandchildMs", 20000}}}}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_companion_command({"health"}),
            Result<std::string>(fail("Timed out waiting for RirarEvovorozi stdout EOF")));
  // Far below the 20 s the grandchild would live, so passing shows that it was not simply waited
  // for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_EQ(fake.grandchildren().size(), 1u);
  expect_gone(fake.grandchildren()[0]);
}

// Here standard output does reach its end and the result is complete; an open standard error alone
// must not turn a successful exit into a failure.
TEST_F(CompanionRunnerTest, GrandchildHoldingOnlyStandardErrorDelaysSuccessBriefly) {
  FakeCompanion fake;
  fake.reply(json{{"verb", "health"},
                  {"stdout", "fine"},
                  {"steps", {{{"grandchildMs", 20000}, {"keeps", "err"}}}}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_companion_command({"health"}), Result<std::string>("fine"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  expect_gone(fake.grandchildren().at(0));
}

// Text from a stream that has not ended may be cut anywhere, so it is dropped whole and the
// message falls back to the same wording as for blank standard error.
TEST_F(CompanionRunnerTest, StandardErrorStillHeldAfterAFailedExitCountsAsEmpty) {
  FakeCompanion fake;
  fake.reply(json{{"verb", "health"},
                  {"steps", {{{"grandchildMs", 20000}, {"keeps", "err"}}}},
                  {"stderr", "the first half of a mess"},
                  {"exit", 1}});
  EXPECT_EQ(run_companion_command({"health"}),
            Result<std::string>(fail("RirarEvovorozi failed (exit code: 1): Unknown error")));
  expect_gone(fake.grandchildren().at(0));
}

TEST_F(CompanionRunnerTest, ProjectFileRunsThroughDotnet) {
  test::TempDir bin;
  // The fake stands in for the dotnet tool: its folder is put first in PATH, so a lookup of
  // "dotnet" finds this link.
  fs::create_symlink(test::fake_companion_path(), bin / "dotnet");
  test::write_file(bin / "Companion.csproj", "<Project/>");
  // The value is copied into a string because setenv may invalidate the pointer that getenv
  // returned.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
  {
    FakeCompanion fake(bin / "Companion.csproj");
    fake.reply("health", "via dotnet");
    EXPECT_EQ(run_companion_command({"health", "/d"}), Result<std::string>("via dotnet"));
    ASSERT_EQ(fake.calls().size(), 1u);
    // The "--" separates the options of dotnet run from the companion's own arguments, which must
    // follow it unchanged.
    EXPECT_EQ(fake.calls()[0].args,
              (std::vector<std::string>{"run", "--project", (bin / "Companion.csproj").string(),
                                        "--", "health", "/d"}));
  }
  {
    // The extension is compared case-sensitively: this one is run as it is.
    fs::create_symlink(test::fake_companion_path(), bin / "Companion.CSPROJ");
    FakeCompanion fake(bin / "Companion.CSPROJ");
    fake.reply("health", "direct");
    EXPECT_EQ(run_companion_command({"health", "/d"}), Result<std::string>("direct"));
    EXPECT_EQ(fake.calls().at(0).args, (std::vector<std::string>{"health", "/d"}));
  }
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST_F(CompanionRunnerTest, StartFailureIsReported) {
  test::TempDir dir;
  // The file exists but mode 0600 has no execute bit, so the start fails with EACCES, number 13.
  // Giving the path directly keeps the locator out of this test.
  test::write_file(dir / "RirarEvovorozi", "not a program");
  ::chmod((dir / "RirarEvovorozi").c_str(), 0600);
  EXPECT_EQ(
      run_companion_at(dir / "RirarEvovorozi", {"health"}),
      Result<std::string>(fail("Failed to spawn RirarEvovorozi: Permission denied (os error 13)")));
}

// No fake is created here; the test needs an environment in which the locator finds no companion.
TEST_F(CompanionRunnerTest, MissingCompanionGivesTheLocatorMessage) {
  auto out = run_companion_command({"health"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            "RirarEvovorozi sidecar binary was not found. Ensure RirarEvovorozi is installed or "
            "set RIRAR_EVOVOROZI_BIN.");
}

TEST(CompanionText, SafeTruncateEndsOnACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // The limit counts bytes, not characters. Three bytes of "ab" plus a two-byte character would
  // keep half of it, so the result steps back to "ab"; a four-byte character fits a limit of 4
  // whole and just the z is lost.
  const std::vector<Case> cases{
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"ab\xC3\xA9", 3, "ab"},
      {"\xE2\x82\xAC", 2, ""},
      {"\xF0\x9F\x98\x80z", 4, "\xF0\x9F\x98\x80"},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_truncate_str(c.text, c.max), c.expected) << c.text;
}

TEST(CompanionText, DataFolderIsAbsoluteAndNeverAltered) {
  EXPECT_EQ(companion_data_dir_arg("/lazer/data"), Result<std::string>("/lazer/data"));
  // A relative folder could read as an option; it reaches the companion absolute.
  auto relative = companion_data_dir_arg("--entity");
  ASSERT_TRUE(relative);
  EXPECT_EQ(*relative, (fs::current_path() / "--entity").string());
  // A path that is not valid UTF-8 is refused rather than repaired, since replacing the byte would
  // name a different folder.
  EXPECT_FALSE(companion_data_dir_arg(fs::path(std::string("/lazer/\xFF"))));
  EXPECT_FALSE(companion_data_dir_arg(""));
}

}  // namespace
}  // namespace quarn::lazer_library
