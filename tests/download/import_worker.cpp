// A second copy of the program for the crash tests: "import" stages an archive the way the share
// and catalog imports do and imports it into a stable installation, printing "staged" once its
// staging folder exists (given a count, it also holds still once it has written that many files
// into the hidden folder it fills, printing "cut"); "download" fetches one granted object into a
// folder with the real download code; "sweep" does what a restart does about leftovers, and with a
// file saved by a save dialog also what a save there does; "hold" makes one temporary name as the
// program does, holds it and prints its path. All use the environment's app data and temporary
// folders (and, for downloads, its test CA file and host mapping).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "quarn/app/path_scope.hpp"
#include "quarn/archive/difficulties.hpp"
#include "quarn/archive/files_io.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/common/temp_names.hpp"
#include "quarn/download/file_names.hpp"
#include "quarn/download/leftovers.hpp"
#include "quarn/download/queue.hpp"
#include "quarn/download/share_delivery.hpp"
#include "quarn/download/verified_download.hpp"

namespace fs = std::filesystem;
using namespace quarn;

namespace {

// Where an import holds still: after this many files made in a hidden folder right below this
// one. Set before the import starts its threads.
std::size_t cut_after = 0;
std::string cut_below;
std::atomic<std::size_t> made_there{0};

// Whether a file made in this folder is one of the import's own in its hidden folder.
bool in_hidden_folder(int dir) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  return std::string_view(target, static_cast<std::size_t>(n)).starts_with(cut_below + "/.");
}

// Never returns: the test ends the process here.
[[noreturn]] void hold_still() {
  for (;;) ::pause();
}

}  // namespace

// Every openat of the program's own code comes here (the worker is linked with --wrap=openat):
// once the import has made its count of files, it makes no more. The thread that made the last
// one says so; every thread that would make another waits where it is.
extern "C" int __real_openat(int dir, const char* path, int flags, ...);
extern "C" int __wrap_openat(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (cut_after == 0 || (flags & O_CREAT) == 0 || !in_hidden_folder(dir)) {
    return __real_openat(dir, path, flags, mode);
  }
  const std::size_t made = made_there.fetch_add(1) + 1;
  if (made > cut_after) hold_still();
  const int fd = __real_openat(dir, path, flags, mode);
  if (made == cut_after) {
    static constexpr char CUT[] = "cut\n";
    (void)::write(STDOUT_FILENO, CUT, sizeof CUT - 1);
  }
  return fd;
}

namespace {

// hold <subset_archive|subset_cut|package_file|settings_backup> <folder> [<beatmap set>]
int hold(std::string_view form, const fs::path& folder, const char* set) {
  using temp_names::Form;
  const std::uint64_t ns = temp_names::clock_nanoseconds();
  files::Fd held;
  fs::path path;
  if (form == "subset_archive") {
    if (set == nullptr) return 2;
    // Each holder's own name: the sequence starts again in every process.
    char id[13];
    std::snprintf(id, sizeof id, "%012x", static_cast<unsigned>(::getpid()));
    path = folder / share_download::subset_temp_name(std::string(id) + std::string(52, 'a'));
    auto cut = archive::package_selected_difficulties(set, path, {"Easy.osu"});
    if (!cut) {
      std::fprintf(stderr, "%s\n", cut.error().message().c_str());
      return 3;
    }
    held = std::move(*cut);
  } else {
    const Form chosen = form == "subset_cut"     ? Form::subset_cut
                        : form == "package_file" ? Form::package_file
                                                 : Form::settings_backup;
    auto reserved = archive::reserve_new_file(folder, [&](int attempt) {
      return temp_names::make(chosen, {.seq = static_cast<std::uint64_t>(attempt), .ns = ns});
    });
    if (!reserved) return 3;
    path = reserved->path;
    held = std::move(reserved->fd);
  }
  std::printf("%s\n", path.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  // sweep [<file a save dialog returned>]
  if (argc <= 3 && argc >= 2 && std::string_view(argv[1]) == "sweep") {
    leftovers::sweep_all();
    if (argc == 3) {
      path_scope::grant_pick(argv[2], path_scope::Pick::save_file);
      if (!path_scope::open_replace(argv[2])) return 3;
    }
    return 0;
  }
  if ((argc == 4 || argc == 5) && std::string_view(argv[1]) == "hold")
    return hold(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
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
  // import <archive> <Songs or Skins folder> <beatmap|skin> [<files before it holds still>]
  if ((argc != 5 && argc != 6) || std::string_view(argv[1]) != "import") return 2;
  const fs::path archive = argv[2];
  const fs::path target = argv[3];
  const bool beatmap = std::string_view(argv[4]) == "beatmap";
  if (argc == 6) {
    cut_after = std::strtoul(argv[5], nullptr, 10);
    cut_below = fs::weakly_canonical(target).string();
  }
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
