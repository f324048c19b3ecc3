// The user's own shares against the fake share service over loopback.
#include "quarn/upload/share_management.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quarn/config/service_hosts.hpp"
#include "share_service.hpp"

namespace quarn::upload::share_management {
namespace {

namespace routes = fake::routes;
using nlohmann::json;

// The fake service lists a share as the caller's when its owner equals this token, so tests seed
// the owner with it and then expect "Token token-1" in the Authorization header.
constexpr std::string_view TOKEN = "token-1";
// Thirty-two hex digits in lower case, so that upper-casing shows in the revoke path; substr(1) of
// it gives the 31-digit code that must be refused.
const std::string CODE_LOWER = "0123456789abcdef0123456789abcdef";

// Builds a share the client accepts as it stands. Cases then spoil or drop a single member, so a
// refusal can be put down to that member.
json share_json(std::string code, std::string title = "t") {
  return {{"share_code", code}, {"title", title},    {"is_public", true}, {"pin_protected", false},
          {"items_count", 1},   {"created_at", "c"}, {"expires_at", "e"}, {"revoked_at", nullptr}};
}

// The count is passed apart from the shares so that a case can make the two disagree, such as two
// shares under a count of 1.
std::string page_body(std::vector<json> shares, std::uint64_t count) {
  return json{{"count", count}, {"results", shares}}.dump();
}

// GoogleTest builds a new fixture for each test, so the service starts with an empty log; the
// checks that nothing was sent rest on that.
class ShareManagementTest : public ::testing::Test {
 protected:
  fake::ShareService service;
  // Ends in two slashes, while the logged paths must still begin with a single one: the client has
  // to trim the base before joining the route to it.
  std::string base() const { return service.base_url() + "//"; }

  Result<MySharesResponse> list(std::uint64_t limit = 10, std::uint64_t offset = 0) {
    return list_my_shares(TOKEN, base(), limit, offset);
  }
  // Flattens a listing to one string, "ok 2" for a page of two shares or else the error message,
  // so that a table can hold both outcomes. The previous steering is cleared first, or it could
  // answer in place of this one.
  std::string list_outcome(fake::Steer steer, std::uint64_t limit = 10) {
    service.clear_steering();
    service.steer(routes::MY_SHARES, std::move(steer));
    auto page = list(limit);
    return page ? "ok " + std::to_string(page->results.size()) : page.error().message();
  }
};

// The second share belongs to another owner, so a count of 1 also shows that the token reached the
// service and was used to pick the results.
TEST_F(ShareManagementTest, ListsAPageAndSendsExactlyTheToken) {
  service.add_share({.title = "Mine", .owner = std::string(TOKEN)});
  service.add_share({.title = "Someone else's", .owner = "other"});
  auto page = list(20, 0);
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->count, 1u);
  ASSERT_EQ(page->results.size(), 1u);
  EXPECT_EQ(page->results[0].title, "Mine");

  auto logged = service.log_for(routes::MY_SHARES);
  // A single entry means that the client neither retried nor asked for a further page.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].path, "/api/v1/storage/collections/mine/");
  EXPECT_EQ(logged[0].query, "limit=20&offset=0");
  EXPECT_EQ(logged[0].header("Authorization"), "Token token-1");
  EXPECT_TRUE(logged[0].body.empty());

  // Written back with all eight members in order and revoked_at null; undeclared ones dropped.
  json written = json::parse(to_json(*page).dump());
  auto& share = written["results"][0];
  // A null revoked_at must be written out and not left off, or the size would be 7.
  EXPECT_EQ(share.size(), 8u);
  EXPECT_TRUE(share["revoked_at"].is_null());
}

// Walks the edges of the accepted arguments: a token of 1 to 512 bytes without white space,
// Unicode spaces included, a limit of 1 to 100 and an offset up to 1,000,000.
TEST_F(ShareManagementTest, RefusesBadArgumentsBeforeSending) {
  struct Case {
    std::string token;
    std::uint64_t limit, offset;
    std::string message;
  } cases[] = {
      {"", 10, 0, "A valid account session is required"},
      {std::string(513, 'a'), 10, 0, "A valid account session is required"},
      {"a b", 10, 0, "A valid account session is required"},
      {"a\u00a0b", 10, 0, "A valid account session is required"},
      {"a\u3000b", 10, 0, "A valid account session is required"},
      {"t", 0, 0, "Share list pagination is outside the allowed range"},
      {"t", 101, 0, "Share list pagination is outside the allowed range"},
      {"t", 1, 1'000'001, "Share list pagination is outside the allowed range"},
      // The session message comes before the pagination one.
      {"", 0, 0, "A valid account session is required"},
  };
  for (const auto& c : cases) {
    auto page = list_my_shares(c.token, base(), c.limit, c.offset);
    ASSERT_FALSE(page.has_value()) << c.token;
    EXPECT_EQ(page.error(), c.message) << c.token;
  }
  // Has to come before the accepted call below, which adds an entry to the log.
  EXPECT_TRUE(service.log().empty());
  // The three largest accepted values together. The token owns no shares, yet the listing still
  // succeeds.
  EXPECT_TRUE(list_my_shares(std::string(512, 'a'), base(), 100, 1'000'000).has_value());
  // The host is an approved one, so the path "/api" alone is what gets this base refused.
  EXPECT_EQ(
      list_my_shares("t", "https://" + std::string(service_hosts::SHARE_API_HOST) + "/api", 10, 0)
          .error(),
      "API base URL must not contain a path");
}

// Steers one reply per case and compares the flattened outcome. A reply can be wrong in several
// ways at once, and the expected message shows which check comes first: a too-long title in the
// first share wins over the duplicate code in the second.
TEST_F(ShareManagementTest, RepliesAreJudgedStatusSizeShapeThenContent) {
  const std::string a = CODE_LOWER;
  const std::string b = "FEDCBA9876543210FEDCBA9876543210";
  const std::string title_130(130, 'x');
  std::string two_byte_title;
  // 65 characters of two bytes make 130 bytes. The title is refused like the plain 130-byte one,
  // so its length is counted in bytes.
  for (int i = 0; i < 65; ++i) two_byte_title += "\u00e9";
  json with_extra = share_json(a);
  with_extra["secret"] = "not passed on";
  // expires_at must be a string, so null spoils the whole reply. revoked_at may be null, as
  // share_json has it, or absent.
  json expires_null = share_json(a);
  expires_null["expires_at"] = nullptr;
  json revoked_absent = share_json(a);
  revoked_absent.erase("revoked_at");
  // A good body for the size and transfer cases. Padding it to exactly REPLY_CAP still gives "ok
  // 1", so the extra bytes do no harm to the JSON and one more byte fails on size alone.
  const std::string exact = page_body({share_json(a)}, 1);

  struct Case {
    const char* what;
    // Three ways to pass the cap: a true length, no length at all, where the client must count
    // what it reads, and a declared length above the cap over a small body, which is refused as
    // too large and not as cut short.
    fake::Steer steer;
    std::string expected;
    // Two shares pass with a limit of 2 and fail with 1: the page is held to what was asked for.
    // The default of 10 leaves room in the other cases.
    std::uint64_t limit = 10;
  } cases[] = {
      {"redirect",
       {.status = 302, .location = "https://elsewhere.example/"},
       "Share list request failed (302)"},
      {"server failure", {.status = 500}, "Share list request failed (500)"},
      {"unauthorised", {.status = 401}, "Share list request failed (401)"},
      {"exactly the cap", {.body = exact, .pad_to = REPLY_CAP}, "ok 1"},
      {"one byte over the cap",
       {.body = exact, .pad_to = REPLY_CAP + 1},
       "Share-management response exceeded the allowed size"},
      {"one byte over, chunked",
       {.body = exact, .no_length = true, .pad_to = REPLY_CAP + 1},
       "Share-management response exceeded the allowed size"},
      {"declared over the cap",
       {.body = exact, .declared_length = REPLY_CAP + 1},
       "Share-management response exceeded the allowed size"},
      {"truncated",
       {.body = exact, .fault = fake::BodyFault::truncated},
       "Share-management response could not be read"},
      {"not JSON", {.body = "{"}, "Share-management response was invalid"},
      {"empty", {.body = ""}, "Share-management response was invalid"},
      {"trailing garbage", {.body = exact + "x"}, "Share-management response was invalid"},
      {"duplicate member deep inside",
       {.body = R"({"count":1,"results":[{"share_code":"a","share_code":"b"}]})"},
       "Share-management response was invalid"},
      {"expires_at null",
       {.body = page_body({expires_null}, 1)},
       "Share-management response was invalid"},
      {"count negative",
       {.body = R"({"count":-1,"results":[]})"},
       "Share-management response was invalid"},
      {"revoked_at absent", {.body = page_body({revoked_absent}, 1)}, "ok 1"},
      {"undeclared member", {.body = page_body({with_extra}, 1)}, "ok 1"},
      {"empty page", {.body = page_body({}, 0)}, "ok 0"},
      {"exactly the limit", {.body = page_body({share_json(a), share_json(b)}, 2)}, "ok 2", 2},
      {"one above the limit",
       {.body = page_body({share_json(a), share_json(b)}, 2)},
       "Share-management response exceeded the allowed limits",
       1},
      {"count below the page",
       {.body = page_body({share_json(a), share_json(b)}, 1)},
       "Share-management response exceeded the allowed limits"},
      {"count too large",
       {.body = page_body({}, 1'000'001)},
       "Share-management response exceeded the allowed limits"},
      {"codes differing in case",
       {.body = page_body({share_json(a), share_json("0123456789ABCDEF0123456789ABCDEF")}, 2)},
       "Share-management response contained duplicate shares"},
      {"bad code",
       {.body = page_body({share_json("xyz")}, 1)},
       "Share-management response contained invalid share metadata"},
      {"130-byte title of 65 characters",
       {.body = page_body({share_json(a, two_byte_title)}, 1)},
       "Share-management response contained invalid share metadata"},
      {"bad metadata before a later duplicate",
       {.body = page_body({share_json(a, title_130), share_json(a)}, 2)},
       "Share-management response contained invalid share metadata"},
  };
  for (auto& c : cases) EXPECT_EQ(list_outcome(c.steer, c.limit), c.expected) << c.what;
}

// The control-character token is written as two literals because \x takes in every hex digit that
// follows: "\x01b" would be the one character 0x1B.
TEST_F(ShareManagementTest, TransportFailuresAndTheHostRule) {
  // Nothing listens on this port.
  EXPECT_EQ(list_my_shares(TOKEN, "http://127.0.0.1:1", 10, 0).error(),
            "Could not load your shares");
  // A control character that is not white space passes the token rule and cannot be sent.
  EXPECT_EQ(list_my_shares("a\x01"
                           "b",
                           base(), 10, 0)
                .error(),
            "Could not load your shares");
  // A lone trailing slash does not count as a path. Plain http is accepted for loopback, in IPv4
  // and in bracketed IPv6 form.
  EXPECT_TRUE(
      checked_development_api("https://" + std::string(service_hosts::WEB_FRONT_HOST) + "/"));
  EXPECT_TRUE(checked_development_api("http://127.0.0.1:9"));
  EXPECT_TRUE(checked_development_api("http://[::1]:9"));
}

// The caller passes the lower-case code and the request path must carry it in upper case. The
// table then covers codes refused as input and answers that do not confirm the revocation.
TEST_F(ShareManagementTest, RevokesByUpperCaseCode) {
  const std::string code =
      service.add_share({.code = CODE_LOWER, .title = "Mine", .owner = std::string(TOKEN)});
  auto revoked = revoke_my_share(TOKEN, base(), CODE_LOWER);
  ASSERT_TRUE(revoked.has_value()) << revoked.error();
  auto logged = service.log_for(routes::REVOKE_SHARE);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].method, "POST");
  EXPECT_EQ(logged[0].path, "/api/v1/storage/collections/revoke/0123456789ABCDEF0123456789ABCDEF/");
  EXPECT_EQ(logged[0].body, "{}");
  EXPECT_EQ(logged[0].header("Content-Type"), "application/json");
  EXPECT_EQ(logged[0].header("Authorization"), "Token token-1");
  // Looks the share up in the service itself, so the success reported by the client is backed by a
  // recorded revocation.
  EXPECT_TRUE(service.share(code)->revoked_at.has_value());

  // The answer must name the same code and say revoked true; either one wrong gives the same
  // message. "[]" parses as JSON but is no object, so it is invalid earlier, as a reply.
  struct Case {
    const char* what;
    std::string code;
    fake::Steer steer;
    std::string expected;
  } cases[] = {
      {"31 digits", CODE_LOWER.substr(1), {}, "Invalid share code"},
      {"a letter beyond F", "g" + CODE_LOWER.substr(1), {}, "Invalid share code"},
      {"revoked false",
       CODE_LOWER,
       {.body = R"({"share_code":")" + CODE_LOWER + R"(","revoked":false})"},
       "Share service returned an invalid revocation result"},
      {"another code",
       CODE_LOWER,
       {.body = R"({"share_code":"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF","revoked":true})"},
       "Share service returned an invalid revocation result"},
      {"refused", CODE_LOWER, {.status = 404}, "Share revocation failed (404)"},
      {"redirect", CODE_LOWER, {.status = 301}, "Share revocation failed (301)"},
      {"oversized",
       CODE_LOWER,
       {.pad_to = REPLY_CAP + 1},
       "Share-management response exceeded the allowed size"},
      {"malformed", CODE_LOWER, {.body = "[]"}, "Share-management response was invalid"},
  };
  for (auto& c : cases) {
    service.clear_steering();
    service.steer(routes::REVOKE_SHARE, c.steer);
    auto result = revoke_my_share(TOKEN, base(), c.code);
    EXPECT_EQ(result ? "ok" : result.error(), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace quarn::upload::share_management
