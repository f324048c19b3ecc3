// Sizes every module that packages, streams, checks or moves beatmap sets and skins agrees on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn::limits {

// The largest beatmap set (.osz) and skin (.osk) archive, packaged, shared or imported.
inline constexpr std::uint64_t MAX_BEATMAP_PACKAGE = 262'144'000;
inline constexpr std::uint64_t MAX_SKIN_PACKAGE = 157'286'400;

// How much a share stream's in-memory pipe holds before its writer waits.
inline constexpr std::size_t SHARE_PIPE_CAPACITY = 262'144;

// How many files, and how many folder levels below its root, a packaged folder may have.
inline constexpr std::size_t MAX_PACKAGED_FILES = 50'000;
inline constexpr std::size_t MAX_PACKAGE_DEPTH = 16;

}  // namespace quarn::limits
