// A second copy of the program for the crash tests: "import" stages an archive the way the share
// and catalog imports do and imports it into a stable installation, printing "staged" once its
// staging folder exists; "download" fetches one granted object into a folder with the real
// download code; "sweep" does what a restart does about leftovers. All use the environment's app
// data and temporary folders (and, for downloads, its test CA file and host mapping).
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "quarn/common/digest.hpp"
#include "quarn/download/file_names.hpp"
#include "quarn/download/leftovers.hpp"
#include "quarn/download/queue.hpp"
#include "quarn/download/share_delivery.hpp"
#include "quarn/download/verified_download.hpp"

namespace fs = std::filesystem;
using namespace quarn;

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "sweep") {
    leftovers::sweep_all();
    return 0;
  }
  // download <folder> <sha256> <size> <beatmap|skin> <title> <url>
  if (argc == 8 && std::string_view(argv[1]) == "download") {
    const share_download::ShareItemGrant grant{.sha256 = argv[3],
                                               .content_type = argv[5],
                                               .file_size = std::stoull(argv[4]),
                                               .title = argv[6],
                                               .difficulties = {},
                                               .download_url = argv[7]};
    const auto outcome = share_download::download_item(grant, argv[2], std::nullopt);
    if (!outcome) {
      std::fprintf(stderr, "%s\n", outcome.error().message().c_str());
      return 7;
    }
    const auto* archive = std::get_if<share_download::VerifiedArchive>(&*outcome);
    if (!archive) return 9;
    std::printf("%s\n", archive->path.c_str());
    return 0;
  }
  // import <archive> <Songs or Skins folder> <beatmap|skin>
  if (argc != 5 || std::string_view(argv[1]) != "import") return 2;
  const fs::path archive = argv[2];
  const fs::path target = argv[3];
  const bool beatmap = std::string_view(argv[4]) == "beatmap";
  auto staging_folder = share_download::create_staging_folder(
      temp_names::Form::share_stage, share_download::TEMP_FILE_SEQUENCE.fetch_add(1));
  if (!staging_folder) return 3;
  const fs::path staging = staging_folder->path();
  const fs::path staged = staging / archive.filename();
  std::error_code ec;
  fs::copy_file(archive, staged, ec);
  if (ec) return 4;
  std::printf("staged\n");
  std::fflush(stdout);
  auto queue = queue::QueueManager::create(staging / "queue.db");
  if (!queue) return 5;
  auto digest = queue::sha256_file(staged);
  if (!digest) return 6;
  auto imported = beatmap ? queue->import_verified_beatmap(staged, target, *digest)
                          : queue->import_verified_archive(staged, target,
                                                           archive.filename().string(), *digest);
  if (!imported) {
    std::fprintf(stderr, "%s\n", imported.error().message().c_str());
    return 7;
  }
  return share_download::remove_staging_folder(*staging_folder) ? 0 : 8;
}
