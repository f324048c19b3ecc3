// The user's agreement to lazer integration: one persistent flag, off until set.
#pragma once

#include "quarn/common/result.hpp"

namespace quarn::library {

Status set_lazer_opt_in(bool enabled);

// Read at the moment of use, never cached; every failure reads as off.
bool is_lazer_opt_in_enabled();

}  // namespace quarn::library
