// The web view's profile folder, chosen once per start: the current folder named after the
// application identifier, else a folder of the earlier brand used where it is, so that its
// users keep the page's stored accounts and preferences. Nothing is moved or renamed.
#pragma once

#include <filesystem>
#include <vector>

#include "quarn/common/result.hpp"

namespace quarn::app::profile_migration {

Result<std::filesystem::path> canonical_webview_data_dir();
// Empty when the local application-data folder cannot be found.
std::vector<std::filesystem::path> legacy_webview_data_dirs();

// The first of current and legacy (in order) that exists, else current after creating its
// parent. Touches only the file system.
Result<std::filesystem::path> resolve_webview_data_dir_with_paths(
    const std::filesystem::path& current, const std::vector<std::filesystem::path>& legacy);

Result<std::filesystem::path> resolve_webview_data_dir();

}  // namespace quarn::app::profile_migration
