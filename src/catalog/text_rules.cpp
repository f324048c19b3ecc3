#include "text_rules.hpp"

#include "quarn/archive/names.hpp"

namespace quarn::catalog::text_rules {

std::size_t char_count(std::string_view utf8) {
  // Every byte that does not continue a sequence starts a character.
  std::size_t count = 0;
  for (unsigned char b : utf8) count += (b & 0xC0) != 0x80;
  return count;
}

bool has_control(std::string_view utf8) {
  for (char32_t c : archive::utf8_to_u32(utf8)) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

}  // namespace quarn::catalog::text_rules
