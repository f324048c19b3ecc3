#include "quarn/upload/access_token.hpp"

#include <cstdint>

namespace quarn::upload {

namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

}  // namespace

bool valid_access_token(std::string_view token) {
  if (token.empty() || token.size() > 512) return false;
  // Walks the UTF-8 sequences; a byte that starts no valid sequence is taken as itself, which
  // is never white space beyond ASCII.
  for (std::size_t i = 0; i < token.size();) {
    const auto b = static_cast<unsigned char>(token[i]);
    std::uint32_t c = b;
    std::size_t length = 1;
    if (b >= 0xc0 && b < 0xe0 && i + 1 < token.size()) {
      c = (b & 0x1fu) << 6 | (static_cast<unsigned char>(token[i + 1]) & 0x3fu);
      length = 2;
    } else if (b >= 0xe0 && b < 0xf0 && i + 2 < token.size()) {
      c = (b & 0x0fu) << 12 | (static_cast<unsigned char>(token[i + 1]) & 0x3fu) << 6 |
          (static_cast<unsigned char>(token[i + 2]) & 0x3fu);
      length = 3;
    } else if (b >= 0xf0 && i + 3 < token.size()) {
      length = 4;
    }
    if (is_white_space(c)) return false;
    i += length;
  }
  return true;
}

}  // namespace quarn::upload
