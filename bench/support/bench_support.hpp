// Shared by the benchmarks: timing, peak memory, reference tools and test data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace quarn::bench {

// Best wall time of `runs` calls, in seconds.
double best_seconds(int runs, const std::function<void()>& body);

// The 1-minute load average, or -1 where it cannot be read.
double load_average();

// The same pseudo-random words on every run (xorshift64).
struct Noise {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

// Peak resident set of this process, in MiB.
double peak_rss_mib();

// Runs a shell command; exits the program when it fails.
void run_or_die(const std::string& command);

std::string shell_quote(const std::string& text);

// A beatmap set folder of about `total_mib` MiB: incompressible media files plus text .osu
// files, the same bytes on every run.
void make_beatmap_folder(const std::filesystem::path& folder, std::uint64_t total_mib);

// A fresh temporary folder for generated data.
std::filesystem::path temp_folder(const std::string& prefix);

}  // namespace quarn::bench
