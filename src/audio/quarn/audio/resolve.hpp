// Finds the audio a beatmap declares, checks that it lies inside a registered installation,
// grants a private copy of it and hands the page a loopback address to play.
#pragma once

#include <filesystem>
#include <string>

#include "quarn/common/app_handle.hpp"
#include "quarn/common/result.hpp"

namespace quarn::audio {

// Whether the path's extension, ASCII-lower-cased, is mp3, ogg or wav.
bool is_allowed_audio_ext(const std::filesystem::path& path);

// The canonical path of a granted copy. source is "stable" (reference: a song folder or a
// file inside one) or "lazer" (reference: a set or difficulty identifier).
[[nodiscard]] Result<std::string> resolve_beatmap_audio_internal(AppHandle* handle,
                                                                 const std::string& source,
                                                                 const std::string& reference);

// The loopback stream address of that copy.
[[nodiscard]] Result<std::string> resolve_beatmap_audio(AppHandle* handle,
                                                        const std::string& source,
                                                        const std::string& folder_or_path);

}  // namespace quarn::audio
