// Shared by the benchmarks: timing, peak memory, reference tools and test data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quarn::bench {

// Best wall time of `runs` calls, in seconds.
double best_seconds(int runs, const std::function<void()>& body);

// The middle value (the mean of the two middle ones for an even count); 0 for none.
double median(std::vector<double> values);

// Whose use getrusage reports: this process's threads, or its waited-for children.
enum class Who { self, children };

// What `who` has used so far: processor time (user and system), page faults, peak resident set.
struct Usage {
  double cpu_seconds = 0;
  long faults = 0;  // minor and major
  double peak_rss_mib = 0;
};
Usage usage(Who who = Who::self);

// One measured call: its wall time, the processor time `who` spent over it, and the peak
// resident set of `who` after it (a high-water mark, so it includes what came before).
struct Measurement {
  double wall_seconds = 0;
  double cpu_seconds = 0;
  double peak_rss_mib = 0;
};
Measurement measure(const std::function<void()>& body, Who who = Who::self);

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

// Peak resident set of the largest waited-for child, in MiB.
double children_peak_rss_mib();

// Peak resident set of this process image since it was started (VmHWM begins anew at exec,
// where getrusage carries a parent's peak over to its child) or since reset_peak_rss(), in MiB.
double image_peak_rss_mib();
void reset_peak_rss();

// Runs a shell command; exits the program when it fails.
void run_or_die(const std::string& command);

std::string shell_quote(const std::string& text);

// A beatmap set folder of about `total_mib` MiB: incompressible media files plus text .osu
// files, the same bytes on every run.
void make_beatmap_folder(const std::filesystem::path& folder, std::uint64_t total_mib);

// A fresh temporary folder for generated data.
std::filesystem::path temp_folder(const std::string& prefix);

}  // namespace quarn::bench
