// validate_content against sha256sum + unzip -tq, and against `openssl dgst -sha256` alone (the
// hash every validation pays), on the same archives in the same run, with the load average.
// Usage: bench_validate_content [archive ...]; without arguments a 200 MiB .osz is generated.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "quarn/archive/package.hpp"
#include "quarn/archive/validate.hpp"

namespace fs = std::filesystem;
using namespace quarn;

// Times the content validation of each archive against command-line tools that read the same file,
// taking the best of three runs for each. Without arguments it builds one archive in a temporary
// folder and measures that. An archive that fails validation is reported and skipped, which makes
// the exit status 1 but lets the remaining ones run.
int main(int argc, char** argv) {
  std::vector<fs::path> archives(argv + 1, argv + argc);
  fs::path generated;
  if (archives.empty()) {
    generated = bench::temp_folder("quarn-bench-validate");
    bench::make_beatmap_folder(generated / "Set", 200);
    const auto osz = generated / "set.osz";
    if (auto packaged = archive::package_local_folder(generated / "Set", osz, "osz"); !packaged) {
      std::fprintf(stderr, "packaging failed: %s\n", packaged.error().message().c_str());
      return 1;
    }
    // Only the packed file is measured, so the source files are dropped as soon as the archive
    // exists.
    fs::remove_all(generated / "Set");
    archives.push_back(osz);
  }
  int status = 0;
  for (const auto& path : archives) {
    std::string error;
    const double ours = bench::best_seconds(3, [&] {
      const auto result = archive::validate_content(path);
      // The lambda cannot leave the loop over the archives itself, so it passes the failure out
      // through this string, which is tested once the three runs are over.
      if (!result) error = result.error();
    });
    if (!error.empty()) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
      status = 1;
      continue;
    }
    const std::string quoted = bench::shell_quote(path.string());
    // The two tools run one after the other, so this is the sum of both times, and unzip starts
    // only if sha256sum succeeded.
    const double tools = bench::best_seconds(3, [&] {
      bench::run_or_die("sha256sum " + quoted + " >/dev/null && unzip -tq " + quoted +
                        " >/dev/null");
    });
    const double digest = bench::best_seconds(
        3, [&] { bench::run_or_die("openssl dgst -sha256 " + quoted + " >/dev/null"); });
    // The size is that of the archive, not of its unpacked content: 200 MiB validated in 0.5 s
    // prints as 400 MiB/s.
    const double mib = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
    std::printf("%s (%.1f MiB, load average %.1f)\n", path.filename().c_str(), mib,
                bench::load_average());
    std::printf("  validate_content         %8.3f s  %8.1f MiB/s\n", ours, mib / ours);
    std::printf("  sha256sum + unzip -tq    %8.3f s  %8.1f MiB/s\n", tools, mib / tools);
    std::printf("  openssl dgst -sha256     %8.3f s  %8.1f MiB/s\n", digest, mib / digest);
    std::printf("  ratio (ours / tools)     %8.2f\n", ours / tools);
    std::printf("  ratio (ours / openssl)   %8.2f\n", ours / digest);
    std::printf("  peak RSS of this process %8.1f MiB\n", bench::peak_rss_mib());
  }
  // The path stays empty when archives were named on the command line, so the user's own files are
  // never deleted.
  if (!generated.empty()) fs::remove_all(generated);
  return status;
}
