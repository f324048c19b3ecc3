// Finalisation answers and the status polls after a lost or transient one, against the fake.
#include "quarn/upload/finalize.hpp"

#include <gtest/gtest.h>

#include "quarn/common/origin_policy.hpp"
#include "share_service.hpp"

namespace quarn::upload {
namespace {

using namespace std::chrono_literals;
namespace routes = fake::routes;

// 64 lower-case hex digits, with letters among them, so that upper() gives a different spelling
// and a test can see it folded back.
const std::string DIGEST = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string SESSION = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The cast to unsigned char matters because std::toupper is undefined for negative values, which a
// plain char may hold.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string status_body(const std::string& status, const std::string& sha = DIGEST) {
  return R"({"status":")" + status + R"(","sha256":")" + sha + R"("})";
}

class Finalize : public ::testing::Test {
 protected:
  Result<Completion> run(std::chrono::milliseconds total = 5s) {
    auto client = http::Client::create({.total = total}).value();
    const auto base = origin::checked_api_base_url(service_.base_url(), true).value();
    return finalize_with_retries(client, base, "token-1", SESSION,
                                 {"T", "A", "C", "V", "tags", std::nullopt});
  }
  // Folds success and failure into one string so that a table can hold either; the "ok " prefix
  // keeps a digest apart from an error message.
  std::string outcome(std::chrono::milliseconds total = 5s) {
    auto r = run(total);
    return r ? "ok " + r->sha256 : r.error().message();
  }
  // Counts from the last clear_log(), so a loop must clear the log between cases.
  std::size_t polls() const { return service_.log_for(routes::UPLOAD_SESSION).size(); }

  fake::ShareService service_;
};

TEST_F(Finalize, ReadsTheDigestOfADefinitiveAnswer) {
  struct Case {
    int status;
    std::string body;
    std::string outcome;
  };
  // An upper-case digest comes back in lower case, and a null top-level sha256 falls back to the
  // one inside object. Dropping the first digit leaves 63, which is reported as an invalid hash,
  // apart from the message for a missing field.
  const Case cases[] = {
      {200, R"({"sha256":")" + upper(DIGEST) + R"(","size":5})", "ok " + DIGEST},
      {201, R"({"sha256":null,"object":{"sha256":")" + DIGEST + R"("}})", "ok " + DIGEST},
      {200, R"({"sha256":")" + DIGEST.substr(1) + R"("})",
       "Finalization response did not contain a valid content hash"},
      {200, R"({"size":5})", "Finalization response omitted its content hash"},
      {200, "not json", "Finalization response was invalid"},
      {409, "{}", "Upload finalization failed (409)"},
  };
  for (const auto& c : cases) {
    service_.clear_steering();
    service_.clear_log();
    service_.steer(routes::FINALIZE_UPLOAD, {.status = c.status, .body = c.body});
    EXPECT_EQ(outcome(), c.outcome) << c.body;
    EXPECT_EQ(polls(), 0u) << "a definitive answer is never followed by a poll";
  }
  // The log was cleared at the start of each case, so what is left belongs to the last one, the
  // 409.
  const auto sent = service_.log_for(routes::FINALIZE_UPLOAD);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].header("Authorization"), "Token token-1");
  // Compared as parsed JSON, so key order is free; the std::nullopt in the metadata must leave no
  // key behind.
  EXPECT_EQ(
      json::parse(sent[0].body),
      json::parse(R"({"session_id":")" + SESSION +
                  R"(","title":"T","artist":"A","creator":"C","version":"V","tags":"tags"})"));
}

TEST_F(Finalize, PollsTheSessionAfterATransientOrLostAnswer) {
  struct Case {
    const char* name;
    bool lost;
    std::vector<std::string> polls;
    std::string outcome;
    std::size_t polls_sent;
  };
  // Three polls without a final state end in the unconfirmed message; expired or finalized stops
  // after the first. The malformed digest swaps the first digit for a trailing g: still 64
  // characters, so it fails on the character and not on the length.
  const Case cases[] = {
      {"503 then finalized",
       false,
       {status_body("pending"), status_body("pending"), status_body("finalized")},
       "ok " + DIGEST,
       3},
      {"503 and never finalized",
       false,
       {status_body("pending"), status_body("pending"), status_body("pending")},
       "Upload finalization returned HTTP 503; session state is still unconfirmed; retry later",
       3},
      {"letter case of the status counts",
       false,
       {status_body("Finalized"), status_body("FINALIZED"), "{}"},
       "Upload finalization returned HTTP 503; session state is still unconfirmed; retry later",
       3},
      {"a lost answer, then expired",
       true,
       {status_body("expired")},
       "Upload session is expired",
       1},
      {"finalized with a malformed digest",
       false,
       {status_body("finalized", DIGEST.substr(1) + "g")},
       "Upload session is not finalized yet",
       1},
  };
  for (const auto& c : cases) {
    service_.clear_steering();
    service_.clear_log();
    if (c.lost) {
      // The answer is held for 1500ms while the client below gives up after 700ms, so it does not
      // come back in time and counts as lost.
      service_.steer(routes::FINALIZE_UPLOAD, {.delay = 1500ms, .times = 1});
    } else {
      service_.steer(routes::FINALIZE_UPLOAD, {.status = 503, .body = "{}", .times = 1});
    }
    for (const auto& body : c.polls)
      service_.steer(routes::UPLOAD_SESSION, {.body = body, .times = 1});
    EXPECT_EQ(outcome(c.lost ? 700ms : 5s), c.outcome) << c.name;
    EXPECT_EQ(polls(), c.polls_sent) << c.name;
  }
}

// Has its own suite name because GoogleTest does not allow TEST and TEST_F in one suite; these
// functions need no service.
TEST(FinalizeRecords, StatusResultNeedsTheFinalStateAndADigest) {
  EXPECT_EQ(finalized_status_result({"finalized", upper(DIGEST)}).value().sha256, DIGEST);
  EXPECT_EQ(finalized_status_result({"pending", DIGEST}).error(),
            "Upload session is not finalized yet");
  EXPECT_EQ(to_json(Completion{DIGEST}).dump(),
            R"({"session_status":"finalized","sha256":")" + DIGEST + R"("})");
  EXPECT_TRUE(matching_service_digest(upper(DIGEST), DIGEST).has_value());
  EXPECT_FALSE(matching_service_digest(std::string(64, 'a'), DIGEST).has_value());
}

}  // namespace
}  // namespace quarn::upload
