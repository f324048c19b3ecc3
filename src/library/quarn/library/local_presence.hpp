// Whether the difficulties a user wants from a shared or catalog beatmap item are already on
// this machine: found in the library index and still hashing, right now, to the wanted MD5.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/common/result.hpp"
#include "quarn/library/share_difficulty.hpp"

namespace quarn::library {

// Live hashes are bounded so that a huge or growing file never stalls the check.
inline constexpr std::uint64_t PRESENCE_MD5_MAX_BYTES = 5'242'880;

// Lower-case hexadecimal MD5 of a regular file of at most PRESENCE_MD5_MAX_BYTES, or nothing
// when it cannot be opened or read, is not a regular file, or is (or grows) larger.
std::optional<std::string> compute_file_md5_bounded(const std::filesystem::path& path);

// The MD5 text in canonical form (trimmed, lower-cased, 32 hexadecimal digits), or nothing.
std::optional<std::string> canonical_md5(std::string_view text);

// Whether a selection text names this difficulty: equal to its path or its version ignoring
// ASCII case, or ending in "/" followed by its exact path.
bool selection_matches(std::string_view selection, const ShareDifficulty& difficulty);

// true only when every wanted difficulty (all of them without a selection, else the ones the
// selection names, each text naming exactly one) is indexed and verified against its file.
// The title is accepted for the callers' convenience and not read. Only a query that cannot be
// prepared fails with a message; every other problem answers false.
Result<bool> is_beatmap_in_local_library(std::string_view title,
                                         const std::vector<ShareDifficulty>& difficulties,
                                         const std::optional<std::vector<std::string>>& selection);

}  // namespace quarn::library
