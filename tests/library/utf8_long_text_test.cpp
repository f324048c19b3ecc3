#include <gtest/gtest.h>

#include <string>

#include "quarn/common/text.hpp"

namespace quarn {
namespace {

// Long mostly-ASCII texts are checked several bytes at a time; a fault at any offset, also
// straddling such a block, must still be found.
TEST(Utf8LongText, FindsFaultsAtEveryOffset) {
  const std::string ascii(40, 'a');
  for (std::size_t at = 0; at + 4 <= ascii.size(); ++at) {
    std::string two_byte = ascii, four_byte = ascii, lone = ascii, cut = ascii.substr(0, at);
    two_byte.replace(at, 2, "\xC3\xA9");
    four_byte.replace(at, 4, "\xF0\x9F\x8E\xB5");
    lone[at] = '\x80';
    cut += "\xE3\x81";
    EXPECT_TRUE(text::is_valid_utf8(two_byte)) << at;
    EXPECT_TRUE(text::is_valid_utf8(four_byte)) << at;
    EXPECT_FALSE(text::is_valid_utf8(lone)) << at;
    EXPECT_FALSE(text::is_valid_utf8(cut)) << at;
  }
  EXPECT_TRUE(text::is_valid_utf8(ascii));
}

}  // namespace
}  // namespace quarn
