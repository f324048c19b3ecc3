// Share creation against the fake share service over loopback.
#include "quarn/upload/share_creation.hpp"

#include <gtest/gtest.h>

#include <set>

#include "quarn/common/digest.hpp"
#include "quarn/common/text.hpp"
#include "quarn/config/service_hosts.hpp"
#include "share_service.hpp"

namespace quarn::upload {
namespace {

namespace routes = fake::routes;

constexpr std::string_view TOKEN = "creator-token";

// Runs a fake service with one stored item, so that the default request names content the service
// knows.
class ShareCreationTest : public ::testing::Test {
 protected:
  fake::ShareService service;
  // Must stay below service: members are initialised in the order they are declared, and this
  // initialiser calls it.
  std::string held = service.add_content({.bytes = "package one", .title = "One"});

  ShareCollectionRequest request(std::vector<std::string> items = {}) {
    // An empty list is replaced by the held item. A request that really has no items cannot be
    // made here, which is why the limits test builds its own.
    if (items.empty()) items = {held};
    return {.title = "My share",
            .items = std::move(items),
            .isPublic = false,
            .pin = "1234",
            .expiresInDays = 7};
  }
  Result<json> create(const ShareCollectionRequest& r) {
    // The extra slashes make every call through this helper cover the trimming of the base
    // address: the logged path still starts with a single slash.
    return create_share_collection(TOKEN, service.base_url() + "///", r);
  }
};

TEST_F(ShareCreationTest, CreatesTheShareAndSendsTheRecordAsReceived) {
  std::string upper = held;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // The same content is named twice, once in upper case, so that any normalising or removal of
  // repeats would show in the body.
  auto r = request({upper, held});
  r.pin.reset();
  auto answer = create(r);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const std::string code = (*answer)["share_code"];
  EXPECT_TRUE(service.share(code).has_value());

  auto logged = service.log_for(routes::CREATE_SHARE);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].path, "/api/v1/storage/collections/create/");
  EXPECT_EQ(logged[0].header("Authorization"), "Token creator-token");
  EXPECT_EQ(logged[0].header("Content-Type"), "application/json");
  std::set<std::string> names;
  for (const auto& [name, value] : logged[0].headers) names.insert(text::ascii_lower(name));
  // Compares the complete set of header names, so a header added by the client, such as a user
  // agent, fails the test just as a missing one does.
  EXPECT_EQ(names,
            (std::set<std::string>{"host", "authorization", "content-type", "content-length"}));
  // Digests keep their case, order and repeats; an absent PIN goes as null.
  EXPECT_EQ(logged[0].body, R"({"title":"My share","items":[")" + upper + R"(",")" + held +
                                R"("],"isPublic":false,"pin":null,"expiresInDays":7})");

  // An empty PIN is a value of its own: it goes out as "" and is not turned into the null of an
  // absent one.
  r.pin = "";
  ASSERT_TRUE(create(r).has_value());
  EXPECT_TRUE(service.log_for(routes::CREATE_SHARE).back().body.find(R"("pin":"",)") !=
              std::string::npos);
}

TEST_F(ShareCreationTest, RefusesRequestsOutsideTheLimitsBeforeSending) {
  const std::string digest(64, 'a');
  std::string two_byte_title;
  // The character takes two bytes in UTF-8, so 65 of them make 130 bytes. The limit of 128 counts
  // bytes; a count of characters would let this title through.
  for (int i = 0; i < 65; ++i) two_byte_title += "\u00e9";
  auto make = [](std::string title, std::vector<std::string> items, std::optional<std::string> pin,
                 std::uint32_t days) {
    ShareCollectionRequest r;
    r.title = std::move(title);
    r.items = std::move(items);
    r.pin = std::move(pin);
    r.expiresInDays = days;
    return r;
  };
  const std::vector<std::string> one{digest};
  struct Case {
    const char* what;
    ShareCollectionRequest r;
    bool valid;
  } cases[] = {
      {"no items", make("", {}, {}, 1), false},
      {"500 items", make("", std::vector<std::string>(500, digest), {}, 1), true},
      {"501 items", make("", std::vector<std::string>(501, digest), {}, 1), false},
      {"upper-case digest", make("", {std::string(64, 'F')}, {}, 1), true},
      {"63 digits", make("", {std::string(63, 'a')}, {}, 1), false},
      {"65 digits", make("", {std::string(65, 'a')}, {}, 1), false},
      {"a g", make("", {std::string(63, 'a') + "g"}, {}, 1), false},
      {"130-byte title of 65 characters", make(two_byte_title, one, {}, 1), false},
      {"128-byte title", make(std::string(128, 't'), one, {}, 1), true},
      {"32-byte PIN", make("", one, std::string(32, '1'), 1), true},
      {"33-byte PIN", make("", one, std::string(33, '1'), 1), false},
      {"empty PIN", make("", one, "", 1), true},
      {"0 days", make("", one, {}, 0), false},
      {"1 day", make("", one, {}, 1), true},
      {"365 days", make("", one, {}, 365), true},
      {"366 days", make("", one, {}, 366), false},
  };
  for (const auto& c : cases) {
    auto status = validate_share_request(c.r);
    EXPECT_EQ(status.has_value(), c.valid) << c.what;
    // Only refused requests go on to create. The accepted ones stop at validation, so the log must
    // still be empty after the loop.
    if (!c.valid) {
      EXPECT_EQ(create(c.r).error(), "Share details are invalid or exceed the API limits")
          << c.what;
    }
  }
  EXPECT_TRUE(service.log().empty());
  // The session rule comes before the request's limits.
  EXPECT_EQ(create_share_collection("", service.base_url(), cases[0].r).error(),
            "A valid account session is required");
}

TEST_F(ShareCreationTest, BaseAddressesAndTheMutationBlock) {
  // This host passes as an address but share creation on it is blocked, which gives a message of
  // its own. The next address fails the earlier question of which hosts are allowed at all.
  EXPECT_EQ(create_share_collection(
                TOKEN, "https://" + std::string(service_hosts::WEB_FRONT_HOST) + "/", request())
                .error(),
            "Share creation on this API is disabled in the current build flavor");
  EXPECT_EQ(create_share_collection(TOKEN, "https://evil.example", request()).error(),
            "Only first-party " + std::string(service_hosts::APEX_DOMAIN) +
                " domains or local loopback are allowed");
  // Loopback is an allowed host, so this gets as far as connecting and fails there. The token with
  // a control character below gives the same sentence, and although its base address is the
  // fake's, no request arrives.
  EXPECT_EQ(create_share_collection(TOKEN, "http://127.0.0.1:1", request()).error(),
            "Could not create share collection");
  EXPECT_EQ(create_share_collection("a\x02", service.base_url(), request()).error(),
            "Could not create share collection");
  EXPECT_TRUE(service.log().empty());
}

TEST_F(ShareCreationTest, RepliesPassThroughOrFailWithTheirSentence) {
  const std::string cap_body = R"({"share_code":"x"})";
  struct Case {
    const char* what;
    fake::Steer steer;
    std::string expected;  // the answer's JSON text, or the failure
  } cases[] = {
      {"201 with JSON",
       {.status = 201, .body = R"({"share_code":"abc","extra":[1]})"},
       R"({"extra":[1],"share_code":"abc"})"},
      {"an array", {.body = "[1,2]"}, "[1,2]"},
      {"a bare string", {.body = R"("code")"}, R"("code")"},
      {"204 empty", {.status = 204, .body = ""}, "Share creation response was invalid"},
      {"not JSON", {.body = "{oops"}, "Share creation response was invalid"},
      {"duplicate member",
       {.body = R"({"share_code":"a","share_code":"b"})"},
       "Share creation response was invalid"},
      {"302",
       {.status = 302, .location = "https://elsewhere.example/"},
       "Share creation was rejected (302)"},
      {"403", {.status = 403}, "Share creation was rejected (403)"},
      {"500", {.status = 500}, "Share creation was rejected (500)"},
      {"exactly the cap",
       {.body = cap_body, .pad_to = SHARE_CREATION_REPLY_CAP},
       R"({"share_code":"x"})"},
      {"over the cap, declared",
       {.body = cap_body, .pad_to = SHARE_CREATION_REPLY_CAP + 1},
       "Share creation response was invalid"},
      {"over the cap, streamed",
       {.body = cap_body, .no_length = true, .pad_to = SHARE_CREATION_REPLY_CAP + 1},
       "Share creation response was invalid"},
      {"truncated",
       {.body = cap_body, .fault = fake::BodyFault::truncated},
       "Share creation response was invalid"},
  };
  for (auto& c : cases) {
    // Steering is cleared between cases but the log is not. The final count covers the 13 calls
    // together, so a followed redirect or a retry after the 500 would make it 14.
    service.clear_steering();
    service.steer(routes::CREATE_SHARE, c.steer);
    auto answer = create(request());
    EXPECT_EQ(answer ? answer->dump() : answer.error().message(), c.expected) << c.what;
  }
  // Redirects are never followed: one request per call.
  EXPECT_EQ(service.log_for(routes::CREATE_SHARE).size(), std::size(cases));
}

}  // namespace
}  // namespace quarn::upload
