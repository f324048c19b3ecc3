/*
 * Runs the companion as a child process and returns its standard output as text, or one error
 * message. run_companion_at spawns the command, then repeats three steps: check the limits, ask
 * whether the child has ended, and let pump empty the pipes. After the exit it waits a short
 * further time for remaining output, then judges the result by exit status and content. An Outputs
 * value carries the state between that loop and pump. The pipes have to be emptied while the child
 * runs, since a child blocked on a full pipe could not reach its exit.
 */
#include "quarn/lazer/companion_runner.hpp"

#include <poll.h>

#include <mutex>

#include <fmt/format.h>

#include "quarn/common/json.hpp"
#include "quarn/common/test_switches.hpp"
#include "quarn/common/text.hpp"
#include "quarn/lazer/companion_locator.hpp"

namespace quarn::lazer_library {
namespace {

using namespace std::chrono_literals;
using child_process::Clock;

constexpr std::size_t STDOUT_CHUNK = 8'192;
constexpr std::size_t STDERR_CHUNK = 4'096;
// Longest sleep between two checks of the child in the main loop; arriving output ends the sleep
// sooner.
constexpr auto POLL_INTERVAL = 10ms;
// How long the output may lag behind the child's exit (a result wait, then a drain wait).
constexpr auto OUTPUT_AFTER_EXIT = 650ms;

std::string cap_message() {
  return fmt::format("RirarEvovorozi stdout exceeded maximum buffer limit ({} bytes)",
                     COMPANION_STDOUT_LIMIT);
}

// Both pipes of one run, read as they become ready.
struct Outputs {
  std::string out;
  std::string err;
  bool out_open = true;
  bool err_open = true;
  bool over_cap = false;
  std::optional<std::string> out_error;
};

// Waits up to the given time and takes at most one chunk from each pipe, so callers repeat it. End
// of file, a read error or an overflow closes the pipe concerned and clears its open flag, which
// is how the callers learn that nothing more will come.
void pump(child_process::Child& child, Outputs& o, std::chrono::milliseconds wait) {
  // poll ignores a negative descriptor, so a closed pipe drops out. With both closed the call
  // simply sleeps for the wait, which keeps the main loop from spinning until the child exits.
  pollfd fds[2] = {{o.out_open ? child.out().get() : -1, POLLIN, 0},
                   {o.err_open ? child.err().get() : -1, POLLIN, 0}};
  // A timeout and an interrupted poll both return here without reading; the caller's own deadline
  // decides whether to try again.
  if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) return;
  // Tests for any event and not just POLLIN, because a hang-up may be reported alone and must
  // still lead to the read that finds end of file.
  if (o.out_open && fds[0].revents != 0) {
    char chunk[STDOUT_CHUNK];
    auto r = child_process::read_ready(child.out().get(), chunk, sizeof chunk);
    if (!r) {
      o.out_error = "Error reading stdout: " + r.error();
      o.out_open = false;
      child.out().reset();
    } else if (r->eof) {
      o.out_open = false;
      // Exactly 10,485,760 bytes are accepted; one more trips the cap. What was collected is then
      // released at once, as an overflowing run returns only an error.
      child.out().reset();
    } else if (o.out.size() + r->bytes > COMPANION_STDOUT_LIMIT) {
      o.over_cap = true;
      o.out.clear();
      o.out.shrink_to_fit();
      o.out_open = false;
      child.out().reset();
    } else {
      o.out.append(chunk, r->bytes);
    }
  }
  if (o.err_open && fds[1].revents != 0) {
    char chunk[STDERR_CHUNK];
    auto r = child_process::read_ready(child.err().get(), chunk, sizeof chunk);
    if (!r || r->eof) {
      o.err_open = false;
      // Beyond the kept amount the bytes are read and dropped, so a talkative child does not
      // stall. With 65,000 bytes held, a chunk of 4,096 adds just the 536 that still fit.
      child.err().reset();
    } else if (o.err.size() < COMPANION_STDERR_KEEP) {
      o.err.append(chunk, std::min(r->bytes, COMPANION_STDERR_KEEP - o.err.size()));
    }
  }
}

std::chrono::milliseconds until(Clock::time_point deadline, std::chrono::milliseconds most) {
  // Rounds up, so 0.3 ms left becomes a wait of 1 ms and not a busy run of zero waits. A deadline
  // already past gives 0, and a distant one gives most.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return std::clamp(left, 0ms, most);
}

// Recognises a reply that reports its own failure. Text that does not parse, a value that is not
// an object, and an ok that is missing or not a boolean all count as no such reply.
bool is_ok_false_reply(std::string_view out) {
  auto parsed = json_read::parse_strict(out);
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("ok");
  return it != parsed->end() && it->is_boolean() && !it->get<bool>();
}

}  // namespace

Timeouts get_timeouts() {
  const auto set = test_build::companion_timeouts();
  if (!set) return Timeouts{};
  return Timeouts{set->command, set->stream_idle, set->stream_total};
}

#ifdef QUARN_TEST_BUILD
void set_test_timeouts(std::optional<Timeouts> timeouts) {
  auto& switches = test_build::test_switches();
  // One lock covers both the reset and the new value.
  std::lock_guard lock(switches.companion_lock);
  switches.companion_timeouts.reset();
  if (timeouts) {
    switches.companion_timeouts = test_build::CompanionTimeouts{
        timeouts->command, timeouts->stream_idle, timeouts->stream_total};
  }
}
#endif

std::string safe_truncate_str(std::string_view text, std::size_t max_bytes) {
  return std::string(text::truncate_at_char_boundary(text, max_bytes));
}

child_process::Command companion_command(const std::filesystem::path& companion,
                                         const std::vector<std::string>& args) {
  child_process::Command command;
  if (companion.extension() == ".csproj") {
    command.program = "dotnet";
    command.search_path = true;
    // The closing "--" ends dotnet's own options, so arguments such as "--limit" reach the
    // companion and are not taken by dotnet.
    command.args = {"run", "--project", companion.native(), "--"};
  } else {
    command.program = companion.native();
  }
  command.args.insert(command.args.end(), args.begin(), args.end());
  return command;
}

Result<std::string> companion_data_dir_arg(const std::filesystem::path& data_dir) {
  if (!text::is_valid_utf8(data_dir.native())) {
    return fail("The lazer data folder path is not valid UTF-8, so it cannot be passed on");
  }
  if (data_dir.empty()) return fail("The lazer data folder path is empty");
  std::error_code ec;
  // Makes "lazer" in /home/u into "/home/u/lazer" without requiring that it exists. An absolute
  // path begins with a slash here, so it cannot be mistaken for an option.
  const auto absolute = std::filesystem::absolute(data_dir, ec);
  if (ec) return fail("The lazer data folder path cannot be made absolute", ec.message());
  return absolute.native();
}

std::string companion_failure_detail(std::string_view trimmed_stderr) {
  if (trimmed_stderr.empty()) return "Unknown error";
  // Exactly 1,024 bytes are kept whole; the suffix appears from 1,025 on.
  if (trimmed_stderr.size() <= COMPANION_DETAIL_LIMIT) return std::string(trimmed_stderr);
  return safe_truncate_str(trimmed_stderr, COMPANION_DETAIL_LIMIT) + "... (truncated)";
}

Result<std::string> run_companion_command(const std::vector<std::string>& args) {
  QUARN_TRY(const auto companion, rirar_evovorozi_path());
  return run_companion_at(companion, args);
}

Result<std::string> run_companion_at(const std::filesystem::path& companion,
                                     const std::vector<std::string>& args) {
  auto spawned = child_process::Child::spawn(companion_command(companion, args));
  if (!spawned) return fail("Failed to spawn RirarEvovorozi", spawned.error());
  child_process::Child child = std::move(*spawned);

  const auto limit = get_timeouts().command;
  const auto deadline = Clock::now() + limit;
  Outputs o;
  child_process::ExitStatus status;
  for (;;) {
    // The deadline is tested before the exit, so a child found finished only after it still counts
    // as timed out.
    if (Clock::now() >= deadline) {
      child.kill_and_reap();
      const double seconds = std::chrono::duration<double>(limit).count();
      return fail(fmt::format("RirarEvovorozi timed out after {:.1f} seconds", seconds));
    }
    if (o.over_cap) {
      child.kill_and_reap();
      return fail(cap_message());
    }
    auto ended = child.try_wait();
    if (!ended) {
      child.kill_and_reap();
      return fail("Error waiting for RirarEvovorozi", ended.error());
    }
    if (*ended) {
      // The status is held back until the output is in, because a failing exit may still come with
      // a usable reply.
      status = **ended;
      break;
    }
    pump(child, o, until(deadline, POLL_INTERVAL));
  }

  // The child has ended; its output may still be in flight, or held by something it started.
  const auto collect_until = Clock::now() + OUTPUT_AFTER_EXIT;
  while (o.out_open && Clock::now() < collect_until) pump(child, o, until(collect_until, 50ms));
  if (o.out_open) {
    child.reap(true);
    return fail("Timed out waiting for RirarEvovorozi stdout EOF");
  }
  if (o.out_error || o.over_cap) {
    child.reap(o.err_open);
    return fail(o.out_error ? *o.out_error : cap_message());
  }
  // Standard error gets a fresh window of its own, so the two waits can add up to 1.3 seconds
  // after the exit, outside the command limit.
  const auto err_until = Clock::now() + OUTPUT_AFTER_EXIT;
  while (o.err_open && Clock::now() < err_until) pump(child, o, until(err_until, 50ms));
  child.reap(o.err_open);

  // Malformed bytes are replaced before the text is parsed or quoted in a message.
  std::string out = text::decode_utf8_lossy(o.out);
  if (status.success()) return out;
  // A failing exit with an ok=false reply is handed on as output, so the caller can read the
  // companion's own error from it and not a generic exit message.
  if (is_ok_false_reply(out)) return out;
  // Standard error still held open by a descendant after the wait counts as empty: what came so
  // far may be a fragment.
  const std::string err = o.err_open ? std::string() : text::decode_utf8_lossy(o.err);
  return fail(fmt::format("RirarEvovorozi failed ({}): {}", status.describe(),
                          companion_failure_detail(text::trim(err))));
}

}  // namespace quarn::lazer_library
