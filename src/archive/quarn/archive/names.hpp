// Name and path rules shared by the archive readers, writers and imports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::archive {

// unzip's OEM-to-ISO-8859-1 table for the upper half of an MS-DOS-host name, as it writes such
// names on Linux (measured on unzip 6.0); 0x98 gives 0xFF, a byte unzip then drops.
inline constexpr unsigned char UNZIP_OEM_TO_LATIN1[128] = {
    0xC7, 0xFC, 0xE9, 0xE2, 0xE4, 0xE0, 0xE5, 0xE7, 0xEA, 0xEB, 0xE8, 0xEF, 0xEE, 0xEC, 0xC4, 0xC5,
    0xC9, 0xE6, 0xC6, 0xF4, 0xF6, 0xF2, 0xFB, 0xF9, 0xFF, 0xD6, 0xDC, 0xF8, 0xA3, 0xD8, 0xD7, 0x83,
    0xE1, 0xED, 0xF3, 0xFA, 0xF1, 0xD1, 0xAA, 0xBA, 0xBF, 0xAE, 0xAC, 0xBD, 0xBC, 0xA1, 0xAB, 0xBB,
    0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xC1, 0xC2, 0xC0, 0xA9, 0xA6, 0xA6, 0x2B, 0x2B, 0xA2, 0xA5, 0x2B,
    0x2B, 0x2D, 0x2D, 0x2B, 0x2D, 0x2B, 0xE3, 0xC3, 0x2B, 0x2B, 0x2D, 0x2D, 0xA6, 0x2D, 0x2B, 0xA4,
    0xF0, 0xD0, 0xCA, 0xCB, 0xC8, 0x69, 0xCD, 0xCE, 0xCF, 0x2B, 0x2B, 0xA6, 0x5F, 0xA6, 0xCC, 0xAF,
    0xD3, 0xDF, 0xD4, 0xD2, 0xF5, 0xD5, 0xB5, 0xFE, 0xDE, 0xDA, 0xDB, 0xD9, 0xFD, 0xDD, 0xAF, 0xB4,
    0xAD, 0xB1, 0x3D, 0xBE, 0xB6, 0xA7, 0xF7, 0xB8, 0xB0, 0xA8, 0xB7, 0xB9, 0xB3, 0xB2, 0xA6, 0xA0,
};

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
