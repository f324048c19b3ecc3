// The text rules of catalog limits: lengths in characters count Unicode scalar values and a
// control character is U+0000 to U+001F or U+007F to U+009F (trimming is text::trim).
#pragma once

#include <cstddef>
#include <string_view>

namespace quarn::catalog::text_rules {

std::size_t char_count(std::string_view utf8);
bool has_control(std::string_view utf8);

// At most `max_chars` characters and no control character.
inline bool plain_text_within(std::string_view utf8, std::size_t max_chars) {
  return char_count(utf8) <= max_chars && !has_control(utf8);
}

}  // namespace quarn::catalog::text_rules
