// How long the gate takes to refuse an overlap bomb: 100 entries that all share one Deflate
// kernel, declaring just under 2 GiB in total, beside what inflating every entry once costs
// (the work the gate does not do). Usage: bench_overlap_bomb
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "../../tests/archive/raw_zip.hpp"
#include "bench_support.hpp"
#include "quarn/archive/validate.hpp"
#include "quarn/common/files.hpp"

namespace fs = std::filesystem;
using namespace quarn;

namespace {

void write_whole(const fs::path& path, const std::string& bytes) {
  files::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd || !files::write_all(fd.get(), bytes)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// Inflates every entry of the archive once through the gate's reader.
std::uint64_t inflate_all(const fs::path& path) {
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto reader = zip::Reader::open(fd.get(), fs::file_size(path)).value();
  std::vector<char> buffer(65536);
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < reader.entry_count(); ++i) {
    auto content = reader.open_entry(reader.next_entry().value()).value();
    while (const std::size_t n = content.read(buffer.data(), buffer.size()).value()) total += n;
  }
  return total;
}

}  // namespace

int main() {
  // A random 4 KiB block repeated: Deflate takes it about 100 to 1, well inside the ratio limit.
  std::string block(4096, '\0');
  std::mt19937 random(5);
  for (auto& c : block) c = static_cast<char>(random());
  std::string kernel;
  while (kernel.size() < 20'000'000) kernel += block;
  const std::string osu = "osu file format v14\n[Metadata]\nVersion:Hard\n";
  const fs::path folder = bench::temp_folder("quarn-bench-bomb");
  const fs::path path = folder / "bomb.osz";
  write_whole(path, test::overlap_bomb(osu, 100, kernel));

  std::string message;
  const double refusal = bench::best_seconds(5, [&] {
    const auto result = archive::validate_content(path);
    message = result ? "accepted" : result.error().message();
  });
  std::uint64_t inflated = 0;
  const double inflating = bench::best_seconds(1, [&] { inflated = inflate_all(path); });
  std::printf("overlap bomb: %.1f KiB, 101 entries, %.1f MiB declared\n",
              static_cast<double>(fs::file_size(path)) / 1024.0,
              static_cast<double>(inflated) / (1024.0 * 1024.0));
  std::printf("  validate_content refuses in  %8.2f ms: %s\n", refusal * 1000.0, message.c_str());
  std::printf("  inflating every entry once   %8.2f ms\n", inflating * 1000.0);
  fs::remove_all(folder);
  return message == "invalid ZIP archive: entries overlap" ? 0 : 1;
}
