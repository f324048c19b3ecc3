// Finds the player's osu! installations in their usual places, including Wine prefixes kept by
// hand, by Bottles, CrossOver, Whisky or Steam. It only reports; registering is separate.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "quarn/common/json.hpp"
#include "quarn/common/result.hpp"

namespace quarn::discovery {

struct OsuClientInstallations {
  std::optional<std::filesystem::path> stable_path;
  std::optional<std::filesystem::path> stable_songs_path;
  std::optional<std::filesystem::path> stable_skins_path;
  std::optional<std::filesystem::path> lazer_path;

  bool operator==(const OsuClientInstallations&) const = default;
};

// Every member always present, null when nothing was found; a path that is not valid UTF-8
// fails with "path contains invalid UTF-8 characters".
Result<ordered_json> to_json(const OsuClientInstallations& found);

// Never fails; reads the file system and the environment only.
OsuClientInstallations detect_osu_installations();

// The stable client's local application-data folder inside its Wine prefix:
// {$WINEPREFIX, else ~/.wine}/drive_c/users/{$USERNAME, else $USER}/AppData/Local.
std::optional<std::filesystem::path> stable_local_app_data_dir();

// Appends the path unless an equal one (component by component) is listed already.
void push_candidate(std::vector<std::filesystem::path>& list, const std::filesystem::path& path);

// The sub-folders of a folder sorted byte-wise by name; links, other entries and entries that
// cannot be read are left out; a folder that cannot be listed gives none.
std::vector<std::filesystem::path> child_directories(const std::filesystem::path& folder);

// Pushes "AppData/Roaming/osu" then "AppData/Local/osu" of each of the first 128 users of the
// prefix's drive_c/users.
void add_lazer_wine_prefix_candidates(const std::filesystem::path& prefix,
                                      std::vector<std::filesystem::path>& list);

// A folder holding a "client.realm" file.
bool is_lazer_data_directory(const std::filesystem::path& folder);

}  // namespace quarn::discovery
