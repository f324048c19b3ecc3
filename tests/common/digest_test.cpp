/*
 * Checks hashes against known values and against each other, then the making, checking and parsing
 * of UUIDs. File digests are compared with digests of the same bytes in memory, so the known
 * vectors vouch for both. The UUID checks differ in strictness: is_hyphenated takes one layout,
 * is_any_form takes four, and parse turns the forms it accepts into one lower-case hyphenated
 * spelling.
 */
#include <gtest/gtest.h>

#include "quarn/common/digest.hpp"
#include "test_support.hpp"

namespace quarn {
namespace {

TEST(Digest, KnownVectors) {
  EXPECT_EQ(digest::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest::md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Digest, FileDigestMatchesInMemoryDigest) {
  test::TempDir dir;
  // This makes 3145735 bytes, an odd length, so reading in blocks of an even size ends on a
  // partial block.
  std::string big(3 * 1024 * 1024 + 7, 'q');
  test::write_file(dir / "f", big);
  EXPECT_EQ(digest::sha256_file(dir / "f").value(), digest::sha256_hex(big));
  EXPECT_EQ(digest::md5_file(dir / "f").value(), digest::md5_hex(big));
  // A file that cannot be opened gives an error, not the digest of no data.
  EXPECT_FALSE(digest::sha256_file(dir / "missing"));
}

TEST(Digest, Sha256HexCheckTakesSixtyFourHexDigitsOfEitherCase) {
  const std::string lower = digest::sha256_hex("abc");
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  EXPECT_TRUE(digest::is_sha256_hex(lower));
  EXPECT_TRUE(digest::is_sha256_hex(upper));
  // The lengths tried include 63, 65 and the 32 of an MD5 digest. The strings with "g", a space or
  // a zero byte are all 64 long, so only a check of each character refuses them.
  for (const std::string& bad :
       {std::string(), lower.substr(1), lower + "0", digest::md5_hex("abc"), "g" + lower.substr(1),
        lower.substr(1) + " ", std::string(63, 'a') + '\0'}) {
    EXPECT_FALSE(digest::is_sha256_hex(bad)) << bad;
  }
}

TEST(Uuid, NewIsVersion4Hyphenated) {
  const auto a = uuid::new_v4().value();
  const auto b = uuid::new_v4().value();
  EXPECT_NE(a, b);
  EXPECT_TRUE(uuid::is_hyphenated(a));
  // Index 14 is the first digit of the third group (8 + 1 + 4 + 1) and holds the version.
  EXPECT_EQ(a[14], '4');
  // Index 19 opens the fourth group. Its top two bits are fixed at binary 10, which leaves 8, 9, a
  // or b.
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}

TEST(Uuid, HyphenatedFormOnly) {
  for (std::string_view good :
       {"123e4567-e89b-12d3-a456-426614174000", "123E4567-E89B-12D3-A456-426614174000"}) {
    EXPECT_TRUE(uuid::is_hyphenated(good)) << good;
  }
  // Length alone is not enough: the entry with its first hyphen one place early and the one ending
  // in "g" both have the right 36 characters.
  for (std::string_view bad :
       {"123e4567e89b12d3a456426614174000", "123e4567-e89b-12d3-a456-42661417400",
        "123e4567-e89b-12d3-a456-4266141740000", "123e456-7e89b-12d3-a456-426614174000",
        "{23e4567-e89b-12d3-a456-426614174000}", "123e4567-e89b-12d3-a456-42661417400g", ""}) {
    EXPECT_FALSE(uuid::is_hyphenated(bad)) << bad;
  }
}

TEST(Uuid, AnyWrittenFormTakesTheFourFormsExactly) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // Hex digits may be in either case, but the "urn:uuid:" prefix must be lower case. Braces and
  // the prefix go only around the hyphenated form, so 32 bare digits inside them are refused.
  for (const Case& c : std::initializer_list<Case>{
           {"0123456789abcdef0123456789ABCDEF", true},
           {"01234567-89ab-4def-8123-456789ABCDEF", true},
           {"{01234567-89ab-4def-8123-456789abcdef}", true},
           {"urn:uuid:01234567-89ab-4def-8123-456789abcdef", true},
           {"URN:UUID:01234567-89ab-4def-8123-456789abcdef", false},
           {"urn:uuid:0123456789abcdef0123456789abcdef", false},
           {"{0123456789abcdef0123456789abcdef}", false},
           {"{01234567-89ab-4def-8123-456789abcdef", false},
           {"01234567-89ab-4def-8123-456789abcdeg", false},
           {"0123456789ab-4def-8123-456789abcdef", false},
           {"", false},
       }) {
    EXPECT_EQ(uuid::is_any_form(c.text), c.valid) << c.text;
  }
}

TEST(Uuid, ParsesEveryStandardForm) {
  const std::string want = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const char* form :
       {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
        "0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
        "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    // The result is the normalised text, so upper case, braces, the prefix and missing hyphens all
    // come out equal to want.
    auto parsed = uuid::parse(form);
    ASSERT_TRUE(parsed) << form;
    EXPECT_EQ(*parsed, want) << form;
  }
  // Underscores do not pass for hyphens, and a last group of 11 digits is refused, not padded.
  for (const char* bad :
       {"", "not-a-uuid", "0f8fad5b-d9cb-469f-a165-70867728950",
        "0f8fad5b_d9cb_469f_a165_70867728950e", "zf8fad5b-d9cb-469f-a165-70867728950e"}) {
    EXPECT_FALSE(uuid::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace quarn
