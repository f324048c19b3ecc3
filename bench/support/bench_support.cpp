/*
 * Takes wall time from steady_clock and processor time from getrusage, and supplies the shell
 * commands and generated folders the benchmarks work with. Processor time is the difference of two
 * usage() snapshots around a call, while peak memory is whatever high-water mark stands
 * afterwards. A failing command or temporary folder ends the process, so callers go on only after
 * success.
 */
#include "bench_support.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace quarn::bench {

double best_seconds(int runs, const std::function<void()>& body) {
  // Larger than a real timing, so the first run replaces it; with no runs it is returned as it is.
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

// Sorts its own copy, so the caller's values keep their order, which paired runs rely on. For 4,
// 1, 3, 2 it gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

Usage usage(Who who) {
  rusage used{};
  ::getrusage(who == Who::self ? RUSAGE_SELF : RUSAGE_CHILDREN, &used);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  // Linux reports ru_maxrss in KiB, hence the division by 1024.
  return {.cpu_seconds = seconds(used.ru_utime) + seconds(used.ru_stime),
          .faults = used.ru_minflt + used.ru_majflt,
          .peak_rss_mib = static_cast<double>(used.ru_maxrss) / 1024.0};
}

Measurement measure(const std::function<void()>& body, Who who) {
  // Both snapshots lie outside the clock readings, so getrusage adds nothing to the wall time.
  // With Who::children, body must wait for its processes, or their time is missing from the second
  // snapshot.
  const Usage before = usage(who);
  const auto start = std::chrono::steady_clock::now();
  body();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const Usage after = usage(who);
  return {.wall_seconds = took.count(),
          .cpu_seconds = after.cpu_seconds - before.cpu_seconds,
          .peak_rss_mib = after.peak_rss_mib};
}

double load_average() {
  double load = 0;
  return ::getloadavg(&load, 1) == 1 ? load : -1;
}

double peak_rss_mib() {
  return usage(Who::self).peak_rss_mib;
}

double children_peak_rss_mib() {
  return usage(Who::children).peak_rss_mib;
}

double image_peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // Skips the six characters of the label; stod passes over the blanks and stops before the kB
    // unit.
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void reset_peak_rss() {
  // Writing 5 makes Linux lower VmHWM to the current resident size. The temporary stream flushes
  // as the statement ends, so the reset is done on return.
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote closes, an escaped one follows
      // and a new one opens: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

void run_or_die(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", command.c_str());
    std::exit(1);
  }
}

void make_beatmap_folder(const std::filesystem::path& folder, std::uint64_t total_mib) {
  std::filesystem::create_directories(folder);
  Noise noise;
  // 95% goes to media and the rest to text. For 100 MiB each media file is due 4.75 MiB, which
  // whole 1 MiB blocks round up to 5 MiB; each .osu file gets 128 KiB of hit objects, plus the end
  // of its last line.
  const std::uint64_t media_bytes = (total_mib << 20) * 95 / 100;
  const int media_files = 20;
  std::vector<std::uint64_t> block(1 << 17);
  for (int i = 0; i < media_files; ++i) {
    std::ofstream out(folder / ("media" + std::to_string(i) + (i % 2 ? ".mp3" : ".jpg")),
                      std::ios::binary);
    for (std::uint64_t written = 0; written < media_bytes / media_files;
         written += block.size() * 8) {
      for (auto& word : block) word = noise.next();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * 8));
    }
  }
  const std::uint64_t text_bytes = (total_mib << 20) - media_bytes;
  const int osu_files = 40;
  for (int i = 0; i < osu_files; ++i) {
    std::ofstream out(folder / ("Artist - Title (Mapper) [Diff " + std::to_string(i) + "].osu"));
    out << "osu file format v14\n\n[General]\nAudioFilename: "
           "media1.mp3\n\n[Metadata]\nVersion:Diff "
        << i << "\n\n[HitObjects]\n";
    std::uint64_t written = 0;
    while (written < text_bytes / osu_files) {
      const std::string line = std::to_string(noise.next() % 512) + "," +
                               std::to_string(noise.next() % 384) + "," + std::to_string(written) +
                               ",1,0,0:0:0:0:\n";
      out << line;
      written += line.size();
    }
  }
}

std::filesystem::path temp_folder(const std::string& prefix) {
  // mkdtemp replaces the six X's in place, so it needs a writable string, which then holds the
  // real path. Removing the folder is left to the caller.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return pattern;
}

}  // namespace quarn::bench
