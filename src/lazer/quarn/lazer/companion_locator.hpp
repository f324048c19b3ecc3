// Finds the lazer companion executable. The search runs afresh on every call, so a companion
// installed, moved or removed while the program runs is found (or missed) the next time.
#pragma once

#include <filesystem>
#include <optional>

#include "quarn/common/result.hpp"

namespace quarn::lazer_library {

// The message when no candidate qualifies.
extern const char* const COMPANION_NOT_FOUND;

// The shell's resource folder; the first store wins, later ones are dropped.
void set_packaged_resource_dir(const std::filesystem::path& dir);
std::optional<std::filesystem::path> packaged_resource_dir();

#ifdef QUARN_TEST_BUILD
// A path tried before everything else; none takes it away.
void set_test_companion_override(std::optional<std::filesystem::path> path);
#endif

// The search over explicit inputs: the value of RIRAR_EVOVOROZI_BIN, the packaged resource
// folder, the running executable's path and the value of APPDIR. Reads only the file system.
Result<std::filesystem::path> resolve_companion_path_with(
    const std::optional<std::filesystem::path>& env_bin,
    const std::optional<std::filesystem::path>& resource_dir,
    const std::optional<std::filesystem::path>& exe_path,
    const std::optional<std::filesystem::path>& appdir);

// The override, then the search over the process's own inputs.
Result<std::filesystem::path> rirar_evovorozi_path();

}  // namespace quarn::lazer_library
