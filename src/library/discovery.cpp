/*
 * Looks for osu! installations in a fixed set of places and turns the result into JSON. The stable
 * client is sought in one Wine prefix under one user name, and its song and skin folders are only
 * looked up once that folder exists. The lazer client is sought through a list of candidate paths,
 * built without testing them, and the first that holds its database file wins, so the order of the
 * list is the order of preference. A client that is not found leaves its fields empty and is no
 * error.
 */
#include "quarn/library/discovery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "quarn/common/files.hpp"
#include "quarn/common/text.hpp"
#include "quarn/common/walker.hpp"
#include "quarn/library/indexer_folders.hpp"
#include "quarn/platform/known_folders.hpp"

namespace quarn::discovery {
namespace {

namespace fs = std::filesystem;

// Bounds every listing that feeds the search, so one crowded folder cannot make it unbounded.
constexpr std::size_t MAX_LISTED = 128;

// Unset, empty and non-UTF-8 values all count as absent, so a caller can fall through to another
// variable.
std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::vector<fs::path> first_children(const fs::path& folder) {
  std::vector<fs::path> children = child_directories(folder);
  if (children.size() > MAX_LISTED) children.resize(MAX_LISTED);
  return children;
}

std::optional<fs::path> existing_folder(fs::path path) {
  if (files::is_directory(path)) return path;
  return std::nullopt;
}

// Order matters, as the first match is taken: an explicit WINEPREFIX comes before the home
// folder's own locations, then the default prefix, the managers' bottles and Steam's prefixes.
// Paths added twice, as when WINEPREFIX is ~/.wine, keep their first place.
std::vector<fs::path> lazer_candidates() {
  std::vector<fs::path> list;
  if (const char* prefix = std::getenv("WINEPREFIX"); prefix != nullptr && *prefix != '\0') {
    add_lazer_wine_prefix_candidates(prefix, list);
  }
  if (const auto home = platform::home_dir()) {
    for (const char* relative : {".local/share/osu", "Library/Application Support/osu",
                                 "AppData/Roaming/osu", "AppData/Local/osu"}) {
      push_candidate(list, *home / relative);
    }
    add_lazer_wine_prefix_candidates(*home / ".wine", list);
    for (const char* manager :
         {".local/share/bottles/bottles", ".var/app/com.usebottles.bottles/data/bottles/bottles",
          "Library/Application Support/CrossOver/Bottles",
          "Library/Containers/com.isaacmarovitz.Whisky/Bottles"}) {
      for (const fs::path& prefix : first_children(*home / manager)) {
        add_lazer_wine_prefix_candidates(prefix, list);
      }
    }
    for (const char* compat :
         {".steam/steam/steamapps/compatdata", ".steam/root/steamapps/compatdata",
          ".local/share/Steam/steamapps/compatdata"}) {
      for (const fs::path& game : first_children(*home / compat)) {
        // Each game's folder holds its Wine prefix one level down, in pfx.
        add_lazer_wine_prefix_candidates(game / "pfx", list);
      }
    }
  }
  if (const auto roaming = platform::roaming_app_data_dir()) {
    push_candidate(list, *roaming / "osu");
    push_candidate(list, *roaming / "osu-lazer");
  }
  return list;
}

}  // namespace

// A missing path becomes null, so the four keys are present in every successful result; one path
// that is not UTF-8 fails the whole conversion.
Result<ordered_json> to_json(const OsuClientInstallations& found) {
  ordered_json out = ordered_json::object();
  const auto put = [&out](const char* key, const std::optional<fs::path>& path) -> Status {
    if (!path) {
      out[key] = nullptr;
      return ok();
    }
    const std::string text = path->string();
    if (!text::is_valid_utf8(text)) return fail("path contains invalid UTF-8 characters");
    out[key] = text;
    return ok();
  };
  QUARN_TRY_STATUS(put("stable_path", found.stable_path));
  QUARN_TRY_STATUS(put("stable_songs_path", found.stable_songs_path));
  QUARN_TRY_STATUS(put("stable_skins_path", found.stable_skins_path));
  QUARN_TRY_STATUS(put("lazer_path", found.lazer_path));
  return out;
}

// With WINEPREFIX=/w and USERNAME=ann this gives /w/drive_c/users/ann/AppData/Local. Nothing is
// checked on disk here; the caller does that.
std::optional<fs::path> stable_local_app_data_dir() {
  fs::path prefix;
  if (const char* wine = std::getenv("WINEPREFIX"); wine != nullptr && *wine != '\0') {
    prefix = wine;
  } else if (const auto home = platform::home_dir()) {
    prefix = *home / ".wine";
  } else {
    return std::nullopt;
  }
  auto user = environment_text("USERNAME");
  if (!user) user = environment_text("USER");
  if (!user) return std::nullopt;
  return prefix / "drive_c/users" / *user / "AppData/Local";
}

OsuClientInstallations detect_osu_installations() {
  OsuClientInstallations found;
  if (const auto local = stable_local_app_data_dir()) {
    const fs::path candidate = *local / "osu!";
    if (files::is_directory(candidate)) {
      found.stable_path = candidate;
      // The configuration may name a folder that is gone, so the computed path is reported only if
      // it exists.
      found.stable_songs_path = existing_folder(indexer::stable_songs_directory(candidate));
      found.stable_skins_path = existing_folder(indexer::stable_skins_directory(candidate));
    }
  }
  for (const fs::path& candidate : lazer_candidates()) {
    if (is_lazer_data_directory(candidate)) {
      found.lazer_path = candidate;
      break;
    }
  }
  return found;
}

// Paths are compared as written: two spellings of one folder, or a link and its target, both stay
// in the list.
void push_candidate(std::vector<fs::path>& list, const fs::path& path) {
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
}

std::vector<fs::path> child_directories(const fs::path& folder) {
  std::vector<fs::path> children;
  walker::Walker listing(folder, {.max_depth = 1});
  while (auto step = listing.next()) {
    // Depth 0 is the folder itself, and entries that could not be read are passed over.
    if (*step && step->value().depth == 1 && step->value().is_directory()) {
      children.push_back(step->value().path);
    }
  }
  return children;
}

// Tries every listed user of the prefix, not just the current one, since the name inside a prefix
// can differ from the login name.
void add_lazer_wine_prefix_candidates(const fs::path& prefix, std::vector<fs::path>& list) {
  for (const fs::path& user : first_children(prefix / "drive_c/users")) {
    push_candidate(list, user / "AppData/Roaming/osu");
    push_candidate(list, user / "AppData/Local/osu");
  }
}

bool is_lazer_data_directory(const fs::path& folder) {
  // stat follows links, so a link to a regular file counts, while a directory named client.realm
  // does not.
  struct stat st {};
  return files::is_directory(folder) && ::stat((folder / "client.realm").c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

}  // namespace quarn::discovery
