#include <gtest/gtest.h>

#include "quarn/common/text.hpp"

namespace quarn::text {
namespace {

TEST(Utf8, ValidationTable) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xD9\x85\xD9\x86", true},       // Persian letters
      {"\xF0\x9F\x8E\xB5", true},       // four-byte sequence
      {"\xC0\xAF", false},              // overlong
      {"\xED\xA0\x80", false},          // surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xE2\x82", false},              // truncated
      {"\x82", false},                  // lone continuation
      {"\x83\x65\x83\x58\x83\x67", false},  // Shift-JIS
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  EXPECT_EQ(decode_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(decode_utf8_lossy("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
  EXPECT_EQ(decode_utf8_lossy("\xD9\x85"), "\xD9\x85");
}

TEST(Utf8, TruncationKeepsCharacterBoundaries) {
  const std::string s = "ab\xD9\x85" "c";
  EXPECT_EQ(truncate_at_char_boundary(s, 3), "ab");
  EXPECT_EQ(truncate_at_char_boundary(s, 4), "ab\xD9\x85");
  EXPECT_EQ(truncate_at_char_boundary(s, 100), s);
  EXPECT_EQ(truncate_at_char_boundary(s, 0), "");
}

TEST(Ascii, CaseInsensitiveHelpers) {
  EXPECT_TRUE(ascii_iequals("Skin.INI", "skin.ini"));
  EXPECT_FALSE(ascii_iequals("skin.ini", "skin.in"));
  EXPECT_TRUE(starts_with_ascii_ci("osu!.User.cfg", "OSU!."));
  EXPECT_TRUE(ends_with_ascii_ci("osu!.User.CFG", ".cfg"));
  EXPECT_EQ(strip_bom("\xEF\xBB\xBFx"), "x");
  EXPECT_EQ(trim("  a b \r\n"), "a b");
}

}  // namespace
}  // namespace quarn::text
