// Times the library rescan over a Songs folder beside reference tools on the same tree, in the
// same run: a cold rescan (empty library) against find + md5sum over the .osu files, one md5sum
// at a time, eight at a time and one per core (xargs -P), a warm
// rescan (nothing changed) against find, and a rescan after 1% of the .osu files were touched
// against find + md5sum over the touched files. The cold rescan is timed twice: as the first
// rescan of a process of its own, start-up and exit included, beside the references (which are
// whole processes too), and as a later rescan of this process; the warm rescan likewise, since
// every start of the program makes one in a fresh process. Each row shows the load average
// taken when its runs ended. It also counts, through inotify
// in separate untimed runs, the .osu files the rescan opens and the ones it reads from.
//
//   quarn_rescan_bench SONGS_DIR [--reps N]
//   quarn_rescan_bench --rescan-once   (one rescan of the library in XDG_DATA_HOME, then exits)
//   quarn_rescan_bench --library WORK_DIR SONGS_DIR   (a library of SONGS_DIR in
//       WORK_DIR/data-0 after one rescan, to run --rescan-once on by hand)
//   quarn_rescan_bench --empty-library WORK_DIR SONGS_DIR   (the same before any rescan, for a
//       cold --rescan-once by hand)

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "quarn/common/text.hpp"
#include "quarn/library/installations.hpp"
#include "quarn/library/scan_generation.hpp"

namespace fs = std::filesystem;
using namespace quarn;
using quarn::bench::shell_quote;

namespace {

using bench::load_average;
using bench::median;

// The best of several runs: on a shared machine the slower runs measure the neighbours.
double best(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}

// The processor time of the last timed run, ours or a reference command's.
double last_cpu_ms = 0;

double time_shell(const std::string& command) {
  int rc = 0;
  const bench::Measurement run =
      bench::measure([&] { rc = std::system(command.c_str()); }, bench::Who::children);
  last_cpu_ms = run.cpu_seconds * 1e3;
  if (rc != 0) {
    std::fprintf(stderr, "reference command failed (%d): %s\n", rc, command.c_str());
    std::exit(1);
  }
  return run.wall_seconds * 1e3;
}

bool is_osu(const fs::path& path) {
  return text::ascii_lower(path.extension().string()) == ".osu";
}

// Counts opens of and reads from the .osu files of a tree while it lives, through an inotify
// watch on each of them; a reader thread keeps the event queue from overflowing. Folders are
// not watched: their own opens and listings would fill the queue faster than a reader beside
// a rescan on every core empties it.
class OsuOpenCounter {
 public:
  // With `reads`, reads are counted too: a cold rescan reads too much at once for the queue.
  OsuOpenCounter(const std::vector<fs::path>& osu_files, bool reads)
      : mask_(IN_OPEN | IN_DONT_FOLLOW | (reads ? IN_ACCESS : 0)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    for (const auto& file : osu_files) add(file);
    ready_ = watches_ > 0 && !failed_add_;
    reader_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) drain();
      }
    });
  }
  ~OsuOpenCounter() {
    reader_ = {};
    if (fd_ >= 0) ::close(fd_);
  }
  bool ready() const { return ready_; }
  // Why not, when not ready.
  int error() const { return error_; }
  struct Counts {
    std::uint64_t opened = 0;
    std::optional<std::uint64_t> read;
  };
  // Stops counting; nothing when the queue overflowed.
  std::optional<Counts> finish() {
    reader_ = {};
    drain();
    if (overflow_) return std::nullopt;
    if (!(mask_ & IN_ACCESS)) return Counts{opens_.load(), std::nullopt};
    return Counts{opens_.load(), reads_.load()};
  }

 private:
  void add(const fs::path& file) {
    if (::inotify_add_watch(fd_, file.c_str(), mask_) < 0) {
      if (!failed_add_) error_ = errno;
      failed_add_ = true;
    } else {
      ++watches_;
    }
  }
  void drain() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_Q_OVERFLOW) overflow_ = true;
        if (event->mask & IN_OPEN) ++opens_;
        // One event per read call; a file read in several pieces counts once per piece.
        if (event->mask & IN_ACCESS) ++reads_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }
  std::uint32_t mask_;
  int fd_ = -1;
  std::size_t watches_ = 0;
  bool failed_add_ = false;
  int error_ = 0;
  bool ready_ = false;
  std::atomic<bool> overflow_{false};
  std::atomic<std::uint64_t> opens_{0};
  std::atomic<std::uint64_t> reads_{0};
  std::jthread reader_;
};

// Paired runs: ours beside the references (a cold one between the two).
struct PairedRuns {
  std::vector<double> ours, theirs, parallel, ours_cpu, parallel_cpu, ratios, parallel_ratios;
  // Beside eight md5sum processes at a time, what a user with `xargs -P8` would run.
  std::vector<double> eight, eight_ratios;
};

struct Tree {
  std::vector<fs::path> osu_files;
  std::uint64_t entries = 0;
};

Tree survey(const fs::path& songs) {
  Tree tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(songs, ec), end; !ec && it != end; it.increment(ec)) {
    ++tree.entries;
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && is_osu(it->path())) {
      tree.osu_files.push_back(it->path());
    }
  }
  std::sort(tree.osu_files.begin(), tree.osu_files.end());
  return tree;
}

// A fresh library in its own data folder, with the Songs folder registered as a stable
// installation (through a link named Songs when the folder has another name).
void fresh_library(const fs::path& work, int index, const fs::path& songs) {
  const fs::path data = work / ("data-" + std::to_string(index));
  fs::create_directories(data);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  fs::path registered = songs;
  if (!text::ascii_iequals(songs.filename().string(), "songs")) {
    const fs::path install = work / ("install-" + std::to_string(index));
    fs::create_directories(install);
    fs::create_directory_symlink(songs, install / "Songs");
    registered = install / "Songs";
  }
  auto record = library::register_installation(registered.string(), "stable", "bench");
  if (!record) {
    std::fprintf(stderr, "cannot register %s: %s\n", registered.c_str(),
                 record.error().message().c_str());
    std::exit(1);
  }
}

double time_rescan(std::size_t expect_difficulties) {
  std::optional<decltype(library::scan_generation())> scanned;
  const bench::Measurement run = bench::measure([&] { scanned = library::scan_generation(); });
  last_cpu_ms = run.cpu_seconds * 1e3;
  const auto& result = *scanned;
  if (!result || result->scanned_installations.size() != 1 ||
      result->snapshot.beatmaps.size() < expect_difficulties) {
    std::fprintf(stderr, "rescan failed: %s\n",
                 result ? "unexpected result" : result.error().message().c_str());
    std::exit(1);
  }
  return run.wall_seconds * 1e3;
}

std::optional<OsuOpenCounter::Counts> counted_rescan(const fs::path& songs,
                                                     const std::vector<fs::path>& osu_files,
                                                     std::size_t expect, bool reads = true) {
  OsuOpenCounter counter(osu_files, reads);
  if (!counter.ready()) {
    std::fprintf(stderr, "cannot watch every .osu file below %s: %s\n", songs.c_str(),
                 std::strerror(counter.error()));
    return std::nullopt;
  }
  time_rescan(expect);
  auto counts = counter.finish();
  if (!counts) std::fprintf(stderr, "the queue of file events overflowed; nothing counted\n");
  return counts;
}

void touch(const std::vector<fs::path>& files, int round) {
  const timespec now{static_cast<time_t>(::time(nullptr) + round + 1), 0};
  const timespec times[2] = {now, now};
  for (const auto& file : files) ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

void row(const char* phase, double ours, double reference, double target, double load,
         const char* what) {
  const double ratio = ours / reference;
  std::printf("%-12s %10.1f %14.1f %8.2f %8.1f  %-4s %6.1f  %s\n", phase, ours, reference, ratio,
              target, ratio <= target ? "ok" : "SLOW", load, what);
}

std::string counts_text(const std::optional<OsuOpenCounter::Counts>& counts) {
  if (!counts) return "n/a";
  const std::string opened = std::to_string(counts->opened) + " opened";
  if (!counts->read) return opened + " (reads not counted)";
  return opened + ", " + std::to_string(*counts->read) + " reads";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--rescan-once") {
    auto result = library::scan_generation();
    return result && result->scanned_installations.size() == 1 ? 0 : 1;
  }
  if (argc == 4 && std::string_view(argv[1]) == "--library") {
    // A library of the Songs folder for profiling runs of --rescan-once by hand.
    fresh_library(argv[2], 0, fs::canonical(argv[3]));
    auto result = library::scan_generation();
    return result && result->scanned_installations.size() == 1 ? 0 : 1;
  }
  if (argc == 4 && std::string_view(argv[1]) == "--empty-library") {
    fresh_library(argv[2], 0, fs::canonical(argv[3]));
    return 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: quarn_rescan_bench SONGS_DIR [--reps N]\n");
    return 2;
  }
  std::error_code ec;
  const fs::path songs = fs::canonical(argv[1], ec);
  if (ec || !fs::is_directory(songs)) {
    std::fprintf(stderr, "not a folder: %s\n", argv[1]);
    return 2;
  }
  int reps = 5;
  if (argc >= 4 && std::string_view(argv[2]) == "--reps") reps = std::max(1, std::atoi(argv[3]));

  char work_template[] = "/tmp/quarn-rescan-bench-XXXXXX";
  if (::mkdtemp(work_template) == nullptr) return 1;
  const fs::path work = work_template;

  const Tree tree = survey(songs);
  std::vector<fs::path> touched;
  for (std::size_t i = 0; i < tree.osu_files.size(); i += 100) touched.push_back(tree.osu_files[i]);
  {
    std::ofstream list(work / "touched.list", std::ios::binary);
    for (const auto& f : touched) list << f.native() << '\0';
  }
  const std::string quoted = shell_quote(songs.string());
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::string cold_ref =
      "find " + quoted + " -type f -iname '*.osu' -print0 | xargs -0 -r md5sum > /dev/null";
  const std::string cold_parallel_ref = "find " + quoted +
                                        " -type f -iname '*.osu' -print0 | xargs -0 -r -P" +
                                        std::to_string(cores) + " md5sum > /dev/null";
  const std::string cold_eight_ref =
      "find " + quoted + " -type f -iname '*.osu' -print0 | xargs -0 -r -P8 md5sum > /dev/null";
  const std::string warm_ref = "find " + quoted + " > /dev/null";
  const std::string touched_ref = warm_ref + " && xargs -0 -r md5sum < " +
                                  shell_quote((work / "touched.list").string()) + " > /dev/null";

  std::printf(
      "rescan benchmark: %s\n%zu .osu files, %llu entries, %u cores, %d runs each "
      "(best of them; cold also as the median of paired runs), load average %.1f\n\n",
      songs.c_str(), tree.osu_files.size(), static_cast<unsigned long long>(tree.entries), cores,
      reps, load_average());
  // Files that the reader refuses are not indexed; most real trees index nearly all.
  const std::size_t expect = 0;

  // Warm the page cache once so that neither side pays for the first read from disk.
  time_shell(cold_ref);

  // Each cold rescan runs between the two references, so that all three see the same load.
  int library_index = 0;
  const auto cold_runs = [&](const std::function<double()>& rescan) {
    PairedRuns runs;
    for (int i = 0; i < reps; ++i) {
      fresh_library(work, library_index++, songs);
      runs.theirs.push_back(time_shell(cold_ref));
      runs.ours.push_back(rescan());
      runs.ours_cpu.push_back(last_cpu_ms);
      runs.parallel.push_back(time_shell(cold_parallel_ref));
      runs.parallel_cpu.push_back(last_cpu_ms);
      runs.ratios.push_back(runs.ours.back() / runs.theirs.back());
      runs.parallel_ratios.push_back(runs.ours.back() / runs.parallel.back());
      runs.eight.push_back(time_shell(cold_eight_ref));
      runs.eight_ratios.push_back(runs.ours.back() / runs.eight.back());
    }
    return runs;
  };
  // The first rescan of a process: a process of our own, timed as the references are.
  const std::string self = shell_quote(fs::read_symlink("/proc/self/exe").string());
  const PairedRuns first = cold_runs([&] { return time_shell(self + " --rescan-once"); });
  const double first_load = load_average();
  const PairedRuns later = cold_runs([&] { return time_rescan(expect); });
  const double later_load = load_average();
  const double cold_ours = best(later.ours), cold_ref_ms = best(later.theirs);
  const double cold_parallel_ms = best(later.parallel);
  const double cold_ours_median = median(later.ours), cold_parallel_median = median(later.parallel);
  const double cold_cpu = median(later.ours_cpu), cold_parallel_cpu = median(later.parallel_cpu);

  std::vector<double> ours, theirs;
  for (int i = 0; i < reps; ++i) {
    theirs.push_back(time_shell(warm_ref));
    ours.push_back(time_rescan(expect));
  }
  const double warm_ours = best(ours), warm_ref_ms = best(theirs);
  const double warm_load = load_average();
  const auto warm_opens = counted_rescan(songs, tree.osu_files, expect);

  // The library is warm now; each fresh process finds it so, as the program does when it starts.
  PairedRuns warm_first;
  for (int i = 0; i < reps; ++i) {
    warm_first.theirs.push_back(time_shell(warm_ref));
    warm_first.ours.push_back(time_shell(self + " --rescan-once"));
    warm_first.ours_cpu.push_back(last_cpu_ms);
    warm_first.ratios.push_back(warm_first.ours.back() / warm_first.theirs.back());
  }
  const double warm_first_load = load_average();

  ours.clear();
  theirs.clear();
  for (int i = 0; i < reps; ++i) {
    touch(touched, i);
    theirs.push_back(time_shell(touched_ref));
    ours.push_back(time_rescan(expect));
  }
  const double touched_ours = best(ours), touched_ref_ms = best(theirs);
  const double touched_load = load_average();
  touch(touched, reps);
  const auto touched_opens = counted_rescan(songs, tree.osu_files, expect);

  fresh_library(work, library_index++, songs);
  const auto cold_opens = counted_rescan(songs, tree.osu_files, expect, false);

  std::printf("%-12s %10s %14s %8s %8s %11s\n", "phase", "ours ms", "reference ms", "ratio",
              "target", "load");
  row("cold", cold_ours, cold_ref_ms, 1.5, later_load, "find + md5sum over the .osu files");
  row("cold", cold_ours, cold_parallel_ms, 1.0, later_load,
      "find + md5sum, one per core (xargs -P)");
  row("cold", cold_ours, best(later.eight), 1.0, later_load,
      "find + md5sum, eight at a time (xargs -P8)");
  row("cold, first", best(first.ours), best(first.parallel), 1.0, first_load,
      "the same, our rescan as a process of its own");
  row("cold, first", best(first.ours), best(first.eight), 1.0, first_load,
      "find + md5sum, eight at a time, our rescan as a process of its own");
  row("warm", warm_ours, warm_ref_ms, 2.0, warm_load, "find");
  row("warm, first", best(warm_first.ours), best(warm_first.theirs), 2.0, warm_first_load,
      "find, our rescan as a process of its own");
  std::printf("%-12s %10.1f %14.1f %8.2f %8s       %6.1f  %s\n", "1% touched", touched_ours,
              touched_ref_ms, touched_ours / touched_ref_ms, "-", touched_load,
              "find + md5sum over the touched files");
  std::printf(
      "\ncold, medians of %d paired runs: ours %.1f ms, md5sum one per core %.1f ms; ratio of "
      "each pair %.2f (one md5sum: %.2f)\n",
      reps, cold_ours_median, cold_parallel_median, median(later.parallel_ratios),
      median(later.ratios));
  std::printf(
      "cold, first rescan of a process, medians of %d paired runs: ours %.1f ms, md5sum one per "
      "core %.1f ms, eight at a time %.1f ms; ratio of each pair %.2f, against eight %.2f (one "
      "md5sum: %.2f); processor time %.0f ms\n",
      reps, median(first.ours), median(first.parallel), median(first.eight),
      median(first.parallel_ratios), median(first.eight_ratios), median(first.ratios),
      median(first.ours_cpu));
  std::printf(
      "warm, first rescan of a process, medians of %d paired runs: ours %.1f ms, find %.1f ms; "
      "ratio of each pair %.2f; processor time %.0f ms\n",
      reps, median(warm_first.ours), median(warm_first.theirs), median(warm_first.ratios),
      median(warm_first.ours_cpu));
  std::printf(
      "cold, processor time: ours %.0f ms, %.1f cores used; md5sum one per core %.0f ms, %.1f "
      "cores used\n",
      cold_cpu, cold_cpu / cold_ours_median, cold_parallel_cpu,
      cold_parallel_cpu / cold_parallel_median);
  std::printf("load average at the end: %.1f\n", load_average());
  std::printf("\n.osu files the rescan touched (target for warm: 0 opened)\n");
  std::printf("  cold:        %s\n", counts_text(cold_opens).c_str());
  std::printf("  warm:        %s\n", counts_text(warm_opens).c_str());
  std::printf("  %zu touched: %s\n", touched.size(), counts_text(touched_opens).c_str());
  fs::remove_all(work, ec);
  const bool pass = cold_ours / cold_ref_ms <= 1.5 && warm_ours / warm_ref_ms <= 2.0 &&
                    best(warm_first.ours) / best(warm_first.theirs) <= 2.0 &&
                    warm_opens.has_value() && warm_opens->opened == 0;
  return pass ? 0 : 1;
}
