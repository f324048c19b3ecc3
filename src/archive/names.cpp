/*
 * Holds the text rules for archive names and paths: lower-casing, UTF-8 conversion, extensions and
 * stems, forbidden endings, and containment of one path in another. The functions keep no state
 * and work on spelling alone, without looking at the disk. Entry names are split at '/' only, so
 * backslashes must be converted beforehand if they are to count as separators.
 */
#include "quarn/archive/names.hpp"

#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

#include "quarn/common/text.hpp"

namespace quarn::archive {

// Goes from UTF-8 to UTF-16, lower-cases there and converts back. Each ICU step runs twice: first
// without a buffer to learn the size, then for real. If a real pass fails, as it does on invalid
// UTF-8, the result is ASCII lower-casing of the input.
std::string unicode_lower(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t wide_size = 0;
  u_strFromUTF8(nullptr, 0, &wide_size, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
  // The sizing call reports a buffer overflow by design, and ICU functions do nothing when entered
  // with a failed status, so it is cleared before the real call.
  status = U_ZERO_ERROR;
  std::vector<UChar> wide(static_cast<std::size_t>(wide_size) + 1);
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_size, utf8.data(),
                static_cast<int32_t>(utf8.size()), &status);
  if (U_FAILURE(status)) return text::ascii_lower(utf8);

  status = U_ZERO_ERROR;
  const int32_t lower_size = u_strToLower(nullptr, 0, wide.data(), wide_size, "", &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> lower(static_cast<std::size_t>(lower_size) + 1);
  u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), wide_size, "",
               &status);
  if (U_FAILURE(status)) return text::ascii_lower(utf8);

  status = U_ZERO_ERROR;
  int32_t out_size = 0;
  u_strToUTF8(nullptr, 0, &out_size, lower.data(), lower_size, &status);
  status = U_ZERO_ERROR;
  std::string out(static_cast<std::size_t>(out_size), '\0');
  u_strToUTF8(out.data(), out_size, &out_size, lower.data(), lower_size, &status);
  // The string has exactly out_size bytes and no room for ICU's terminator, which is only a
  // warning here; std::string keeps its own.
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
    return text::ascii_lower(utf8);
  }
  return out;
}

// Takes the sequence length from the lead byte and does not validate, so check the input first
// where that matters. E3 81 82 gives 3 << 12 | 1 << 6 | 2, which is 0x3042.
std::u32string utf8_to_u32(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text is shortened to the bytes left, which keeps the
    // inner loop in range.
    if (i + n > s.size()) n = s.size() - i;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k)
      c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

// Picks the shortest form for each code point: 0xE9 is below 0x800 and becomes C3 A9.
std::string u32_to_utf8(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

namespace {

// Drops trailing slashes first, so "a/b//" gives "b"; "/" gives an empty view. The result points
// into the caller's text.
std::string_view last_component(std::string_view name) {
  while (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
  const auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return name;
}

}  // namespace

// Returned without the dot and in its original case. "a.tar.gz" gives "gz", ".hidden" gives
// nothing, and "name." gives an empty string rather than nothing.
std::optional<std::string> extension_of(std::string_view name) {
  const std::string_view last = last_component(name);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(last.substr(dot + 1));
}

// A leading dot does not start an extension, so ".hidden" is its own stem, while "a.tar.gz" gives
// "a.tar".
std::optional<std::string> file_stem_of(std::string_view name) {
  const std::string_view last = last_component(name);
  if (last.empty() || last == "." || last == ".." || last == "/") return std::nullopt;
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(last);
  return std::string(last.substr(0, dot));
}

bool has_kind_extension(const std::filesystem::path& path, std::string_view kind) {
  const auto ext = extension_of(path.native());
  if (!ext || !text::is_valid_utf8(*ext)) return false;
  // The length is counted in code points, so only a three-character kind can match.
  return utf8_to_u32(*ext).size() == 3 && text::ascii_iequals(*ext, kind);
}

bool has_executable_ending(std::string_view name) {
  static constexpr std::array<std::string_view, 7> ENDINGS = {".exe", ".dll", ".bat", ".cmd",
                                                              ".sh",  ".msi", ".com"};
  for (const auto ending : ENDINGS) {
    if (text::ends_with_ascii_ci(name, ending)) return true;
  }
  return false;
}

// The slash in the second test keeps "myskin.ini" out while accepting the file in a folder at any
// depth.
bool names_skin_ini(std::string_view name) {
  return text::ascii_iequals(name, "skin.ini") || text::ends_with_ascii_ci(name, "/skin.ini");
}

// Compares whole parts: "a/../b" is true, "a..b" is false.
bool has_parent_part(std::string_view name) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    // For the final part slash is npos, and substr cuts the oversized count to what is left.
    if (name.substr(start, slash - start) == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

std::string path_text(const std::filesystem::path& path) {
  return text::decode_utf8_lossy(path.native());
}

// Compares element by element, so "/a/bc" does not lie in "/a/b", and a path lies in itself. Pass
// normalised or resolved paths, since ".." is compared as plain text.
bool path_starts_with(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o) {
    // A trailing separator shows up as an empty last element; it names the same folder.
    if (o->empty() && std::next(o) == outer.end()) break;
    if (i == inner.end() || *i != *o) return false;
    ++i;
  }
  return true;
}

}  // namespace quarn::archive
