// The folders the program keeps its files in, in their Linux form.
#pragma once

#include <filesystem>

#include "quarn/common/result.hpp"

namespace quarn::platform {

// $HOME, else the password database.
Result<std::filesystem::path> home_dir();

// Roaming and local application data both map to $XDG_DATA_HOME, else ~/.local/share.
Result<std::filesystem::path> roaming_app_data_dir();
Result<std::filesystem::path> local_app_data_dir();

}  // namespace quarn::platform
