// The two grant header policies, each as one table of grants and outcomes.
#include "quarn/upload/grant_headers.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "quarn/common/digest.hpp"

namespace quarn::upload {
namespace {

using Grant = std::map<std::string, std::string>;

// Turns either result into text, the error message or the fields as name=value; so that one table
// column covers both.
std::string outcome(const Result<http::Headers>& result) {
  if (!result) return result.error();
  // The set has no defined order; compare it sorted.
  auto fields = result->fields();
  // Pairs sort by name, then value: content-length comes before content-type and both before the
  // x-amz- names, the order used in the expected strings.
  std::sort(fields.begin(), fields.end());
  std::string text;
  for (const auto& [name, value] : fields) text += name + "=" + value + ";";
  return text;
}

// The strict policy: a grant must carry the checksum, the length and the content type, and nothing
// else. Names are matched in any letter case and come out in lower case, while values must match
// exactly.
TEST(GrantHeaders, SingleObjectGrant) {
  const std::string sha = digest::sha256_hex("package");
  // The grant carries the 32 raw digest bytes in base64, not their hex text, hence the decode
  // first.
  const std::string checksum = digest::base64(*digest::hex_decode(sha));
  // 32 bytes give 44 base64 characters with one = at the end; the row that takes substr(0, 43)
  // relies on this to cut off just the padding.
  ASSERT_EQ(checksum.size(), 44u);
  const std::string ok_text =
      "content-length=7;content-type=application/octet-stream;"
      "x-amz-checksum-sha256=" +
      checksum + ";";
  // Many bad rows change one thing in an accepted grant, so the message points to that check.
  // Grant is a std::map with case-sensitive keys, so Content-Type and content-type are two entries
  // and the repeat reaches the function under test.
  struct Case {
    const char* what;
    Grant grant;
    std::string expected;
  } cases[] = {
      {"mixed-case names",
       {{"X-Amz-Checksum-SHA256", checksum},
        {"Content-Length", "7"},
        {"CONTENT-TYPE", "application/octet-stream"}},
       ok_text},
      {"checksum without its padding",
       {{"x-amz-checksum-sha256", checksum.substr(0, 43)},
        {"content-length", "7"},
        {"content-type", "application/octet-stream"}},
       "Upload authorization checksum was invalid"},
      {"checksum as hex",
       {{"x-amz-checksum-sha256", sha},
        {"content-length", "7"},
        {"content-type", "application/octet-stream"}},
       "Upload authorization checksum was invalid"},
      {"length with a leading zero",
       {{"x-amz-checksum-sha256", checksum},
        {"content-length", "07"},
        {"content-type", "application/octet-stream"}},
       "Upload authorization length was invalid"},
      {"length with a trailing space",
       {{"x-amz-checksum-sha256", checksum},
        {"content-length", "7 "},
        {"content-type", "application/octet-stream"}},
       "Upload authorization length was invalid"},
      {"a line feed, before the name is looked at",
       {{"x-amz-checksum-sha256", checksum},
        {"content-length", "7\n"},
        {"content-type", "application/octet-stream"}},
       "Upload authorization contained an invalid header value"},
      {"DEL in a value",
       {{"x-amz-checksum-sha256", checksum}, {"content-length", "7"}, {"content-type", "a\x7f"}},
       "Upload authorization contained an invalid header value"},
      {"content type with a parameter",
       {{"x-amz-checksum-sha256", checksum},
        {"content-length", "7"},
        {"content-type", "application/octet-stream; x=1"}},
       "Upload authorization content type was invalid"},
      {"content type in capitals",
       {{"x-amz-checksum-sha256", checksum},
        {"content-length", "7"},
        {"content-type", "Application/Octet-Stream"}},
       "Upload authorization content type was invalid"},
      {"content type twice under two spellings",
       {{"x-amz-checksum-sha256", checksum},
        {"content-length", "7"},
        {"Content-Type", "application/octet-stream"},
        {"content-type", "application/octet-stream"}},
       "Upload authorization content type was invalid"},
      {"one more amz header",
       {{"x-amz-checksum-sha256", checksum},
        {"content-length", "7"},
        {"content-type", "application/octet-stream"},
        {"x-amz-acl", "private"}},
       "Upload authorization requested an unsupported header"},
      {"an authorization header",
       {{"authorization", "Token t"}, {"x-amz-checksum-sha256", checksum}},
       "Upload authorization requested an unsupported header"},
      {"an invalid name", {{"bad name", "v"}}, "Upload authorization contained an invalid header"},
      {"no content type",
       {{"x-amz-checksum-sha256", checksum}, {"content-length", "7"}},
       "Upload authorization omitted required integrity headers"},
      {"empty", {}, "Upload authorization omitted required integrity headers"},
  };
  for (const auto& c : cases) {
    // 7 is the length of the text "package" that sha was taken from, and the length rows are
    // judged against it.
    EXPECT_EQ(outcome(checked_upload_headers(c.grant, 7, sha)), c.expected) << c.what;
  }
  // Row 0 is the accepted grant, so the error must come from the digest: abc has an odd number of
  // digits, zz an even number that are not hex.
  for (std::string_view digest_text : {"abc", "zz"}) {
    EXPECT_EQ(outcome(checked_upload_headers(cases[0].grant, 7, digest_text)),
              "Invalid generated checksum");
  }
}

// The looser policy for one part: an empty grant is fine and the length is then filled in from the
// part, the content type is optional, and further x-amz- names pass through. A length that is
// present must still equal the part's.
TEST(GrantHeaders, PartGrant) {
  struct Case {
    const char* what;
    Grant grant;
    // The size of the part being sent, not the planned part size: a grant for 16 bytes is refused
    // for a last part of 5.
    std::uint64_t length;
    // Unsupported names are quoted in the message as the grant spelled them, such as Host. In an
    // amz value a tab passes, but a line feed does not.
    std::string expected;
  } cases[] = {
      {"empty", {}, 5, "content-length=5;"},
      {"content type and two amz headers",
       {{"Content-Type", "application/octet-stream"},
        {"X-Amz-Meta-Part", "2"},
        {"x-amz-sdk", "a\tb"}},
       5,
       "content-length=5;content-type=application/octet-stream;x-amz-meta-part=2;x-amz-sdk=a\tb;"},
      {"matching length", {{"Content-Length", "5"}}, 5, "content-length=5;"},
      {"full part size on the shorter last part",
       {{"content-length", "16"}},
       5,
       "Multipart grant length did not match the part"},
      {"Authorization",
       {{"Authorization", "x"}},
       5,
       "Multipart grant requested an insecure authorization header"},
      {"Cookie",
       {{"Cookie", "x"}},
       5,
       "Multipart grant requested an insecure authorization header"},
      {"CSRF token",
       {{"X-CSRF-TOKEN", "x"}},
       5,
       "Multipart grant requested an insecure authorization header"},
      {"Host", {{"Host", "elsewhere"}}, 5, "Multipart grant requested unsupported header 'Host'"},
      {"short name", {{"x-am", "1"}}, 5, "Multipart grant requested unsupported header 'x-am'"},
      {"content type with capitals",
       {{"content-type", "Application/octet-stream"}},
       5,
       "Multipart grant content type was invalid"},
      {"amz name with a space", {{"x-amz-bad name", "1"}}, 5, "Invalid header name in grant"},
      {"amz value with a line feed", {{"x-amz-x", "a\nb"}}, 5, "Invalid header value in grant"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(multipart::checked_multipart_part_headers(c.grant, c.length)), c.expected)
        << c.what;
  }
}

}  // namespace
}  // namespace quarn::upload
