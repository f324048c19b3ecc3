// The pieces every catalog call is made of, and the one exchange they drive, against the fake
// service over loopback.
#include "quarn/catalog/access.hpp"

#include "catalog_fixture.hpp"
#include "quarn/catalog/search.hpp"
#include "quarn/catalog/social.hpp"
#include "quarn/common/text.hpp"
#include "quarn/config/service_hosts.hpp"

namespace quarn::catalog::test {
namespace {

TEST(CatalogAccess, BaseAddressesAreCheckedAfterTrailingSlashesAreCut) {
  const std::string api = "https://" + std::string(service_hosts::SHARE_API_HOST);
  struct Case {
    std::string base;
    std::string expected;  // the href, or the refusal
  } cases[] = {
      {api + "///", api + "/"},
      {api, api + "/"},
      {"http://127.0.0.1:8085//", "http://127.0.0.1:8085/"},
      {"http://localhost:8085", "http://localhost:8085/"},
      {api + "/api", "API base URL must not contain a path"},
      {api + "/?", "API base URL must not contain a query string"},
      {"http://" + std::string(service_hosts::SHARE_API_HOST),
       "Transfers require HTTPS (HTTP is allowed only for loopback development)"},
      {"not a url", "Invalid service URL"},
  };
  for (const auto& c : cases) {
    auto checked = checked_catalog_api(c.base);
    EXPECT_EQ(checked ? checked->href() : checked.error().message(), c.expected) << c.base;
  }
}

TEST(CatalogAccess, ContentIdentifiersAndSavedTokens) {
  // Upper-case digits are accepted, but the result is in lower case.
  EXPECT_EQ(validate_catalog_hash(UPPER_HASH).value(), text::ascii_lower(UPPER_HASH));
  // One short, one long, then three with a single wrong character. The last has 62 letters and an
  // accented one that takes two bytes in UTF-8, so its byte length is 64 and a length check alone
  // would let it through.
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
        " " + std::string(63, 'a'), std::string(62, 'a') + "\u00e9"}) {
    EXPECT_EQ(outcome(validate_catalog_hash(bad)), INVALID_HASH) << bad;
  }
  // Spaces are fine inside or around a token as long as something else is left. Control characters
  // are refused wherever they stand, including U+0085 and U+007F, and a lone U+3000 counts as
  // blank.
  struct Case {
    std::string token;
    bool valid;
  } tokens[] = {
      {"abc", true},   {"abc ", true},  {" a b ", true},     {"", false},         {"   ", false},
      {"a\tb", false}, {"ab\n", false}, {"a\u0085b", false}, {"a\u007fb", false}, {"\u3000", false},
  };
  for (const auto& c : tokens) {
    EXPECT_EQ(validate_collection_token(c.token).has_value(), c.valid) << c.token;
  }
}

TEST(CatalogAccess, SavedSessionsRequiredOrOptional) {
  Sessions s;
  s.tokens = {{"me", "tok "}, {"blank", "  "}};
  // The token comes back with its trailing space: it is checked, not trimmed.
  EXPECT_EQ(required_session(s.reader(), "me").value(), "tok ");
  EXPECT_EQ(outcome(required_session(s.reader(), "nobody")), NO_SAVED_SESSION);
  EXPECT_EQ(outcome(required_session(s.reader(), "blank")), INVALID_SESSION);
  EXPECT_EQ(optional_session(s.reader(), std::nullopt).value(), std::nullopt);
  EXPECT_EQ(optional_session(s.reader(), std::string()).value(), std::nullopt);
  // Six lookups have the chance to ask but only four do here: the absent profile never reaches the
  // reader, while the empty name does and simply finds nothing.
  EXPECT_EQ(s.asked, (std::vector<std::string>{"me", "nobody", "blank", ""}));
  s.failure = "keyring is locked";
  EXPECT_EQ(outcome(required_session(s.reader(), "me")), "keyring is locked");
  // Optional covers a missing session only; a store that fails is still an error, not an anonymous
  // call.
  EXPECT_EQ(outcome(optional_session(s.reader(), std::string("me"))), "keyring is locked");
}

// The reply rules of the one exchange: the cap on declared and counted lengths, redirects
// returned as statuses, broken bodies, and which order reads a refused reply's body.
TEST_F(CatalogTest, RepliesAreCappedAndJudgedInTheCallsOrder) {
  const std::string item = item_json().dump();
  // The cap is 524,288 bytes and inclusive: that size passes, one more is refused, whether the
  // length is declared or counted. The same steer goes to both commands, and the item body is no
  // valid favorite reply, so "favorite response was invalid" shows that the body got through the
  // cap and was then parsed.
  struct Case {
    const char* what;
    fake::Steer steer;
    std::string detail;  // get_catalog_item: status first
    // The order shows in the 500 case with 600,000 bytes: the item call stops at the status and
    // reports 500, while this one reads first and hits the cap.
    std::string toggle;  // toggle_catalog_favorite: body first
  } cases[] = {
      {"exactly the cap, declared",
       {.body = item, .pad_to = 524'288},
       "ok",
       "Catalog favorite response was invalid"},
      {"exactly the cap, chunked",
       {.body = item, .no_length = true, .pad_to = 524'288},
       "ok",
       "Catalog favorite response was invalid"},
      {"one byte above, declared",
       {.body = item, .pad_to = 524'289},
       std::string(REPLY_TOO_LARGE),
       std::string(REPLY_TOO_LARGE)},
      {"one byte above, chunked",
       {.body = item, .no_length = true, .pad_to = 524'289},
       std::string(REPLY_TOO_LARGE),
       std::string(REPLY_TOO_LARGE)},
      {"a large declared length alone",
       {.body = item, .declared_length = 524'289},
       std::string(REPLY_TOO_LARGE),
       std::string(REPLY_TOO_LARGE)},
      {"refused status with an oversized body",
       {.status = 500, .body = "{}", .pad_to = 600'000},
       "Catalog detail request failed (500)",
       std::string(REPLY_TOO_LARGE)},
      {"redirect",
       {.status = 302, .location = "https://elsewhere.example/"},
       "Catalog detail request failed (302)",
       "Catalog favorite request failed (302)"},
      {"moved",
       {.status = 301, .location = "/"},
       "Catalog detail request failed (301)",
       "Catalog favorite request failed (301)"},
      {"body breaks off",
       {.body = item, .fault = fake::BodyFault::truncated},
       std::string(REPLY_UNREADABLE),
       std::string(REPLY_UNREADABLE)},
      {"empty body",
       {.body = ""},
       "Catalog response was invalid",
       "Catalog favorite response was invalid"},
      {"trailing text",
       {.body = item + " x"},
       "Catalog response was invalid",
       "Catalog favorite response was invalid"},
      {"any 2xx", {.status = 299, .body = item}, "ok", "Catalog favorite response was invalid"},
  };
  // Without a saved token the favorite call would end at the session check and never reach the
  // service.
  sessions.tokens["me"] = "tok";
  for (const auto& c : cases) {
    // Drops the previous case's steering before the new one is set for both routes.
    service.clear_steering();
    service.steer(routes::CATALOG_ITEM, c.steer);
    service.steer(routes::CATALOG_FAVORITE, c.steer);
    EXPECT_EQ(outcome(get_catalog_item(base(), HASH)), c.detail) << c.what;
    EXPECT_EQ(outcome(toggle_catalog_favorite(sessions.reader(), "me", base(), HASH)), c.toggle)
        << c.what;
  }
  // Nothing was followed.
  for (const auto& logged : service.log()) EXPECT_EQ(logged.server, "api");
}

TEST_F(CatalogTest, NoReplyHeadGivesTheCommandsTransportSentence) {
  // A port that was just closed: nothing listens there.
  std::string closed;
  {
    fake::ShareService gone;
    // Copied out because the service, and with it the listening port, is gone at the end of this
    // block.
    closed = gone.base_url();
  }
  // The favorite and publish calls need a session to get as far as the failed connection.
  sessions.tokens["me"] = "tok";
  // The same failure reads differently for each command, so the sentence must come from the
  // command and not from the shared exchange.
  EXPECT_EQ(outcome(get_catalog_item(closed, HASH)), "Could not load catalog item");
  EXPECT_EQ(outcome(list_catalog_comments(closed, HASH)), "Could not load catalog comments");
  EXPECT_EQ(outcome(toggle_catalog_favorite(sessions.reader(), "me", closed, HASH)),
            "Could not update catalog favorite");
  EXPECT_EQ(outcome(publish_catalog_item(sessions.reader(), "me", closed, HASH)),
            "Catalog publication request failed");
}

}  // namespace
}  // namespace quarn::catalog::test
