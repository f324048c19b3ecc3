/*
 * Chooses the folder that holds the webview's data: the current one if it exists, else the first
 * existing folder under an older name, else the current path with its parent created. Nothing is
 * moved or renamed, so an older folder stays in use in place.
 */
#include "quarn/app/profile_migration.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "quarn/platform/known_folders.hpp"

namespace quarn::app::profile_migration {

namespace fs = std::filesystem;

namespace {

// path_scope.cpp refuses replacing writes inside the folder this name leads to, so changing it
// moves that protection as well.
constexpr const char* CURRENT_NAME = "ex.quarn.desktop";
// Order is priority: when both folders exist, the first is used.
constexpr const char* LEGACY_NAMES[] = {"ex.tolvek.osu.desktop", "Tolvek osu!"};

// Yes, no, or the reason the question could not be answered. Only a missing entry is a clear
// no; anything else on the way (access denied, a file where a folder should be) is a failure.
Result<bool> probe(const fs::path& path) {
  // stat follows links, so a link whose target is gone counts as missing.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(std::generic_category().message(errno));
}

}  // namespace

Result<fs::path> canonical_webview_data_dir() {
  auto base = platform::local_app_data_dir();
  if (!base) return fail("Unable to resolve LOCALAPPDATA directory for quarn");
  return *base / CURRENT_NAME;
}

std::vector<fs::path> legacy_webview_data_dirs() {
  auto base = platform::local_app_data_dir();
  if (!base) return {};
  std::vector<fs::path> out;
  for (const char* name : LEGACY_NAMES) out.push_back(*base / name);
  return out;
}

Result<fs::path> resolve_webview_data_dir_with_paths(const fs::path& current,
                                                     const std::vector<fs::path>& legacy) {
  auto here = probe(current);
  // Stops here instead of trying the older names, as a folder that exists but cannot be reached
  // would otherwise be passed over.
  if (!here) {
    return fail("Failed to access canonical webview directory " + current.string() + ": " +
                here.error());
  }
  if (*here) return current;
  for (const auto& candidate : legacy) {
    auto found = probe(candidate);
    if (!found) {
      return fail("Failed to inspect legacy webview candidate " + candidate.string() + ": " +
                  found.error());
    }
    if (*found) return candidate;
  }
  const fs::path parent = current.parent_path();
  // A bare relative name has no parent to create. Otherwise only the parent is made, so the
  // returned folder itself may not exist yet.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      return fail("Failed to create parent directory for " + current.string() + ": " +
                  ec.message());
    }
  }
  return current;
}

Result<fs::path> resolve_webview_data_dir() {
  QUARN_TRY(fs::path current, canonical_webview_data_dir());
  return resolve_webview_data_dir_with_paths(current, legacy_webview_data_dirs());
}

}  // namespace quarn::app::profile_migration
