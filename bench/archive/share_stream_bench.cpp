// The share package stream of a folder beside `zip -6 -r -q -X` of the same folder, in the same
// run. Usage: bench_share_stream [folder ...]; without arguments a 200 MiB beatmap folder is
// generated. Each folder is packaged twice, and the two passes must give identical bytes.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "quarn/archive/share_stream.hpp"
#include "quarn/common/digest.hpp"

namespace fs = std::filesystem;
using namespace quarn;

namespace {

struct Pass {
  std::string sha256;
  std::uint64_t size = 0;
  std::string error;
};

Pass stream_once(const fs::path& folder) {
  Pass pass;
  auto stream = share_stream::stable_package_stream(folder, false);
  if (!stream) {
    pass.error = stream.error();
    return pass;
  }
  digest::Sha256 hash;
  std::vector<char> buffer(65536);
  for (;;) {
    const auto n = stream->reader.read(buffer.data(), buffer.size());
    if (!n || *n == 0) break;
    hash.update(buffer.data(), *n);
    pass.size += *n;
  }
  if (auto done = stream->task.wait(); !done) pass.error = done.error();
  pass.sha256 = hash.finish();
  return pass;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> folders(argv + 1, argv + argc);
  const fs::path scratch = bench::temp_folder("quarn-bench-stream");
  if (folders.empty()) {
    bench::make_beatmap_folder(scratch / "Set", 200);
    folders.push_back(scratch / "Set");
  }
  int status = 0;
  for (const auto& folder : folders) {
    std::uint64_t bytes = 0;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
      if (item.is_regular_file()) bytes += item.file_size();
    }
    Pass first;
    Pass second;
    const double ours = bench::best_seconds(1, [&] { first = stream_once(folder); });
    second = stream_once(folder);
    if (!first.error.empty() || !second.error.empty()) {
      std::fprintf(stderr, "%s: %s%s\n", folder.c_str(), first.error.c_str(), second.error.c_str());
      status = 1;
      continue;
    }
    const fs::path zip_out = scratch / "reference.zip";
    const double tools = bench::best_seconds(1, [&] {
      fs::remove(zip_out);
      bench::run_or_die("cd " + bench::shell_quote(folder.string()) + " && zip -6 -r -q -X " +
                        bench::shell_quote(zip_out.string()) + " .");
    });
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("%s (%.1f MB of files)\n", folder.filename().c_str(), mb);
    std::printf("  package stream       %8.3f s  %8.1f MB/s  (%llu bytes)\n", ours, mb / ours,
                static_cast<unsigned long long>(first.size));
    std::printf("  zip -6 -r -q -X      %8.3f s  %8.1f MB/s  (%llu bytes)\n", tools, mb / tools,
                static_cast<unsigned long long>(fs::file_size(zip_out)));
    std::printf("  ratio (ours / zip)   %8.2f\n", ours / tools);
    std::printf("  two passes identical %8s\n",
                first.sha256 == second.sha256 && first.size == second.size ? "yes" : "NO");
    std::printf("  peak RSS             %8.1f MiB\n", bench::peak_rss_mib());
    if (first.sha256 != second.sha256) status = 1;
  }
  fs::remove_all(scratch);
  return status;
}
