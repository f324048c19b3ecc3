#include "quarn/app/path_scope.hpp"

#include <mutex>
#include <optional>
#include <vector>

#include "quarn/app/profile_migration.hpp"
#include "quarn/common/files.hpp"
#include "quarn/library/database.hpp"
#include "quarn/library/installations.hpp"

namespace quarn::path_scope {

namespace fs = std::filesystem;

namespace {

struct Place {
  fs::path root;  // links resolved
  bool beneath;   // a folder: what lies beneath it is granted too
};

std::mutex MUTEX;
std::vector<Place> GRANTED;

// The path with its links resolved: the path itself when it exists, else its nearest existing
// parent with the rest appended and "." and ".." taken out as written.
std::optional<fs::path> resolved(const fs::path& path) {
  // A NUL byte would cut the name short where the system reads it.
  if (!path.is_absolute() || path.native().find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  return out.lexically_normal();
}

bool covers(const Place& place, const fs::path& target) {
  if (place.beneath) return files::is_within(target, place.root);
  return target == place.root;
}

void grant(const fs::path& path, bool beneath) {
  const auto root = resolved(path);
  if (!root) return;
  std::lock_guard lock(MUTEX);
  GRANTED.push_back(Place{*root, beneath});
}

// The places granted beyond this run's picks, read afresh at every check: the registered
// installations (the library is their record across runs) and the program's own folders.
std::vector<Place> standing_places() {
  std::vector<Place> out;
  const auto add = [&out](const fs::path& folder) {
    if (const auto root = resolved(folder)) out.push_back(Place{*root, true});
  };
  // A library that cannot be read grants nothing.
  if (const auto installations = library::list()) {
    for (const auto& installation : *installations) add(installation.path);
  }
  add(library::app_data_dir());
  if (const auto profile = app::profile_migration::canonical_webview_data_dir()) add(*profile);
  return out;
}

}  // namespace

void grant_folder(const fs::path& folder) {
  grant(folder, true);
}

void grant_file(const fs::path& file) {
  grant(file, false);
}

Status check(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
    return fail(std::string(NOT_ABSOLUTE));
  }
  const auto target = resolved(fs::path(path));
  if (!target) return fail(std::string(NOT_CHOSEN));
  {
    std::lock_guard lock(MUTEX);
    for (const Place& place : GRANTED) {
      if (covers(place, *target)) return ok();
    }
  }
  for (const Place& place : standing_places()) {
    if (covers(place, *target)) return ok();
  }
  return fail(std::string(NOT_CHOSEN));
}

#ifdef QUARN_TEST_BUILD
void forget_grants_of_this_run() {
  std::lock_guard lock(MUTEX);
  GRANTED.clear();
}
#endif

}  // namespace quarn::path_scope
