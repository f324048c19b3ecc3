// The verified import of an .osz into a Songs folder beside `unzip -q -d` of the same file, in
// the same run. Usage: bench_import [archive.osz ...]; without arguments a 200 MiB .osz is
// generated. The import hashes the file before and after and flushes what it wrote before
// placing the folder.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "quarn/archive/package.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/download/queue.hpp"

namespace fs = std::filesystem;
using namespace quarn;

int main(int argc, char** argv) {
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
    std::printf("  import_verified_beatmap %8.3f s  %8.1f MiB/s\n", ours, mib / ours);
    std::printf("  unzip -q -d             %8.3f s  %8.1f MiB/s\n", tools, mib / tools);
    std::printf("  ratio (ours / unzip)    %8.2f\n", ours / tools);
    std::printf("  peak RSS                %8.1f MiB\n", bench::peak_rss_mib());
  }
  fs::remove_all(scratch);
  return status;
}
