// Name and path rules shared by the archive readers, writers and imports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::archive {

// Lower case by full Unicode rules (valid UTF-8 in, UTF-8 out).
std::string unicode_lower(std::string_view utf8);

// Decodes valid UTF-8 into code points.
std::u32string utf8_to_u32(std::string_view utf8);
std::string u32_to_utf8(std::u32string_view text);

// The extension of a name's last component: the text after its last ".", none when the name
// has no "." or only a leading one.
std::optional<std::string> extension_of(std::string_view name);
// The last component without its extension (Hard.osu gives Hard, a.b.osu gives a.b).
std::optional<std::string> file_stem_of(std::string_view name);

// The extension is three characters and equals `kind` ignoring ASCII case.
bool has_kind_extension(const std::filesystem::path& path, std::string_view kind);

// An ASCII-lower-cased name ending in one of the seven executable endings.
bool has_executable_ending(std::string_view name);

// "skin.ini" or ".../skin.ini", ASCII case ignored.
bool names_skin_ini(std::string_view name);

// A "/"-separated part of the name is "..".
bool has_parent_part(std::string_view name);

// Path text for a reply: invalid UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Whether `inner` lies at or below `outer`, compared component by component.
bool path_starts_with(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace quarn::archive
