/*
 * Plays scripted companion processes against the lazer share stream and checks both halves of what
 * it returns: the bytes from the reader and the final status from the completion. A typical test
 * gives a FakeCompanion a JSON rule, starts the stream, drains the reader and only then looks at
 * the outcome. Limits, kills and aborts are checked through elapsed time and through the process
 * ids the fake recorded. The rule has to be in place before the stream starts, because the
 * companion acts on it from its first step.
 */
#include "quarn/lazer/share_stream.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "fake_lazer.hpp"
#include "quarn/lazer/companion_runner.hpp"
#include "result_printing.hpp"

namespace quarn::lazer_library {
namespace {

using namespace std::chrono_literals;
using test::FakeCompanion;
using Args = std::vector<std::string>;

const std::string DATA = "/lazer/data";
const std::string ID = "11111111-2222-4333-8444-555555555555";

// Keeps bytes and status apart because a failed stream may still have delivered part of its
// output, and tests check both.
struct Drained {
  std::string bytes;
  Status outcome;
};

// Reads to end of data, then awaits the outcome; bounded so a fault cannot hang the suite.
Drained drain(LazerShareStream& stream) {
  Drained out;
  char chunk[16384];
  for (;;) {
    // A read error and end of data both leave the loop, and the error itself is dropped: the
    // verdict comes from the completion. Reading has to come before waiting, since a companion
    // with more output than the pipe holds cannot finish until someone reads.
    auto n = stream.reader.read(chunk, sizeof chunk, {}, 20s);
    if (!n || *n == 0) break;
    out.bytes.append(chunk, *n);
  }
  auto outcome = stream.completion.wait_for(20s);
  // An empty optional means the wait ran out; it becomes an ordinary failure so that the caller's
  // comparison prints a message.
  out.outcome = outcome ? *outcome : fail("test: the stream never ended");
  return out;
}

class LazerShareStreamTest : public test::NoLeftoversTest {
 protected:
  // Looks at the first recorded call only, so a test with several cases needs a new FakeCompanion
  // for each. The ASSERT leaves just this helper, and it keeps the index below from reaching into
  // an empty list.
  static void expect_killed(const FakeCompanion& fake) {
    ASSERT_FALSE(fake.calls().empty());
    EXPECT_TRUE(test::gone_soon(fake.calls()[0].pid));
  }
  // Only refusals made before the stream exists show up here. A companion that cannot be spawned
  // still yields a stream, and its error arrives through the completion.
  static LazerShareStream start(const std::string& type = "beatmap", const Args& keys = {}) {
    auto stream = create_lazer_share_stream(DATA, type, ID, keys);
    EXPECT_TRUE(stream) << stream.error();
    return std::move(*stream);
  }
};

TEST_F(LazerShareStreamTest, CopiesTheCompanionOutputUnchanged) {
  FakeCompanion fake;
  // The standard error text and the pause sit between two writes to show that diagnostics don't
  // leak into the data and that a gap doesn't end it: 4 + 1000000 + 4 bytes must arrive.
  fake.reply(json{{"verb", "stream-map"},
                  {"steps",
                   {{{"out", "HEAD"}},
                    {{"outBytes", 1000000}},
                    {{"err", "diagnostics"}},
                    {{"sleepMs", 50}},
                    {{"out", "TAIL"}}}}});
  // Keys are trimmed and blank ones dropped, so these four become two --difficulty pairs, a1 and
  // b2.osu, in the order given.
  auto stream = start("beatmap", {" a1 ", "", "   ", "\tb2.osu"});
  const auto got = drain(stream);
  EXPECT_EQ(got.outcome, ok());
  EXPECT_EQ(got.bytes, "HEAD" + std::string(1000000, 'x') + "TAIL");
  EXPECT_EQ(fake.calls().at(0).args,
            (Args{"stream-map", DATA, ID, "--difficulty", "a1", "--difficulty", "b2.osu"}));
}

TEST_F(LazerShareStreamTest, SkinStreamsIgnoreDifficultyKeysAndMayBeEmpty) {
  FakeCompanion fake;
  fake.reply(json{{"verb", "stream-skin"}});
  auto stream = start("skin", {"a1"});
  const auto got = drain(stream);
  EXPECT_EQ(got.outcome, ok());
  // No output with a clean exit counts as success, not as a failed stream.
  EXPECT_EQ(got.bytes, "");
  EXPECT_EQ(fake.calls().at(0).args, (Args{"stream-skin", DATA, ID}));
}

TEST_F(LazerShareStreamTest, RefusedBeforeAnythingStarts) {
  // No fake is installed yet, so the binary lookup fails. "Skin" is unsupported as well, which
  // shows that the lookup is reported before the type.
  EXPECT_EQ(create_lazer_share_stream(DATA, "Skin", ID, {}).error(),
            "RirarEvovorozi sidecar binary was not found. Ensure RirarEvovorozi is installed or "
            "set RIRAR_EVOVOROZI_BIN.");
  FakeCompanion fake;
  // The type is matched case-sensitively: "skin" is accepted elsewhere, "Skin" is not.
  EXPECT_EQ(create_lazer_share_stream(DATA, "Skin", ID, {}).error(), "Unsupported item type: Skin");
  EXPECT_EQ(create_lazer_share_stream(DATA, "", ID, {}).error(), "Unsupported item type: ");
  EXPECT_EQ(create_lazer_share_stream(DATA, "skin", "--help", {}).error(),
            "Invalid lazer item id: --help");
  // The byte 0xFF cannot occur in UTF-8, so the data path is refused; the message is left open
  // here.
  EXPECT_FALSE(create_lazer_share_stream(std::string("/lazer/\xFF"), "skin", ID, {}));
  // A key the companion would take for an option of its own.
  EXPECT_EQ(create_lazer_share_stream(DATA, "beatmap", ID, {"a1.osu", " --output=/tmp/x "}).error(),
            "Invalid lazer difficulty key: --output=/tmp/x");
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(LazerShareStreamTest, FailedExitsCarryTheStandardErrorDetail) {
  // The two-byte character takes bytes 1024 and 1025, so a cut after 1024 bytes would split it.
  // The expected detail therefore ends after the 1023 letters, with the truncation mark in place
  // of the half character.
  const std::string straddle = std::string(1023, 'a') + "\xC3\xA9" + std::string(70000, 'b');
  struct Case {
    json rule;
    Status expected;
  };
  // "Unknown error" stands in only when nothing was written: a lone line break is trimmed to an
  // empty detail and stays empty. Standard error text with exit code 0 doesn't turn success into
  // failure.
  const std::vector<Case> cases{
      {{{"exit", 3}}, fail("RirarEvovorozi stream failed (exit code: 3): Unknown error")},
      {{{"stderr", "  boom\n"}, {"exit", 3}},
       fail("RirarEvovorozi stream failed (exit code: 3): boom")},
      {{{"stderr", "\r\n"}, {"exit", 3}}, fail("RirarEvovorozi stream failed (exit code: 3): ")},
      {{{"stderr", straddle}, {"exit", 1}},
       fail("RirarEvovorozi stream failed (exit code: 1): " + std::string(1023, 'a') +
            "... (truncated)")},
      {{{"stderr", "warning only"}}, ok()},
      {{{"signal", 9}}, fail("RirarEvovorozi stream failed (signal: 9): Unknown error")},
  };
  for (const auto& c : cases) {
    FakeCompanion fake;
    json rule = c.rule;
    rule["verb"] = "stream-map";
    rule["stdout"] = "partial";
    fake.reply(rule);
    auto stream = start();
    const auto got = drain(stream);
    // The label is cut to 80 characters because one rule carries more than 70000 bytes of error
    // text.
    EXPECT_EQ(got.outcome, c.expected) << rule.dump().substr(0, 80);
    // Bytes written before a failure stay readable.
    EXPECT_EQ(got.bytes, "partial");
  }
}

TEST_F(LazerShareStreamTest, CompanionThatKeepsRunningAfterItsOutputIsKilled) {
  FakeCompanion fake;
  fake.reply(json{
      {"verb", "stream-map"}, {"steps", {{{"out", "all"}}, {{"closeOut", true}}}}, {"hang", true}});
  auto stream = start();
  const auto started = std::chrono::steady_clock::now();
  const auto got = drain(stream);
  EXPECT_EQ(got.outcome,
            Status(fail("RirarEvovorozi did not exit within deadline after stdout EOF")));
  // The lower bound proves that the companion was given time to exit by itself; killing it as soon
  // as its output closed would pass the other checks.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
  EXPECT_EQ(got.bytes, "all");
  expect_killed(fake);
}

TEST_F(LazerShareStreamTest, TimeLimits) {
  struct Case {
    const char* name;
    Timeouts limits;
    json steps;
    Status expected;
  };
  // The second limit bounds silence and the third the whole run. In the first case one byte is
  // followed by a long sleep, so the 1s idle limit fires. In the second a byte every 200ms keeps
  // restarting the idle limit, and only the 2s total can end it.
  const std::vector<Case> cases{
      {"silent companion",
       Timeouts{30s, 1s, 600s},
       {{{"out", "x"}}, {{"sleepMs", 20000}}},
       fail("Stream idle timeout (no output for 1s)")},
      {"trickle past the overall limit",
       Timeouts{30s, 1s, 2s},
       {{{"repeat", -1}, {"steps", {{{"out", "x"}}, {{"sleepMs", 200}}}}}},
       fail("Stream exceeded absolute total deadline limit (2s)")},
  };
  for (const auto& c : cases) {
    set_test_timeouts(c.limits);
    FakeCompanion fake;
    fake.reply(json{{"verb", "stream-map"}, {"steps", c.steps}});
    auto stream = start();
    const auto started = std::chrono::steady_clock::now();
    const auto got = drain(stream);
    EXPECT_EQ(got.outcome, c.expected) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
    EXPECT_FALSE(got.bytes.empty()) << c.name;
    expect_killed(fake);
  }
}

TEST_F(LazerShareStreamTest, ConsumerThatStopsReadingTimesOutTheWrite) {
  set_test_timeouts(Timeouts{30s, 1s, 600s});
  FakeCompanion fake;
  fake.reply(json{{"verb", "stream-map"}, {"steps", {{{"outBytes", 4000000}}}}});
  auto stream = start();
  // Waits without reading, the reverse of drain(): reading would make room in the pipe and let the
  // blocked write go on.
  auto outcome = stream.completion.wait_for(10s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, Status(fail("Consumer write backpressure timeout")));
  // What went into the pipe before is still there, then end of data.
  const auto got = drain(stream);
  // The companion offers 4000000 bytes, but exactly one full pipe can have been accepted while
  // nobody was reading.
  EXPECT_EQ(got.bytes.size(), SHARE_PIPE_CAPACITY);
  expect_killed(fake);
}

TEST_F(LazerShareStreamTest, ConsumerGoingAwayStopsTheCompanion) {
  {
    // While the companion is quiet.
    FakeCompanion fake;
    fake.reply(json{{"verb", "stream-map"}, {"steps", {{{"out", "abc"}}, {{"sleepMs", 20000}}}}});
    auto stream = start();
    char buf[8];
    // Reading the three bytes first makes sure the companion has reached its sleep and the pipe is
    // empty, so the close is noticed with no write pending.
    ASSERT_EQ(stream.reader.read(buf, sizeof buf, {}, 5s), Result<std::size_t>(3));
    stream.reader.close();
    EXPECT_EQ(stream.completion.wait_for(5s),
              std::optional<Status>(fail("Consumer aborted stream (reader closed)")));
    expect_killed(fake);
  }
  {
    // While a write into the full pipe is pending.
    FakeCompanion fake;
    fake.reply(json{{"verb", "stream-map"}, {"steps", {{{"outBytes", 4000000}}}}});
    auto stream = start();
    ASSERT_TRUE(fake.wait_for_calls(1));
    // Gives the companion time to fill the pipe so that a write is blocked when the reader goes.
    // The reader is then destroyed rather than closed, and the message differs from the quiet
    // case.
    std::this_thread::sleep_for(300ms);
    { ShareStreamReader gone = std::move(stream.reader); }
    EXPECT_EQ(stream.completion.wait_for(5s),
              std::optional<Status>(fail("Consumer aborted stream: pipe closed")));
    expect_killed(fake);
  }
}

TEST_F(LazerShareStreamTest, AbortStopsTheCompanion) {
  FakeCompanion fake;
  fake.reply(json{{"verb", "stream-skin"}, {"steps", {{{"sleepMs", 20000}}}}});
  auto stream = start("skin");
  // Without this wait the abort could come before the companion runs, and expect_killed() would
  // find no call to check.
  ASSERT_TRUE(fake.wait_for_calls(1));
  stream.completion.abort();
  EXPECT_EQ(drain(stream).outcome, Status(fail("cancelled")));
  expect_killed(fake);
}

TEST_F(LazerShareStreamTest, GrandchildHoldingStandardErrorDelaysSuccessAtMostASecond) {
  FakeCompanion fake;
  // The companion exits, but its grandchild keeps standard error open for 20 seconds. Waiting for
  // end of file there would hold back a success that is already known, hence the 3s bound below.
  fake.reply(json{{"verb", "stream-map"},
                  {"steps", {{{"out", "pkg"}}, {{"grandchildMs", 20000}, {"keeps", "err"}}}}});
  auto stream = start();
  const auto started = std::chrono::steady_clock::now();
  const auto got = drain(stream);
  EXPECT_EQ(got.outcome, ok());
  EXPECT_EQ(got.bytes, "pkg");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(test::gone_soon(fake.grandchildren().at(0)));
}

TEST_F(LazerShareStreamTest, StandardErrorStillHeldAfterAFailedExitCountsAsEmpty) {
  FakeCompanion fake;
  fake.reply(json{{"verb", "stream-map"},
                  {"steps", {{{"grandchildMs", 20000}, {"keeps", "err"}}}},
                  {"stderr", "the first half of a mess"},
                  {"exit", 3}});
  auto stream = start();
  const auto got = drain(stream);
  // The text that was written is left out because its end was never seen; the failure is reported
  // as if standard error had been empty.
  EXPECT_EQ(got.outcome, fail("RirarEvovorozi stream failed (exit code: 3): Unknown error"));
  EXPECT_TRUE(test::gone_soon(fake.grandchildren().at(0)));
}

TEST_F(LazerShareStreamTest, StartFailureArrivesThroughTheCompletion) {
  test::TempDir dir;
  test::write_file(dir / "RirarEvovorozi", "not a program");
  ::chmod((dir / "RirarEvovorozi").c_str(), 0600);
  // The file exists but has no execute permission, so the lookup succeeds and the spawn fails.
  // That is why start() still gets a stream and the error has to travel through the completion.
  FakeCompanion fake(dir / "RirarEvovorozi");
  auto stream = start();
  const auto got = drain(stream);
  EXPECT_EQ(
      got.outcome,
      Status(fail("Failed to spawn companion streaming process: Permission denied (os error 13)")));
  EXPECT_EQ(got.bytes, "");
}

}  // namespace
}  // namespace quarn::lazer_library
