/*
 * Finds the sidecar executable by probing a series of places in order and returning the first
 * regular file. A path from the environment comes first, then the packaged resource folder, the
 * folders around the running executable, and those under APPDIR. One function gathers these inputs
 * from the process and another searches using only what it is given. The resource folder is shared
 * state under a mutex and counts only for lookups made after it is set.
 */
#include "quarn/lazer/companion_locator.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include "quarn/common/test_switches.hpp"

namespace quarn::lazer_library {

namespace fs = std::filesystem;

const char* const COMPANION_NOT_FOUND =
    "RirarEvovorozi sidecar binary was not found. Ensure RirarEvovorozi is installed or set "
    "RIRAR_EVOVOROZI_BIN.";

namespace {

// On Linux the native build comes without an extension; a Windows build run through Wine
// keeps its ".exe". Both are looked for at each place, the native one first.
constexpr std::array<std::string_view, 2> EXECUTABLE_NAMES = {"RirarEvovorozi",
                                                              "RirarEvovorozi.exe"};

// Relative to the parent of the executable's folder: /usr/bin/app gives the prefix /usr, so
// /usr/lib/quarn/resources is tried first.
constexpr std::array<std::string_view, 7> INSTALLED_LAYOUTS = {
    "lib/quarn/resources",        "lib/ex.quarn.desktop/resources",      "share/quarn/resources",
    "lib/Tolvek osu!/resources",  "lib/ex.tolvek.osu.desktop/resources", "lib/tolvek-osu/resources",
    "share/tolvek-osu/resources",
};

constexpr std::array<std::string_view, 5> APPDIR_LAYOUTS = {
    "usr/lib/ex.quarn.desktop/resources",
    "usr/lib/quarn/resources",
    "usr/lib/ex.tolvek.osu.desktop/resources",
    "usr/lib/Tolvek osu!/resources",
    "resources",
};

std::mutex RESOURCE_DIR_LOCK;
std::optional<fs::path> PACKAGED_RESOURCE_DIR;

// A regular file, links followed; anything unreadable does not qualify.
bool qualifies(const fs::path& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An unset variable gives none, while one set to nothing gives an empty path, which qualifies()
// rejects.
std::optional<fs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return fs::path(value);
}

// The link's target is the real file, so a start through a symlink still searches beside the
// actual executable. On failure those folders are left out.
std::optional<fs::path> own_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

// A path's parent folder, when it has one ("/" and a bare name have none).
std::optional<fs::path> parent_of(const fs::path& path) {
  // parent_path() of "/" is "/" itself, so the root is refused here; "/usr" still yields "/".
  if (!path.has_relative_path()) return std::nullopt;
  fs::path parent = path.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

}  // namespace

void set_packaged_resource_dir(const fs::path& dir) {
  std::lock_guard lock(RESOURCE_DIR_LOCK);
  // The first folder set stays for the life of the process; later calls change nothing.
  if (!PACKAGED_RESOURCE_DIR) PACKAGED_RESOURCE_DIR = dir;
}

std::optional<fs::path> packaged_resource_dir() {
  // The copy is made under the lock, so the caller can use it without holding anything.
  std::lock_guard lock(RESOURCE_DIR_LOCK);
  return PACKAGED_RESOURCE_DIR;
}

#ifdef QUARN_TEST_BUILD
void set_test_companion_override(std::optional<fs::path> path) {
  auto& switches = test_build::test_switches();
  std::lock_guard lock(switches.companion_lock);
  switches.companion = std::move(path);
}
#endif

Result<fs::path> resolve_companion_path_with(const std::optional<fs::path>& env_bin,
                                             const std::optional<fs::path>& resource_dir,
                                             const std::optional<fs::path>& exe_path,
                                             const std::optional<fs::path>& appdir) {
  // A path that does not qualify is no error: the search goes on.
  if (env_bin && qualifies(*env_bin)) return *env_bin;

  // Order is priority. For /opt/q/bin/app the executable's part is /opt/q/bin,
  // /opt/q/bin/resources, then the layouts under /opt/q.
  std::vector<fs::path> folders;
  if (resource_dir) {
    folders.push_back(*resource_dir);
    folders.push_back(*resource_dir / "resources");
  }
  if (exe_path) {
    if (auto dir = parent_of(*exe_path)) {
      folders.push_back(*dir);
      folders.push_back(*dir / "resources");
      // An executable directly under "/" has no prefix, so the installed layouts are skipped.
      if (auto prefix = parent_of(*dir)) {
        for (auto layout : INSTALLED_LAYOUTS) folders.push_back(*prefix / layout);
      }
    }
  }
  if (appdir) {
    for (auto layout : APPDIR_LAYOUTS) folders.push_back(*appdir / layout);
    folders.push_back(*appdir);
  }
  // Both names are tried before moving on, so an ".exe" in an earlier folder wins over a native
  // binary in a later one.
  for (const auto& folder : folders) {
    for (auto name : EXECUTABLE_NAMES) {
      fs::path candidate = folder / name;
      if (qualifies(candidate)) return candidate;
    }
  }
  return fail(COMPANION_NOT_FOUND);
}

Result<fs::path> rirar_evovorozi_path() {
  // An override that is not a regular file is passed over, and the normal lookup runs.
  if (auto forced = test_build::companion_override(); forced && qualifies(*forced)) {
    return *forced;
  }
  return resolve_companion_path_with(env_path("RIRAR_EVOVOROZI_BIN"), packaged_resource_dir(),
                                     own_executable(), env_path("APPDIR"));
}

}  // namespace quarn::lazer_library
