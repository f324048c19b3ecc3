// validate_content of an archive whose bytes sit in one big deflated entry (most beatmap sets
// are one audio file), beside `openssl dgst -sha256` on the same file, as alternated pairs in the
// same run, with the load average.
// Usage: bench_validate_one_entry [MiB of the entry, default 190]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "quarn/archive/validate.hpp"
#include "quarn/archive/zip.hpp"
#include "quarn/common/files.hpp"

namespace fs = std::filesystem;
using namespace quarn;

namespace {

// Deflates to a little over half its size, as encoded audio roughly does, so the inflater works
// through coded blocks rather than copying stored ones.
Status write_archive(const fs::path& path, std::uint64_t entry_mib) {
  files::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (fd.get() < 0) return fail(files::last_error_text());
  zip::FileWriter writer(fd.get());
  QUARN_TRY_STATUS(writer.begin_entry("Artist - Title (Mapper) [Hard].osu"));
  const std::string osu =
      "osu file format v14\n\n[General]\nAudioFilename: audio.mp3\n\n[HitObjects]\n256,192,0\n";
  QUARN_TRY_STATUS(writer.write(osu.data(), osu.size()));
  QUARN_TRY_STATUS(writer.begin_entry("audio.mp3"));
  bench::Noise noise;
  std::vector<char> block(1 << 20);
  for (std::uint64_t written = 0; written < (entry_mib << 20); written += block.size()) {
    for (std::size_t i = 0; i < block.size();) {
      const std::uint64_t word = noise.next();
      if ((word & 0xFF) < 24 && i > 4096) {
        // A short repeat of something recent.
        const std::size_t length = std::min<std::size_t>(4 + (word >> 8) % 60, block.size() - i);
        const std::size_t from = i - 1 - (word >> 16) % 4000;
        for (std::size_t k = 0; k < length; ++k) block[i + k] = block[from + k];
        i += length;
      } else {
        for (int k = 0; k < 6 && i < block.size(); ++k) {
          block[i++] = static_cast<char>(0x40 + ((word >> (8 + 8 * k)) & 0x1F));
        }
      }
    }
    QUARN_TRY_STATUS(writer.write(block.data(), block.size()));
  }
  return writer.finish();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t entry_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 190;
  const fs::path folder = bench::temp_folder("quarn-bench-one-entry");
  const fs::path path = folder / "set.osz";
  if (auto written = write_archive(path, entry_mib); !written) {
    std::fprintf(stderr, "writing the archive failed: %s\n", written.error().message().c_str());
    fs::remove_all(folder);
    return 1;
  }
  const std::string quoted = bench::shell_quote(path.string());
  const double load_before = bench::load_average();
  double ours = 1e300;
  double digest = 1e300;
  std::string error;
  for (int pair = 0; pair < 3 && error.empty(); ++pair) {
    ours = std::min(ours, bench::best_seconds(1, [&] {
                      const auto result = archive::validate_content(path);
                      if (!result) error = result.error().message();
                    }));
    digest = std::min(digest, bench::best_seconds(1, [&] {
                        bench::run_or_die("openssl dgst -sha256 " + quoted + " >/dev/null");
                      }));
  }
  if (!error.empty()) {
    std::fprintf(stderr, "validation failed: %s\n", error.c_str());
    fs::remove_all(folder);
    return 1;
  }
  const double mib = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
  std::printf("one %llu MiB entry in a %.1f MiB archive (load average %.1f, then %.1f)\n",
              static_cast<unsigned long long>(entry_mib), mib, load_before, bench::load_average());
  std::printf("  validate_content         %8.3f s  %8.1f MiB/s\n", ours, mib / ours);
  std::printf("  openssl dgst -sha256     %8.3f s  %8.1f MiB/s\n", digest, mib / digest);
  std::printf("  ratio (ours / openssl)   %8.2f\n", ours / digest);
  fs::remove_all(folder);
  return 0;
}
