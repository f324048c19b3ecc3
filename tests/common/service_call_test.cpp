// One described call against the fake share service over loopback: the request it sends and how
// each kind of reply becomes the call's body or one of its sentences.
#include "quarn/common/service_call.hpp"

#include <gtest/gtest.h>

#include "share_service.hpp"

namespace quarn::service {
namespace {

using fake::routes::CATALOG_ITEM;
using fake::routes::CATALOG_ITEMS;
using fake::routes::CREATE_SHARE;

// Fills the item route; the tests steer replies by route, not by this value.
const std::string HASH(64, 'a');

// The test framework builds a new fixture for each test, so the fake service starts with an empty
// log and no steering left from another test.
class ServiceCallTest : public ::testing::Test {
 protected:
  fake::ShareService service;

  url::Url base() const { return url::parse(service.base_url()).value(); }

  // A GET of one catalog item with sentences that name their case.
  Call item(Order order = Order::status_first, Accepted accepted = {}) const {
    // The five sentences differ, so the text of a failure alone shows which branch produced it.
    // The cap of 1000 bytes is what the 1001 and 2000 byte replies below are measured against.
    return {.base = base(),
            .route = "api/v1/catalog/items/" + HASH + "/",
            .limits = {.total = std::chrono::seconds(10), .reply_cap = 1000},
            .order = order,
            .accepted = accepted,
            .say = {.transport = "no reply",
                    .status_prefix = "refused",
                    .decoding = "not the record",
                    .too_large = "too large",
                    .unreadable = "broken"}};
  }
};

// Reduces success to the word "body", so one expected string can stand for either ending.
std::string outcome(const Result<std::string>& body) {
  return body ? "body" : body.error().message();
}

// The route of the second call already has ?page=2, so the pairs are joined to it with "&" and not
// a second "?". A space is sent as "+" and the "&" inside a value as %26, which keeps it from
// splitting the value. The token goes out as given, space included.
TEST_F(ServiceCallTest, SendsTheTokenTheJsonBodyAndTheQueryAfterTheRoutesOwn) {
  service.steer(CREATE_SHARE, {.status = 201, .body = "{}"});
  ASSERT_TRUE(exchange({.base = base(),
                        .route = "api/v1/storage/collections/create/",
                        .method = "POST",
                        .token = "tok en",
                        .body = R"({"title":"x"})",
                        .say = {.transport = "no reply", .status_prefix = "refused"}}));
  ASSERT_TRUE(exchange({.base = base(),
                        .route = "api/v1/catalog/items/?page=2",
                        .query = {{"q", "a b&c"}, {"tag", "x"}},
                        .say = {.transport = "no reply", .status_prefix = "refused"}}));

  const auto log = service.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].route, CREATE_SHARE);
  EXPECT_EQ(log[0].header("Authorization"), "Token tok en");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  EXPECT_EQ(log[0].body, R"({"title":"x"})");
  EXPECT_EQ(log[1].route, CATALOG_ITEMS);
  EXPECT_EQ(log[1].query, "page=2&q=a+b%26c&tag=x");
  EXPECT_FALSE(log[1].has_header("Authorization")) << "no token, no header";
  EXPECT_FALSE(log[1].has_header("Content-Type")) << "no body, no type";
}

// The order decides which fault is named when a reply has two. A 500 with 2000 bytes is "refused
// (500)" with the status first, but "too large" when the body is read first. A 302 is reported as
// refused and not followed. The cap holds both for a declared length and for bytes counted while
// reading, each tried with 1001, one over the limit.
TEST_F(ServiceCallTest, EachReplyBecomesTheBodyOrOneOfTheCallsSentences) {
  struct Case {
    const char* what;
    fake::Steer steer;
    std::string status_first;
    std::string body_first;  // accepting 201 only
  } cases[] = {
      {"accepted", {.status = 201, .body = "{}"}, "body", "body"},
      {"a 2xx the body-first call does not accept",
       {.status = 200, .body = "{}"},
       "body",
       "refused (200)"},
      {"refused with a body above the cap",
       {.status = 500, .body = "{}", .pad_to = 2000},
       "refused (500)",
       "too large"},
      {"redirect",
       {.status = 302, .body = "{}", .location = "/elsewhere"},
       "refused (302)",
       "refused (302)"},
      {"declared above the cap",
       {.status = 200, .body = "{}", .declared_length = 1001},
       "too large",
       "too large"},
      {"counted above the cap",
       {.status = 201, .body = "{}", .no_length = true, .pad_to = 1001},
       "too large",
       "too large"},
      {"body breaks off",
       {.status = 201, .body = R"({"a":"bcdefgh"})", .fault = fake::BodyFault::truncated},
       "broken",
       "broken"},
  };
  for (const auto& c : cases) {
    // Each steer answers two calls, so it is set without a count and must be cleared before the
    // next row.
    service.clear_steering();
    service.steer(CATALOG_ITEM, c.steer);
    EXPECT_EQ(outcome(exchange(item())), c.status_first) << c.what;
    EXPECT_EQ(outcome(exchange(item(Order::body_first, {201, 201}))), c.body_first) << c.what;
  }
}

TEST_F(ServiceCallTest, BodyFaultsFallBackToTheDecodingSentenceAndKeepTheirKind) {
  Call call = item();
  // An empty sentence counts as not given, and the decoding one takes its place. The kind stays
  // too_large, so a caller can still tell the cause when the text no longer does.
  call.say.too_large = {};
  call.say.unreadable = {};
  service.steer(CATALOG_ITEM, {.status = 200, .body = "{}", .declared_length = 1001, .times = 1});
  auto large = exchange(call);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), "not the record");
  EXPECT_TRUE(large.error().is(ErrorKind::too_large));

  service.steer(CATALOG_ITEM, {.status = 200,
                               .body = R"({"a":"bcdefgh"})",
                               .fault = fake::BodyFault::truncated,
                               .times = 1});
  EXPECT_EQ(outcome(exchange(call)), "not the record");
}

// Text after the object, a repeated key and an empty body are refused before the reader can use
// them. The missing count is refused by the reader, whose own "no count" is replaced by the call's
// decoding sentence.
TEST_F(ServiceCallTest, RecordsAreReadStrictlyOrGiveTheDecodingSentence) {
  const RecordReader<int> count = [](const json& value) -> Result<int> {
    if (!value.is_object() || !value.contains("count")) return fail("no count");
    return value["count"].get<int>();
  };
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {R"({"count":3})", "3"},
      {R"({"count":3} x)", "not the record"},
      {R"({"count":3,"count":4})", "not the record"},
      {R"({"other":1})", "not the record"},
      {"", "not the record"},
  };
  for (const auto& c : cases) {
    // Limited to one use, so a row that sent a second request would not get this reply again.
    service.steer(CATALOG_ITEM, {.status = 200, .body = c.body, .times = 1});
    auto read = fetch<int>(item(), count);
    EXPECT_EQ(read ? std::to_string(*read) : read.error().message(), c.expected) << c.body;
  }
}

TEST_F(ServiceCallTest, NoReplyHeadIsTheTransportSentenceAndAStopIsACancellation) {
  std::string closed;
  {
    fake::ShareService gone;
    // The address outlives the service, which stops at the end of this block; the call then goes
    // to a port where nothing answers.
    closed = gone.base_url();
  }
  Call call = item();
  call.base = url::parse(closed).value();
  auto refused = exchange(call);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no reply");
  EXPECT_TRUE(refused.error().is(ErrorKind::failed));

  std::stop_source stop;
  stop.request_stop();
  // The sentence is the same as for a lost connection, so the kind is the only way to tell a stop
  // from a failure. The call above went to the other address, which leaves this service's log
  // empty if nothing was sent.
  auto stopped = exchange(item(), stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "no reply");
  EXPECT_TRUE(stopped.error().is(ErrorKind::cancelled));
  EXPECT_TRUE(service.log().empty()) << "a stopped call sends nothing";
}

// The same form as the "refused (500)" results above: prefix, space, status in parentheses.
TEST(ServiceStatus, MessageCarriesTheStatusInParentheses) {
  EXPECT_EQ(status_message("Share lookup failed", 404), "Share lookup failed (404)");
}

}  // namespace
}  // namespace quarn::service
