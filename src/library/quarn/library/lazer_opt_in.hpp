// The user's agreement to lazer integration: one persistent flag, off until set.
#pragma once

#include <string_view>

#include "quarn/common/result.hpp"

namespace quarn::library {

// What every lazer operation answers while the flag is off.
inline constexpr std::string_view LAZER_DISABLED =
    "osu!lazer integration is disabled. Opt in via Settings to enable.";

Status set_lazer_opt_in(bool enabled);

// Read at the moment of use, never cached; every failure reads as off.
bool is_lazer_opt_in_enabled();

}  // namespace quarn::library
