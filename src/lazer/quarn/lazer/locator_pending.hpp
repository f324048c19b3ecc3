// Stand-in for the companion locator until it is merged in; same declarations.
#pragma once

#include <filesystem>
#include <optional>

#include "quarn/common/result.hpp"

namespace quarn::lazer_library {

std::optional<std::filesystem::path> get_test_companion_override();
void set_test_companion_override(std::optional<std::filesystem::path> path);
Result<std::filesystem::path> rirar_evovorozi_path();

}  // namespace quarn::lazer_library
