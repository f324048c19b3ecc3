/*
 * Tables of byte strings pin down the text helpers: UTF-8 validation, lossy decoding, truncation,
 * ASCII case-insensitive comparison and trimming. Characters outside ASCII are written as hex
 * escapes, so each case shows the exact bytes a helper receives.
 */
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
      {"\xD9\x85\xD9\x86", true},           // Persian letters
      {"\xF0\x9F\x8E\xB5", true},           // four-byte sequence
      {"\xC0\xAF", false},                  // overlong
      {"\xED\xA0\x80", false},              // surrogate
      {"\xF4\x90\x80\x80", false},          // above U+10FFFF
      {"\xE2\x82", false},                  // truncated
      {"\x82", false},                      // lone continuation
      {"\x83\x65\x83\x58\x83\x67", false},  // Shift-JIS
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  // The literal is split because a hex escape takes in every hex digit after it, and the letter b
  // is one.
  EXPECT_EQ(decode_utf8_lossy("a\xFF"
                              "b"),
            "a\xEF\xBF\xBD"
            "b");
  // The two bytes begin a three-byte sequence that x interrupts. Together they become one U+FFFD,
  // not one for each byte.
  EXPECT_EQ(decode_utf8_lossy("\xE2\x82"
                              "x"),
            "\xEF\xBF\xBD"
            "x");
  EXPECT_EQ(decode_utf8_lossy("\xD9\x85"), "\xD9\x85");
}

TEST(Utf8, TruncationKeepsCharacterBoundaries) {
  // The bytes are a, b, D9, 85, c. A limit of 3 falls inside the two-byte letter, so the cut moves
  // back to 2; a limit of 4 ends just after it.
  const std::string s =
      "ab\xD9\x85"
      "c";
  EXPECT_EQ(truncate_at_char_boundary(s, 3), "ab");
  EXPECT_EQ(truncate_at_char_boundary(s, 4), "ab\xD9\x85");
  EXPECT_EQ(truncate_at_char_boundary(s, 100), s);
  EXPECT_EQ(truncate_at_char_boundary(s, 0), "");
}

TEST(Ascii, CaseInsensitiveHelpers) {
  EXPECT_TRUE(ascii_iequals("Skin.INI", "skin.ini"));
  // A matching beginning isn't enough: the lengths differ by one.
  EXPECT_FALSE(ascii_iequals("skin.ini", "skin.in"));
  EXPECT_TRUE(starts_with_ascii_ci("osu!.User.cfg", "OSU!."));
  EXPECT_TRUE(ends_with_ascii_ci("osu!.User.CFG", ".cfg"));
  EXPECT_EQ(strip_bom("\xEF\xBB\xBFx"), "x");
  EXPECT_EQ(trim("  a b \r\n"), "a b");
}

TEST(Trim, CutsUnicodeWhiteSpaceAndNothingElse) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"  a b \r\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},                              // no-break and ideographic space
      {"\xE2\x80\x83\xC2\x85x\xE2\x80\xA8", "x"},                  // em space, NEL, line separator
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero width is not space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // nor is a byte-order mark
      {" \xFF ", "\xFF"},                                          // invalid bytes end the cut
      {" \xC2", "\xC2"},                                           // a cut-off sequence is kept
      {"\xD9\x85 ", "\xD9\x85"},
      {"\t\xE3\x80\x80 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.text), c.want) << c.text;
  EXPECT_TRUE(is_blank("\xE3\x80\x80\t"));
  // Zero-width space isn't white space to trim, so text made only of it isn't blank.
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));
  // Header lines are bytes: only ASCII white space goes.
  EXPECT_EQ(trim_ascii("\t v \r"), "v");
  // The no-break space that trim removes stays here, since its bytes C2 A0 aren't ASCII.
  EXPECT_EQ(trim_ascii("\xC2\xA0v"), "\xC2\xA0v");
}

}  // namespace
}  // namespace quarn::text
