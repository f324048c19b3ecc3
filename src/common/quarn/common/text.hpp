// UTF-8 checks and conversions used wherever bytes become text.
#pragma once

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::text {

bool is_valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string decode_utf8_lossy(std::string_view bytes);

// The longest prefix of at most max_bytes that ends on a character boundary.
std::string_view truncate_at_char_boundary(std::string_view text, std::size_t max_bytes);

std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);
bool ends_with_ascii_ci(std::string_view text, std::string_view suffix);

// Whether the character has the Unicode White_Space property.
bool is_unicode_space(char32_t c);
// Unicode white space cut from both ends; an invalid sequence at an end is kept and ends the cut.
std::string_view trim(std::string_view text);
// Nothing but Unicode white space.
bool is_blank(std::string_view text);
// ASCII white space cut from both ends: the rule of HTTP header lines, which are bytes, not
// text.
std::string_view trim_ascii(std::string_view text);

// Strips a leading UTF-8 byte-order mark.
std::string_view strip_bom(std::string_view text);

std::string hex_lower(const unsigned char* data, std::size_t size);
bool is_hex(std::string_view text);

// Decimal digits with an optional leading '+', as an unsigned number of type T; nothing when
// the text is not such a number or does not fit.
template <typename T>
std::optional<T> parse_plus_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace quarn::text
