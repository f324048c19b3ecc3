// The share package stream of a folder beside `zip -6 -r -q -X` and `tar cf - . | pigz -6` of the
// same folder, in the same run. Usage: bench_share_stream [folder ...]; without arguments a
// 200 MiB beatmap folder (about 220 MB of files) is generated. Each folder is packaged twice, and
// the two passes must give identical bytes; a third pass on one compression thread must too.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "quarn/archive/parallel_deflate.hpp"
#include "quarn/archive/share_stream.hpp"
#include "quarn/common/digest.hpp"

namespace fs = std::filesystem;
using namespace quarn;

namespace {

// Measures how fast a folder becomes a share package and checks that its bytes do not depend on
// timing or thread count. Each folder goes through the package stream three times, and every pass
// is reduced to a digest, a size and an error text, so no package is kept in memory for
// comparison. Only the first pass is timed; the other two exist for the identity check. The zip
// and pigz references run after all three have succeeded, and a failed folder is reported and
// skipped while the rest still run.
struct Pass {
  std::string sha256;
  std::uint64_t size = 0;
  std::string error;
};

using bench::load_average;

// Drains the stream to its end before asking the task for its outcome. A read error and a normal
// end leave the loop the same way, so the error text comes from the task, while the digest covers
// whatever bytes arrived.
Pass hash_stream(share_stream::PackageStream& stream) {
  Pass pass;
  digest::Sha256 hash;
  std::vector<char> buffer(65536);
  for (;;) {
    const auto n = stream.reader.read(buffer.data(), buffer.size());
    if (!n || *n == 0) break;
    hash.update(buffer.data(), *n);
    pass.size += *n;
  }
  if (auto done = stream.task.wait(); !done) pass.error = done.error();
  pass.sha256 = hash.finish();
  return pass;
}

Pass stream_once(const fs::path& folder) {
  auto stream = share_stream::stable_package_stream(folder, false);
  if (!stream) return Pass{.sha256 = {}, .size = 0, .error = stream.error()};
  return hash_stream(*stream);
}

// The same package written on one compression thread.
Pass stream_on_one_thread(const fs::path& folder) {
  // The entries are collected here because this path calls the package writer directly, which is
  // what lets it pass a thread count of 1.
  auto entries = share_stream::collect_entries(folder, false, {});
  if (!entries) return Pass{.sha256 = {}, .size = 0, .error = entries.error()};
  auto pipe = std::make_shared<runtime::BytePipe>(share_stream::PIPE_CAPACITY);
  auto result = std::make_shared<runtime::OneShot<Status>>();
  // The writer needs its own thread because the pipe between it and the reader has a set capacity,
  // while the package can be far larger. It borrows the locals by reference; being declared after
  // them, the jthread is joined before they are destroyed.
  std::jthread writer([&] {
    // The status is stored before the write end is closed, so it is already there when the closing
    // ends the reader's loop. A failed write closes the pipe too, and its error then reaches the
    // Pass through the task.
    result->set(share_stream::write_package(*pipe, *entries, {}, 1));
    pipe->close_write();
  });
  share_stream::PackageStream stream{share_stream::PackageReader(pipe),
                                     share_stream::PackageTask(result, {})};
  return hash_stream(stream);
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
    // Adds up the uncompressed file sizes. This one total is the numerator of all three MB/s
    // figures, so the differing output sizes do not affect them.
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
      if (item.is_regular_file()) bytes += item.file_size();
    }
    Pass first;
    Pass second;
    const bench::Measurement run = bench::measure([&] { first = stream_once(folder); });
    const double ours = run.wall_seconds;
    // CPU time over wall time: 8 s of CPU in 2 s of wall time prints as 4.0 cores busy.
    const double cores = run.cpu_seconds / ours;
    second = stream_once(folder);
    const Pass single = stream_on_one_thread(folder);
    if (!first.error.empty() || !second.error.empty() || !single.error.empty()) {
      std::fprintf(stderr, "%s: %s%s%s\n", folder.c_str(), first.error.c_str(),
                   second.error.c_str(), single.error.c_str());
      status = 1;
      continue;
    }
    // Read before the zip and pigz runs, so the figure belongs to the three package passes.
    const double peak = bench::peak_rss_mib();
    const fs::path zip_out = scratch / "reference.zip";
    const double zip_seconds = bench::best_seconds(1, [&] {
      // zip updates an archive that already exists, so the one left by the previous folder has to
      // go first. The pigz output needs no such step, as the shell's redirection truncates it.
      fs::remove(zip_out);
      bench::run_or_die("cd " + bench::shell_quote(folder.string()) + " && zip -6 -r -q -X " +
                        bench::shell_quote(zip_out.string()) + " .");
    });
    const fs::path pigz_out = scratch / "reference.tar.gz";
    const double pigz_seconds = bench::best_seconds(1, [&] {
      bench::run_or_die("cd " + bench::shell_quote(folder.string()) +
                        " && tar cf - . | pigz -6 > " + bench::shell_quote(pigz_out.string()));
    });
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("%s (%.1f MB of files, load average %.2f)\n", folder.filename().c_str(), mb,
                load_average());
    std::printf("  package stream       %8.3f s  %8.1f MB/s  (%llu bytes)\n", ours, mb / ours,
                static_cast<unsigned long long>(first.size));
    std::printf("  zip -6 -r -q -X      %8.3f s  %8.1f MB/s  (%llu bytes)\n", zip_seconds,
                mb / zip_seconds, static_cast<unsigned long long>(fs::file_size(zip_out)));
    std::printf("  tar cf - | pigz -6   %8.3f s  %8.1f MB/s  (%llu bytes)\n", pigz_seconds,
                mb / pigz_seconds, static_cast<unsigned long long>(fs::file_size(pigz_out)));
    std::printf("  ratio (ours / zip)   %8.2f\n", ours / zip_seconds);
    std::printf("  ratio (ours / pigz)  %8.2f\n", ours / pigz_seconds);
    std::printf("  compression threads  %8zu  (%.1f cores busy on average)\n",
                zip::default_deflate_threads(), cores);
    std::printf("  blocks in flight     %8zu  x %zu KiB\n", zip::BLOCKS_IN_FLIGHT,
                zip::DEFLATE_BLOCK / 1024);
    // Comparing the first pass with each of the others is enough to show that all three agree. A
    // mismatch still prints the timings but makes the exit status 1.
    const bool same = first.sha256 == second.sha256 && first.size == second.size &&
                      first.sha256 == single.sha256 && first.size == single.size;
    std::printf("  passes identical     %8s  (two passes and one on a single thread)\n",
                same ? "yes" : "NO");
    std::printf("  peak RSS             %8.1f MiB\n", peak);
    if (!same) status = 1;
  }
  fs::remove_all(scratch);
  return status;
}
