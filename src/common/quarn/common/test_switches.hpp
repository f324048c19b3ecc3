// The test build's switches in one record: what the environment says at start-up (where the
// tests' fake service is reached and trusted, where the program records what it was asked, what
// stands in for the desktop's own dialogs and helpers) and the values tests set to shorten a
// limit or stand in for the clock or the kernel. The release build has no record: there each
// reader below is the product's own value, fixed at compile time, so its callers need no branch
// of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#ifdef QUARN_TEST_BUILD
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>
#endif

namespace quarn::test_build {

// The lazer companion's limits a test sets in place of the defaults.
struct CompanionTimeouts {
  std::chrono::milliseconds command;
  std::chrono::milliseconds stream_idle;
  std::chrono::milliseconds stream_total;
};

#ifdef QUARN_TEST_BUILD
struct TestSwitches {
  // QUARN_TEST_CA_FILE: a CA file that replaces the system's store.
  std::string ca_file;
  // QUARN_TEST_CONNECT_TO: "host:port:addr:port" entries, comma separated, redirecting
  // connections to a local address.
  std::vector<std::string> connect_to;
  // QUARN_TEST_COMMAND_RECORD: the file that receives the name of every table command.
  std::string command_record;
  // QUARN_TEST_REPLY_PART_SIZE: hands replies to the page in parts of this size.
  std::optional<std::uint64_t> reply_part_size;
  // QUARN_TEST_DIALOG_ANSWER: the file a file dialog takes its answer from.
  std::optional<std::string> dialog_answer;
  // QUARN_TEST_SANDBOX_HELPER: the program started in place of the sandbox helper.
  std::optional<std::string> sandbox_helper;
  // QUARN_TEST_AUDIO_START_FAILURES: while positive, a start of the audio server fails, and
  // the count goes down by one.
  std::atomic<int> audio_start_failures{0};

  // When positive, the download speed floor's window in milliseconds; the bytes a window needs
  // shrink with it.
  std::atomic<std::int64_t> speed_floor_window_ms{-1};
  // When positive, the limit in milliseconds on a download's reply head.
  std::atomic<std::int64_t> download_head_limit_ms{-1};
  // When not negative, the nanosecond clock of the download's temporary names reads this value.
  std::atomic<std::int64_t> temp_name_clock{-1};
  // While positive, each entry the lazer exports listing reads (other than "." and "..") is lost
  // as an unreadable one, and the count goes down by one.
  std::atomic<int> exports_unreadable_entries{0};
  // Opening beneath a folder takes the component-by-component path, as on a kernel without
  // openat2.
  std::atomic<bool> without_openat2{false};
  // The archive gate leaves out its checks that every extractor writes each name, type and
  // mode alike and reads local ZIP64 sizes alike, so the fuzz oracle can be shown to see them.
  std::atomic<bool> archive_reading_checks_off{false};

  // Guards the one below.
  std::mutex places_opened_lock;
  // Run where the rescan and the audio preview have checked and opened the folders they read,
  // before they read them: a test swaps a folder for a link there.
  std::function<void()> places_opened;

  // Guards the two below.
  std::mutex companion_lock;
  // The lazer companion tried before every other path.
  std::optional<std::filesystem::path> companion;
  std::optional<CompanionTimeouts> companion_timeouts;
};

// The environment's part is read at the first call, which the program makes as it starts.
TestSwitches& test_switches();

inline std::chrono::milliseconds speed_floor_window(std::chrono::milliseconds own) {
  const std::int64_t ms = test_switches().speed_floor_window_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : own;
}
inline std::chrono::milliseconds download_head_limit(std::chrono::milliseconds own) {
  const std::int64_t ms = test_switches().download_head_limit_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : own;
}
inline std::optional<std::int64_t> fixed_temp_name_clock() {
  const std::int64_t fixed = test_switches().temp_name_clock.load();
  if (fixed < 0) return std::nullopt;
  return fixed;
}
inline bool without_openat2() {
  return test_switches().without_openat2.load();
}
inline bool archive_reading_checks_off() {
  return test_switches().archive_reading_checks_off.load();
}
inline std::optional<std::uint64_t> reply_part_size() {
  return test_switches().reply_part_size;
}
inline void places_opened() {
  auto& switches = test_switches();
  std::function<void()> hook;
  {
    std::lock_guard lock(switches.places_opened_lock);
    hook = switches.places_opened;
  }
  if (hook) hook();
}
inline std::string sandbox_helper(std::string own) {
  return test_switches().sandbox_helper.value_or(std::move(own));
}
inline bool audio_start_fails() {
  auto& failures = test_switches().audio_start_failures;
  int left = failures.load();
  while (left > 0 && !failures.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}
inline std::optional<std::filesystem::path> companion_override() {
  auto& switches = test_switches();
  std::lock_guard lock(switches.companion_lock);
  return switches.companion;
}
inline std::optional<CompanionTimeouts> companion_timeouts() {
  auto& switches = test_switches();
  std::lock_guard lock(switches.companion_lock);
  return switches.companion_timeouts;
}
#else
constexpr std::chrono::milliseconds speed_floor_window(std::chrono::milliseconds own) {
  return own;
}
constexpr std::chrono::milliseconds download_head_limit(std::chrono::milliseconds own) {
  return own;
}
constexpr std::optional<std::int64_t> fixed_temp_name_clock() {
  return std::nullopt;
}
constexpr bool without_openat2() {
  return false;
}
constexpr bool archive_reading_checks_off() {
  return false;
}
constexpr std::optional<std::uint64_t> reply_part_size() {
  return std::nullopt;
}
constexpr void places_opened() {}
inline std::string sandbox_helper(std::string own) {
  return own;
}
constexpr bool audio_start_fails() {
  return false;
}
inline std::optional<std::filesystem::path> companion_override() {
  return std::nullopt;
}
constexpr std::optional<CompanionTimeouts> companion_timeouts() {
  return std::nullopt;
}
#endif

}  // namespace quarn::test_build
