// The verified import of an .osz into a Songs folder beside `unzip -q -d` of the same file, in
// the same run. Usage: bench_import [archive.osz ...]; without arguments a 200 MiB .osz is
// generated. The import hashes the file before extracting it and again behind the extraction,
// writes the files on several threads and flushes them, together, before placing the folder.
//
// Two figures per archive: the best of three imports inside this process, and paired runs of
// whole processes, one `bench_import --once` that does exactly one import and exits against one
// `unzip -q -d`, taken alternately so that both meet the same load; the median of the pairs'
// ratios is the figure.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "quarn/archive/extract.hpp"
#include "quarn/archive/package.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/download/queue.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace quarn;
using bench::median;

namespace {

constexpr double IN_PROCESS_TARGET = 0.6;
constexpr double WHOLE_PROCESS_TARGET = 1.0;
constexpr int PAIRS = 7;

// One import into `songs` and nothing else: the process the paired runs time. Its peak memory
// is written into `peak_file`.
int import_once(const fs::path& archive, const fs::path& songs, const std::string& sha,
                const fs::path& peak_file) {
  const auto queue = queue::QueueManager::create(songs.parent_path() / "queue-once.db");
  if (!queue) {
    std::fprintf(stderr, "%s\n", queue.error().message().c_str());
    return 1;
  }
  const auto imported = queue->import_verified_beatmap(archive, songs, sha);
  if (!imported) {
    std::fprintf(stderr, "%s\n", imported.error().message().c_str());
    return 1;
  }
  std::ofstream(peak_file) << bench::image_peak_rss_mib();
  return 0;
}

// Starts the program (searched on PATH), waits for it and returns its wall time and usage.
bench::Measurement run_process(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return bench::measure(
      [&] {
        pid_t child = 0;
        if (::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
          std::fprintf(stderr, "cannot start %s\n", argv[0]);
          std::exit(1);
        }
        int status = 0;
        if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
          std::fprintf(stderr, "%s failed\n", argv[0]);
          std::exit(1);
        }
      },
      bench::Who::children);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string_view(argv[1]) == "--once") {
    return import_once(argv[2], argv[3], argv[4], argv[5]);
  }
  std::vector<fs::path> archives(argv + 1, argv + argc);
  const fs::path scratch = bench::temp_folder("quarn-bench-import");
  if (archives.empty()) {
    bench::make_beatmap_folder(scratch / "Set", 200);
    if (auto packaged = archive::package_local_folder(scratch / "Set", scratch / "set.osz", "osz");
        !packaged) {
      std::fprintf(stderr, "packaging failed: %s\n", packaged.error().message().c_str());
      return 1;
    }
    fs::remove_all(scratch / "Set");
    archives.push_back(scratch / "set.osz");
  }
  const auto queue = queue::QueueManager::create(scratch / "queue.db");
  if (!queue) {
    std::fprintf(stderr, "%s\n", queue.error().message().c_str());
    return 1;
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  std::printf("cores %u, extraction threads %zu\n", std::thread::hardware_concurrency(),
              zip::default_extract_threads());
  int status = 0;
  for (const auto& path : archives) {
    const auto sha = digest::sha256_file(path);
    if (!sha) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), sha.error().message().c_str());
      return 1;
    }
    std::string error;
    const double ours = bench::best_seconds(3, [&] {
      fs::remove_all(scratch / "Songs");
      const auto imported = queue->import_verified_beatmap(path, scratch / "Songs", *sha);
      if (!imported) error = imported.error();
    });
    if (!error.empty()) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
      status = 1;
      continue;
    }
    const double tools = bench::best_seconds(3, [&] {
      fs::remove_all(scratch / "unzipped");
      bench::run_or_die("unzip -q -d " + bench::shell_quote((scratch / "unzipped").string()) + " " +
                        bench::shell_quote(path.string()));
    });
    const double mib = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
    std::printf("%s (%.1f MiB)\n", path.filename().c_str(), mib);
    std::printf("  in process, best of 3\n");
    std::printf("    import_verified_beatmap %8.3f s  %8.1f MiB/s\n", ours, mib / ours);
    std::printf("    unzip -q -d             %8.3f s  %8.1f MiB/s\n", tools, mib / tools);
    std::printf("    ratio (ours / unzip)    %8.2f  (target %.1f)\n", ours / tools,
                IN_PROCESS_TARGET);
    std::printf("    peak RSS                %8.1f MiB\n", bench::peak_rss_mib());

    std::vector<double> our_times, unzip_times, ratios;
    std::vector<double> our_cpu, unzip_cpu;
    double our_peak = 0;
    for (int pair = 0; pair < PAIRS; ++pair) {
      fs::remove_all(scratch / "Songs");
      fs::remove_all(scratch / "unzipped");
      // Alternate which one goes first, so neither always finds the other's writeback running.
      auto run_ours = [&] {
        const bench::Measurement run =
            run_process({self, "--once", path.string(), (scratch / "Songs").string(), *sha,
                         (scratch / "peak").string()});
        double peak = 0;
        std::ifstream(scratch / "peak") >> peak;
        our_peak = std::max(our_peak, peak);
        return run;
      };
      auto run_unzip = [&] {
        return run_process({"unzip", "-q", "-d", (scratch / "unzipped").string(), path.string()});
      };
      bench::Measurement a, b;
      if (pair % 2 == 0) {
        a = run_ours();
        b = run_unzip();
      } else {
        b = run_unzip();
        a = run_ours();
      }
      our_times.push_back(a.wall_seconds);
      unzip_times.push_back(b.wall_seconds);
      our_cpu.push_back(a.cpu_seconds);
      unzip_cpu.push_back(b.cpu_seconds);
      ratios.push_back(a.wall_seconds / b.wall_seconds);
    }
    std::printf("  whole processes, median of %d alternating pairs\n", PAIRS);
    std::printf("    bench_import --once     %8.3f s  cpu %6.3f s  peak RSS %6.1f MiB\n",
                median(our_times), median(our_cpu), our_peak);
    std::printf("    unzip -q -d             %8.3f s  cpu %6.3f s\n", median(unzip_times),
                median(unzip_cpu));
    std::printf("    ratio (ours / unzip)    %8.2f  (target %.1f; pairs %.2f .. %.2f)\n",
                median(ratios), WHOLE_PROCESS_TARGET,
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
  }
  fs::remove_all(scratch);
  return status;
}
