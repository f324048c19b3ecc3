// Comments, favourites and publishing against the fake service.
#include "quarn/catalog/social.hpp"

#include "catalog_fixture.hpp"
#include "quarn/common/text.hpp"

namespace quarn::catalog::test {
namespace {

// The defaults form a valid comment; tests replace the content or the user name to reach one limit
// at a time.
json comment_json(std::string content = "nice", std::string username = "player") {
  return {{"id", 7}, {"username", username}, {"content", content}, {"created_at", "now"}};
}

// The helpers run an operation with the fixture's session reader and reduce its result to text,
// "ok" or the error message, so one table can hold successes and failures alike.
class SocialTest : public CatalogTest {
 protected:
  // The leading space is deliberate test data: the token must reach the Authorization header
  // unchanged, which gives two spaces after "Token", one from the scheme and one from the token.
  void SetUp() override { sessions.tokens["me"] = " token with spaces"; }
  std::string comment(std::string_view account, std::string_view base_url, std::string_view sha,
                      std::string_view content) {
    return outcome(create_catalog_comment(sessions.reader(), account, base_url, sha, content));
  }
  std::string favorite(std::string_view account, std::string_view base_url, std::string_view sha) {
    return outcome(toggle_catalog_favorite(sessions.reader(), account, base_url, sha));
  }
  std::string publish(std::string_view account, std::string_view base_url, std::string_view sha) {
    return outcome(publish_catalog_item(sessions.reader(), account, base_url, sha));
  }
};

// Fixes the order of the checks: saved session, comment text, content hash, base URL. Most cases
// break two of them at once and expect the message of the earlier one. A token that is blank or
// holds a tab counts as an invalid session, which is a different answer from having none.
TEST_F(SocialTest, TheSavedAccountIsJudgedBeforeEveryArgument) {
  sessions.tokens["blank"] = "   ";
  sessions.tokens["tab"] = "a\tb";
  const std::string none(NO_SAVED_SESSION), invalid(INVALID_SESSION);
  struct Case {
    const char* what;
    std::string account, base_url, sha, content, expected;
  } cases[] = {
      {"no session, bad hash", "nobody", base(), "x", "ok", none},
      {"no session, bad base", "nobody", "ftp://x", HASH, "ok", none},
      {"blank token, bad comment", "blank", base(), HASH, "", invalid},
      {"tab in token", "tab", base(), HASH, "ok", invalid},
      {"bad comment before bad hash", "me", base(), "x", "a\nb",
       "Comment must contain 1 to 1000 characters and no control characters"},
      {"bad hash before bad base", "me", "ftp://x", "x", "ok", std::string(INVALID_HASH)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(comment(c.account, c.base_url, c.sha, c.content), c.expected) << c.what;
    // Favourites and publishing take no comment text. Cases with other content may expect an error
    // about that text, so they are run for comments alone.
    if (c.content == "ok") {
      EXPECT_EQ(favorite(c.account, c.base_url, c.sha), c.expected) << c.what;
      EXPECT_EQ(publish(c.account, c.base_url, c.sha), c.expected) << c.what;
    }
  }
  // Now the session reader itself fails. Its message must come through unchanged, even in the
  // first call below, where base, hash and comment are wrong as well.
  sessions.failure = "The keyring is locked";
  EXPECT_EQ(comment("me", "ftp://x", "x", ""), "The keyring is locked");
  EXPECT_EQ(favorite("me", base(), HASH), "The keyring is locked");
  EXPECT_EQ(publish("me", base(), HASH), "The keyring is locked");
  // Covers the table and the three calls above: no refusal may reach the service.
  EXPECT_TRUE(service.log().empty());
}

// The length is counted before trimming, in characters. 998 letters with a space on each side make
// 1000 and pass; 999 make 1001 and are refused, although trimming would bring them under the
// limit. Emptiness is judged after trimming, so a comment of spaces is refused. 1000 two-byte
// letters pass at 2000 bytes.
TEST_F(SocialTest, CommentTextLimits) {
  const std::string msg = "Comment must contain 1 to 1000 characters and no control characters";
  struct Case {
    const char* what;
    std::string content;
    bool valid;
  } cases[] = {
      {"1000 characters outside ASCII", repeat("\u00e9", 1000), true},
      {"1001 characters", std::string(1001, 'c'), false},
      {"998 with a space each side", " " + std::string(998, 'c') + " ", true},
      {"999 with a space each side", " " + std::string(999, 'c') + " ", false},
      {"only spaces", "   ", false},
      {"a line break", "a\nb", false},
      {"a tab", "a\tb", false},
      {"DEL", "a\x7f", false},
      {"one character", "x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(validate_comment(c.content)), c.valid ? "ok" : msg) << c.what;
  }
}

// First a real post through the fake service to see what goes out, then steered replies to see
// what is accepted back. A 200 with a valid comment in it still counts as a failed post.
TEST_F(SocialTest, PostsTheTrimmedCommentWithTheStoredTokenAndNeedsExactly201) {
  const std::string sha = service.add_content({.bytes = "zip", .title = "T", .published = true});
  auto posted = create_catalog_comment(sessions.reader(), "me", base(), text::ascii_lower(sha),
                                       "  hello there \u3000");
  ASSERT_TRUE(posted.has_value()) << posted.error();
  // Trimming covers the ideographic space U+3000 as well as ASCII spaces, and the request body
  // below carries the trimmed text too.
  EXPECT_EQ(posted->content, "hello there");
  const auto logged = only(routes::CATALOG_COMMENT_CREATE);
  EXPECT_EQ(logged.body, R"({"content":"hello there"})");
  EXPECT_EQ(logged.header("Authorization"), "Token  token with spaces");
  EXPECT_EQ(logged.header("Content-Type"), "application/json");

  const std::string limits = "Catalog comment response exceeded the allowed limits";
  // A body of 524,289 bytes, one more than 512 KiB, is reported as too large even though the
  // status is already a refusal. The user name limit counts characters: 150 two-byte letters pass
  // at 300 bytes, 151 do not.
  struct Case {
    const char* what;
    fake::Steer steer;
    std::string expected;
  } cases[] = {
      {"200 instead of 201",
       {.status = 200, .body = comment_json().dump()},
       "Catalog comment could not be posted (200)"},
      {"refused with an oversized body",
       {.status = 400, .body = "{}", .pad_to = 524'289},
       std::string(REPLY_TOO_LARGE)},
      {"not a comment",
       {.status = 201, .body = R"({"id":"7"})"},
       "Catalog comment response was invalid"},
      {"content of 1001 characters",
       {.status = 201, .body = comment_json(std::string(1001, 'c')).dump()},
       limits},
      {"user name of 151 characters",
       {.status = 201, .body = comment_json("c", repeat("\u00e9", 151)).dump()},
       limits},
      {"user name of 150 characters",
       {.status = 201, .body = comment_json("c", repeat("\u00e9", 150)).dump()},
       "ok"},
  };
  for (const auto& c : cases) {
    steer(routes::CATALOG_COMMENT_CREATE, c.steer);
    EXPECT_EQ(comment("me", base(), HASH, "hi"), c.expected) << c.what;
  }
}

// Reading comments takes no session reader, so there is no token to send. One comment over a limit
// refuses the whole list instead of being dropped from it.
TEST_F(SocialTest, CommentListingIsAnonymousAndRefusedWholeAboveItsLimits) {
  ASSERT_TRUE(list_catalog_comments(base(), UPPER_HASH).has_value());
  const auto logged = only(routes::CATALOG_COMMENTS);
  EXPECT_EQ(logged.path, "/api/v1/catalog/items/" + text::ascii_lower(UPPER_HASH) + "/comments/");
  // The size asked for is also the most that is accepted back: 50 comments pass and 51 are refused
  // below.
  EXPECT_EQ(logged.query, "page_size=50");
  EXPECT_FALSE(logged.has_header("Authorization"));

  // The count is set apart from the number of comments built, because the listing neither bounds
  // it nor compares it with the results: 50 comments with a count of 2 to the power of 62 are
  // accepted.
  auto listing = [](std::size_t n, json one, std::uint64_t count) {
    return json{{"count", count}, {"results", std::vector<json>(n, std::move(one))}}.dump();
  };
  const std::string limits = "Catalog comments response exceeded the allowed limits";
  // The last case pads a 410 reply to 600,000 bytes and still expects the status message. Listing
  // thus differs from posting, where an oversized refusal is reported by its size.
  struct Case {
    const char* what;
    fake::Steer steer;
    std::string expected;
  } cases[] = {
      {"50 comments, any count", {.body = listing(50, comment_json(), 1ull << 62)}, "ok"},
      {"51 comments", {.body = listing(51, comment_json(), 51)}, limits},
      {"a user name of 151 characters",
       {.body = listing(1, comment_json("c", std::string(151, 'u')), 1)},
       limits},
      {"content of 1000 characters",
       {.body = listing(1, comment_json(repeat("\u00e9", 1000)), 1)},
       "ok"},
      {"results missing", {.body = R"({"count":1})"}, "Catalog comments response was invalid"},
      {"gone",
       {.status = 410, .body = "{}", .pad_to = 600'000},
       "Catalog comments request failed (410)"},
  };
  for (const auto& c : cases) {
    steer(routes::CATALOG_COMMENTS, c.steer);
    EXPECT_EQ(outcome(list_catalog_comments(base(), HASH)), c.expected) << c.what;
  }
}

// A toggle has nothing to send but its path and token, so both the body and the Content-Type
// header must be absent. The fake service answers the first toggle itself; the edge values need
// steered replies.
TEST_F(SocialTest, FavoriteToggleSendsNoBodyAndBoundsTheCount) {
  const std::string sha = service.add_content({.bytes = "zip", .title = "T", .published = true});
  auto first = toggle_catalog_favorite(sessions.reader(), "me", base(), sha);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(first->favorited);
  EXPECT_EQ(first->favorite_count, 1u);
  const auto logged = only(routes::CATALOG_FAVORITE);
  EXPECT_TRUE(logged.body.empty());
  EXPECT_EQ(logged.header("Authorization"), "Token  token with spaces");
  EXPECT_FALSE(logged.has_header("Content-Type"));
  // Compared as text to pin the member names and their order.
  EXPECT_EQ(to_json_text(to_json(*first)), R"({"favorited":true,"favorite_count":1})");

  // The count may reach 10,000,000 and is refused one above that. A text in place of the boolean
  // makes the reply invalid and is not converted.
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {R"({"favorited":false,"favorite_count":10000000})", "ok"},
      {R"({"favorited":false,"favorite_count":10000001})",
       "Catalog favorite response exceeded the allowed limits"},
      {R"({"favorited":"yes","favorite_count":1})", "Catalog favorite response was invalid"},
  };
  for (const auto& c : cases) {
    steer(routes::CATALOG_FAVORITE, {.body = c.body});
    EXPECT_EQ(favorite("me", base(), HASH), c.expected) << c.body;
  }
}

// Once the request goes out, the answer comes back as a result whose state and error describe it,
// even for a refusal or a broken body; the call itself fails for the earlier checks, such as a
// missing session. Both 200 and 201 can mean published, but the body must hold exactly "published"
// in lower case. A 202 fails even with that body.
TEST_F(SocialTest, PublishingReportsEveryAnswerAsAResult) {
  const std::string published = R"({"publication_status":"published"})";
  struct Case {
    const char* what;
    fake::Steer steer;
    std::string state;
    // Empty on success, so the comparison below also catches an error left beside a published
    // state.
    std::optional<std::string> error;
  } cases[] = {
      {"201 published", {.status = 201, .body = published}, "published", std::nullopt},
      {"200 published", {.status = 200, .body = published}, "published", std::nullopt},
      {"202", {.status = 202, .body = published}, "failed", "Catalog publication failed (202)"},
      {"pending",
       {.status = 200, .body = R"({"publication_status":"pending"})"},
       "failed",
       "Unexpected catalog publication response (200)"},
      {"other letter case",
       {.status = 201, .body = R"({"publication_status":"Published"})"},
       "failed",
       "Unexpected catalog publication response (201)"},
      {"not JSON",
       {.status = 200, .body = "published"},
       "failed",
       "Unexpected catalog publication response (200)"},
      {"a JSON text",
       {.status = 200, .body = R"("published")"},
       "failed",
       "Unexpected catalog publication response (200)"},
      {"oversized refusal",
       {.status = 403, .body = "{}", .pad_to = 524'289},
       "failed",
       std::string(REPLY_TOO_LARGE)},
      {"broken body",
       {.status = 201, .body = published, .fault = fake::BodyFault::truncated},
       "failed",
       std::string(REPLY_UNREADABLE)},
  };
  for (const auto& c : cases) {
    steer(routes::CATALOG_PUBLISH, c.steer);
    // Keeps the request of this case apart from those before it, so the path and headers checked
    // below are its own.
    service.clear_log();
    auto result = publish_catalog_item(sessions.reader(), "me", base(), UPPER_HASH);
    ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error();
    // The call was given the hash in capitals; the result reports it in lower case, as the path
    // does.
    EXPECT_EQ(result->sha256, text::ascii_lower(UPPER_HASH)) << c.what;
    EXPECT_EQ(result->state, c.state) << c.what;
    EXPECT_EQ(result->error, c.error) << c.what;
    const auto logged = only(routes::CATALOG_PUBLISH);
    EXPECT_EQ(logged.path, "/api/v1/catalog/items/" + text::ascii_lower(UPPER_HASH) + "/publish/");
    EXPECT_EQ(logged.header("Authorization"), "Token  token with spaces");
    EXPECT_TRUE(logged.body.empty());
  }
  // The fake service publishes what it holds.
  service.clear_steering();
  const std::string sha = service.add_content({.bytes = "zip", .title = "T"});
  auto result = publish_catalog_item(sessions.reader(), "me", base(), sha);
  ASSERT_TRUE(result.has_value());
  // The steered replies are gone, so this is the fake service's own answer. A missing error is
  // written as null rather than left out.
  EXPECT_EQ(to_json_text(to_json(*result)),
            R"({"sha256":")" + sha + R"(","state":"published","error":null})");
  // Looks into the service itself, to show that the item was really published and not merely
  // reported so.
  EXPECT_TRUE(service.content(sha)->published);
}

}  // namespace
}  // namespace quarn::catalog::test
