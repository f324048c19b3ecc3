// Runs the lazer companion once per request: a deadline, a cap on standard output, the
// beginning of standard error kept for messages, and the whole process group killed whenever
// the run is abandoned.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/common/child_process.hpp"
#include "quarn/common/result.hpp"

namespace quarn::lazer_library {

inline constexpr std::size_t COMPANION_STDOUT_LIMIT = 10'485'760;
inline constexpr std::size_t COMPANION_STDERR_KEEP = 65'536;
inline constexpr std::size_t COMPANION_DETAIL_LIMIT = 1'024;
inline constexpr std::size_t COMPANION_RAW_QUOTE_LIMIT = 256;

struct Timeouts {
  std::chrono::milliseconds command{30'000};
  std::chrono::milliseconds stream_idle{30'000};
  std::chrono::milliseconds stream_total{600'000};
};

// The override when a test set one, else the defaults (30 s, 30 s, 600 s).
Timeouts get_timeouts();
#ifdef QUARN_TEST_BUILD
// None restores the defaults.
void set_test_timeouts(std::optional<Timeouts> timeouts);
#endif

// The longest prefix of at most max_bytes bytes that ends on a character boundary.
std::string safe_truncate_str(std::string_view text, std::size_t max_bytes);

// The program line for the located companion: a ".csproj" path (case-sensitive) runs through
// "dotnet run --project {path} --", anything else is run directly.
child_process::Command companion_command(const std::filesystem::path& companion,
                                         const std::vector<std::string>& args);

// The data folder as the companion receives it: absolute, and refused rather than altered
// when it is not valid UTF-8, so the companion never reads some other folder.
Result<std::string> companion_data_dir_arg(const std::filesystem::path& data_dir);

// The detail of a failed run: its trimmed standard error, "Unknown error" when empty, or
// its first 1,024 bytes followed by "... (truncated)".
std::string companion_failure_detail(std::string_view trimmed_stderr);

// Locates the companion and runs it with args; the standard output, or one message.
Result<std::string> run_companion_command(const std::vector<std::string>& args);
// The same with an already located companion.
Result<std::string> run_companion_at(const std::filesystem::path& companion,
                                     const std::vector<std::string>& args);

}  // namespace quarn::lazer_library
