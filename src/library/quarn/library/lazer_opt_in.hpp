// The user's agreement to lazer integration: one persistent flag, off until set, and the gate
// every lazer command passes before it touches an installation.
#pragma once

#include <cstdint>
#include <string_view>

#include "quarn/common/result.hpp"
#include "quarn/library/installations.hpp"

namespace quarn::library {

// What every lazer operation answers while the flag is off.
inline constexpr std::string_view LAZER_DISABLED =
    "osu!lazer integration is disabled. Opt in via Settings to enable.";

Status set_lazer_opt_in(bool enabled);

// Read at the moment of use, never cached; every failure reads as off.
bool is_lazer_opt_in_enabled();

// The registered lazer installation, provided lazer integration is on and its folder exists.
Result<InstallationRecord> resolve_authorized_lazer_installation(std::int64_t installation_id);

}  // namespace quarn::library
