// The gate every lazer command passes before it touches an installation.
#pragma once

#include <cstdint>

#include "quarn/common/result.hpp"
#include "quarn/library/installations.hpp"

namespace quarn::lazer_library {

// The registered lazer installation, provided lazer integration is on and its folder exists.
Result<library::InstallationRecord> resolve_authorized_lazer_installation(
    std::int64_t installation_id);

}  // namespace quarn::lazer_library
