// The multipart upload against the fake: plans, skipped parts, grants, completion and the
// clean-up guard that cancels or keeps the server session.
#include "quarn/upload/multipart.hpp"

#include <gtest/gtest.h>

#include "fake_lazer.hpp"
#include "quarn/common/origin_policy.hpp"
#include "quarn/library/installations.hpp"
#include "quarn/library/lazer_opt_in.hpp"
#include "quarn/library/transfer_limits.hpp"
#include "quarn/upload/upload_jobs.hpp"
#include "upload_fixture.hpp"

namespace quarn::upload::multipart {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace routes = fake::routes;
// The smallest part size the plan check takes: cases below refuse PART - 1 and accept PART. The
// fake's own plans use it too, so offsets, event totals and the stored part size in these tests
// are counted in PART.
constexpr std::uint64_t PART = 5'242'880;

// Keeps a source and the exact package bytes made from it. A test opens a session from the bytes'
// digest and length, uploads from the source, and compares the object the fake has put together
// with the same bytes. The two must describe the same content when a session is opened; tests that
// want a mismatch change the source afterwards.
class Multipart : public testing::UploadFixture {
 protected:
  void SetUp() override {
    UploadFixture::SetUp();
    // Three parts: two full ones and a short last one.
    set_ = make_set("1 Big", 2 * PART + 1000, 3);
    package_ = package_of(set_);
    // The tests expect part numbers 1 to 3, which holds only between 10,485,760 and 15,728,640
    // bytes. The package is larger than its audio, so its real length is checked here; a fatal
    // failure in SetUp keeps the test body from running.
    ASSERT_GT(package_.size(), 2 * PART);
    ASSERT_LT(package_.size(), 3 * PART);
  }

  // A multipart session the fake has opened for this package.
  std::string open_session() {
    auto client = http::Client::create({.total = 5s}).value();
    // Digest and length are those of package_ at the time of the call. A source rewritten after
    // this leaves the session describing the old bytes, which the changed-length test depends on.
    http::Request request{
        .method = "POST",
        .url = service_.base_url() + "/api/v1/storage/request-upload/",
        .headers = {{"Authorization", "Token token-1"}, {"Content-Type", "application/json"}},
        .body = json{
            {"sha256", digest::sha256_hex(package_)},
            {"file_size", package_.size()},
            {"content_type", "beatmap"},
            {"multipart",
             true}}.dump()};
    auto reply = client.fetch(request, http::success_status).value();
    // Removes the opening request from the log, so that later counts cover only what the upload
    // itself sends. Calling open_session again also discards the entries of the previous upload,
    // which the loops below use to start each round from zero.
    service_.clear_log();
    return json::parse(reply.body).at("session_id").get<std::string>();
  }

  // Describes an upload that agrees with the session from open_session and belongs to no job. It
  // returns a fresh value per call, so a test can change one field, such as the digest or the job,
  // without touching the rest. Digest and size come from package_ rather than from the disk, so
  // they stay as they were when the folder changes.
  MultipartUpload upload(const std::string& session) {
    return MultipartUpload{
        .source = set_,
        .is_skin = false,
        .difficulties = {},
        .expected_sha256 = digest::sha256_hex(package_),
        .package_size = package_.size(),
        .server_session_id = session,
        .access_token = TOKEN,
        .api_base = origin::checked_api_base_url(service_.base_url(), true).value(),
        .api_base_text = service_.base_url() + "/",
        .client =
            std::make_shared<const http::Client>(http::Client::create({.total = 20s}).value()),
        .limiter = transfer_limits::RateLimiter::shared(true, std::nullopt).value(),
        .job_session_uuid = std::nullopt,
        .account_id = std::nullopt,
        .metadata = {"T", "A", "C", "V", "", std::nullopt},
    };
  }

  // Reads the part numbers from the logged grant requests, in the order they were made. A part
  // that is skipped has no entry, so the list shows both which parts were attempted and where an
  // upload stopped.
  std::vector<std::uint64_t> signed_parts() const {
    std::vector<std::uint64_t> out;
    for (const auto& r : service_.log_for(routes::MULTIPART_SIGN_PART)) {
      out.push_back(json::parse(r.body).at("part_number").get<std::uint64_t>());
    }
    return out;
  }
  // The cancel may reach the fake after upload_multipart has returned, so this polls for up to 3 s
  // and ends as soon as one is logged.
  bool cancel_sent() const {
    return testing::eventually([&] { return !service_.log_for(routes::MULTIPART_CANCEL).empty(); },
                               3s);
  }
  // Absence cannot be polled for, so this waits a fixed 200 ms to give a late cancel time to
  // arrive and then looks once. Without the pause it could pass merely because the cancel was
  // still on its way.
  bool no_cancel_sent() const {
    std::this_thread::sleep_for(200ms);
    return service_.log_for(routes::MULTIPART_CANCEL).empty();
  }

  // The source given to the upload: the folder made in SetUp, or a lazer identifier that a test
  // puts in its place.
  fs::path set_;
  // The bytes packaged from set_. Whoever replaces set_ must renew this before open_session, or
  // session and source disagree.
  std::string package_;
};

// The plain run: three parts signed in order, put into storage, completed and joined into the
// original package.
TEST_F(Multipart, SendsEveryPartAndCompletes) {
  const std::string session = open_session();
  auto u = upload(session);
  // A command run names its account but no job: no row may be left behind.
  u.account_id = ACCOUNT;
  ASSERT_EQ(upload_multipart(app_, u), ok());
  EXPECT_EQ(signed_parts(), (std::vector<std::uint64_t>{1, 2, 3}));
  const auto puts = service_.log_for(routes::STORAGE_PUT);
  ASSERT_EQ(puts.size(), 3u);
  // The account token belongs to the API alone. Requests to object storage rely on the granted
  // address and must not carry the token along.
  for (const auto& put : puts) EXPECT_FALSE(put.has_header("Authorization"));
  // The last part is the remainder and not padded: the package length less the 10,485,760 bytes of
  // the two full parts.
  EXPECT_EQ(puts[2].body.size(), package_.size() - 2 * PART);
  EXPECT_EQ(service_.object("upload-" + session), package_);
  const std::uint64_t size = package_.size();
  // Progress is cumulative over the package, one event per part: 5,242,880, then 10,485,760, then
  // the full size, with the same total throughout.
  EXPECT_EQ(app_.events(), (std::vector<testing::Event>{{"Uploading", PART, size},
                                                        {"Uploading", 2 * PART, size},
                                                        {"Uploading", size, size}}));
  EXPECT_TRUE(upload_jobs::JobStore::in_app_data().list(ACCOUNT).value().empty());
  EXPECT_TRUE(no_cancel_sent());
}

TEST_F(Multipart, PartsTheServiceHoldsAreReadButNotSent) {
  const std::string session = open_session();
  // The fake holds part 2 once the plan exists.
  service_.steer(routes::MULTIPART_STATUS, {.body = json{{"session_id", session},
                                                         {"status", "uploading"},
                                                         {"completed", false},
                                                         {"part_size", PART},
                                                         {"part_count", 3},
                                                         {"uploaded_parts", {2}}}
                                                        .dump(),
                                            .times = 1});
  // Stores bytes 5,242,880 to 10,485,759 under the name the fake uses for part 2. The upload will
  // not send them, so without this the completed object could not equal the package.
  service_.put_object("part-" + session + "-2", package_.substr(PART, PART));
  ASSERT_EQ(upload_multipart(app_, upload(session)), ok());
  // Part 2 gets no grant, yet three progress events arrive. A held part is still read, because the
  // stream runs through the whole package and the digest must cover it, and it still counts
  // towards the progress.
  EXPECT_EQ(signed_parts(), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(app_.events().size(), 3u);
  EXPECT_EQ(service_.object("upload-" + session), package_);
}

// Either sign of completion is enough alone: the completed flag or the status "uploaded". The
// upload then succeeds at once, with no grant requested and no progress event, since the source is
// not read.
TEST_F(Multipart, AFinishedUploadIsNotReadAgain) {
  for (const std::string body : {R"({"completed":true})", R"({"status":"uploaded"})"}) {
    const std::string session = open_session();
    service_.steer(routes::MULTIPART_STATUS, {.body = body, .times = 1});
    ASSERT_EQ(upload_multipart(app_, upload(session)), ok()) << body;
    EXPECT_TRUE(signed_parts().empty()) << body;
    EXPECT_TRUE(app_.events().empty()) << body;
  }
}

TEST_F(Multipart, RefusedPlansStatusesAndGrants) {
  struct Case {
    const char* name;
    std::string route;
    fake::Steer steer;
    std::string message;
    bool cancels = true;  // a refused grant comes during the parts: the session stays
  };
  auto plan = [](const std::string& id, std::uint64_t part_size, std::uint64_t count) {
    return json{{"session_id", id}, {"part_size", part_size}, {"part_count", count}}.dump();
  };
  // Opened before the table because the steered plans and grants contain its id. With the right id
  // in place, a case is refused for the one value it gets wrong.
  const std::string session = open_session();
  // The bad plans break one rule at a time. The package needs three parts of PART - 1 bytes and
  // one part of 16,777,217, so in the first two the count is right and only the size bound refuses
  // them. The third has a valid size but says 4 where the ceiling is 3. Likewise held part 4 meets
  // two checks: with a part_count in the answer the bounds 1..=3 are named, without one it is
  // compared with the plan.
  const Case cases[] = {
      {"part size below 5 MiB",
       routes::MULTIPART_INITIATE,
       {.body = plan(session, PART - 1, 3)},
       "Multipart server limits do not match the selected package"},
      {"part size above 16 MiB",
       routes::MULTIPART_INITIATE,
       {.body = plan(session, 16'777'217, 1)},
       "Multipart server limits do not match the selected package"},
      {"count breaks the ceiling",
       routes::MULTIPART_INITIATE,
       {.body = plan(session, PART, 4)},
       "Multipart server limits do not match the selected package"},
      {"another session",
       routes::MULTIPART_INITIATE,
       {.body = plan("1f8fad5b-d9cb-469f-a165-70867728950e", PART, 3)},
       "Multipart server limits do not match the selected package"},
      {"initiation disabled",
       routes::MULTIPART_INITIATE,
       {.status = 501, .body = "{}"},
       "Multipart uploads are disabled in this environment; no multipart session was started"},
      {"part number out of bounds",
       routes::MULTIPART_STATUS,
       {.body = R"({"part_count":3,"uploaded_parts":[4]})"},
       "Multipart status reported invalid part number 4 outside bounds (1..=3)"},
      {"held part outside the plan",
       routes::MULTIPART_STATUS,
       {.body = R"({"uploaded_parts":[4]})"},
       "Multipart status does not match the upload plan"},
      {"held parts of another plan",
       routes::MULTIPART_STATUS,
       {.body = R"({"part_size":16777216,"part_count":1,"uploaded_parts":[1]})"},
       "Multipart status does not match the upload plan"},
      {"a finished upload of other content",
       routes::MULTIPART_STATUS,
       {.body = R"({"completed":true,"sha256":")" + std::string(64, 'a') + R"("})"},
       "The share service reported a different content hash than the package sent"},
      {"session cancelled",
       routes::MULTIPART_STATUS,
       {.body = R"({"status":"cancelled"})"},
       "Upload session was cancelled"},
      {"lease expired while signing",
       routes::MULTIPART_SIGN_PART,
       {.status = 410, .body = "{}"},
       "Upload session lease expired"},
      {"a grant for another part",
       routes::MULTIPART_SIGN_PART,
       {.body = json{{"session_id", session},
                     {"part_number", 2},
                     {"upload_url", fake::ShareService::storage_url("p")}}
                    .dump()},
       "Multipart part grant did not match the requested session",
       false},
      {"a part number as text",
       routes::MULTIPART_SIGN_PART,
       {.body = json{{"session_id", session},
                     {"part_number", "1"},
                     {"upload_url", fake::ShareService::storage_url("p")}}
                    .dump()},
       "Multipart part grant did not match the requested session",
       false},
  };
  for (auto c : cases) {
    service_.clear_steering();
    // The session is shared by the cases, so open_session does not clear the log between them. A
    // cancel left from the previous case would satisfy cancel_sent and break no_cancel_sent.
    service_.clear_log();
    // Steers a single answer; later requests on the route get the fake's own reply. The loop takes
    // its case by value so that this can be set.
    c.steer.times = 1;
    service_.steer(c.route, c.steer);
    auto sent = upload_multipart(app_, upload(session));
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error(), c.message) << c.name;
    // Failures before the parts cancel the session, and so does an expired lease (410) while
    // signing. The two mismatched grants leave it open, because parts already held can still be
    // used by a resume.
    if (c.cancels) {
      EXPECT_TRUE(cancel_sent()) << c.name;
    } else {
      EXPECT_TRUE(no_cancel_sent()) << c.name;
    }
  }
}

TEST_F(Multipart, FailuresDuringThePartsKeepTheSessionForAResume) {
  struct Case {
    const char* name;
    // Runs once the session is open and the upload is filled in, so a case may steer the fake or
    // alter the upload. The changed-content case does the latter: the folder stays as it is and
    // the expected digest becomes 64 times 'b', which the bytes read cannot match.
    std::function<void(const std::string&, MultipartUpload&)> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"a refused part",
       [&](const std::string&, MultipartUpload&) {
         service_.steer(routes::STORAGE_PUT, {.status = 403, .body = "", .times = 1});
       },
       "Object storage rejected a multipart part (403)"},
      {"content changed since hashing",
       [](const std::string&, MultipartUpload& u) { u.expected_sha256 = std::string(64, 'b'); },
       "Source changed while multipart content was being transmitted"},
      {"completion refused",
       [&](const std::string&, MultipartUpload&) {
         service_.steer(routes::MULTIPART_COMPLETE, {.status = 409, .body = "{}"});
       },
       "Multipart completion was rejected (409)"},
  };
  for (const auto& c : cases) {
    service_.clear_steering();
    const std::string session = open_session();
    auto u = upload(session);
    c.arrange(session, u);
    auto sent = upload_multipart(app_, u);
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error(), c.message) << c.name;
    EXPECT_TRUE(no_cancel_sent()) << c.name;
  }
}

// A package that no longer has the length the plan was made for: its parts are read exactly, a
// stream that ends inside a part fails it with the packaging task's reason, and the last part is
// not sent until the stream is known to end with it. The session stays open for a resume.
TEST_F(Multipart, APackageOfAnotherLengthStopsBeforeThePartItBreaks) {
  test::FakeLazerFolder lazer(library_.data_home() / "lazer");
  auto installed = library::register_installation(lazer.root().string(), "lazer", "lazer");
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_TRUE(library::set_lazer_opt_in(true));
  const fs::path lazer_set = "lazer:install:" + std::to_string(installed->id) +
                             ":set:11111111-2222-4333-8444-555555555555";
  test::FakeCompanion companion;
  // The companion answers by call number. The first call serves package_of, which sets the length
  // and digest of the session. The second serves the upload and ends 10 bytes into part 2 with
  // exit code 3, so part 1 goes out and part 2 fails.
  companion.reply(
      json{{"verb", "stream-map"}, {"call", 1}, {"steps", {{{"outBytes", 2 * PART + 1000}}}}});
  companion.reply(json{{"verb", "stream-map"},
                       {"call", 2},
                       {"steps", {{{"outBytes", PART + 10}}}},
                       {"stderr", "database is locked"},
                       {"exit", 3}});
  struct Case {
    const char* name;
    std::size_t audio;  // the set's audio after hashing; 0: the lazer set
    std::string message;
    std::vector<std::uint64_t> signed_parts;
  };
  // The plan is made for audio of 2 * PART + 1000 bytes, that is, three parts. Grown to 3 * PART,
  // the stream still has bytes after part 3 has its planned length. Shrunk to 2 * PART, it is 1000
  // bytes short and ends inside part 3. Both are noticed before part 3 is signed, hence {1, 2}.
  const Case cases[] = {
      {"grown", 3 * PART, std::string(PACKAGE_RAN_LONG), {1, 2}},
      {"shrunk", 2 * PART, std::string(PACKAGE_ENDED_EARLY), {1, 2}},
      {"lazer companion stops early", 0, std::string(PACKAGE_ENDED_EARLY) + ": ", {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear_steering();
    // Replaces set_ and package_ for the rest of the test, so the lazer case must stay last: the
    // folder cases need the values from SetUp.
    if (c.audio == 0) {
      set_ = lazer_set;
      package_ = package_of(lazer_set);
    }
    // The session must exist before the audio is rewritten. In the other order the test would
    // depend on when the change happens instead of having a plan for the old length and a source
    // of the new one.
    const std::string session = open_session();
    if (c.audio != 0) test::write_file(set_ / "audio.mp3", testing::noise(c.audio, 3));
    auto sent = upload_multipart(app_, upload(session));
    ASSERT_FALSE(sent);
    // A folder gives the bare sentence. The companion's failure is appended to it, so for lazer
    // the start and the stderr text are checked separately.
    if (c.audio != 0) {
      EXPECT_EQ(sent.error(), c.message);
    } else {
      EXPECT_TRUE(sent.error().message().starts_with(c.message)) << sent.error();
      EXPECT_NE(sent.error().message().find("database is locked"), std::string::npos)
          << sent.error();
    }
    EXPECT_EQ(signed_parts(), c.signed_parts);
    EXPECT_TRUE(service_.log_for(routes::MULTIPART_COMPLETE).empty());
    EXPECT_FALSE(service_.object("upload-" + session).has_value());
    EXPECT_TRUE(no_cancel_sent());
  }
  ASSERT_TRUE(library::set_lazer_opt_in(false));
}

TEST_F(Multipart, CompletionPollsAfterATransientAnswer) {
  // The fake completes the session and then answers 503: the first poll finds it complete.
  const std::string session = open_session();
  service_.steer(routes::MULTIPART_COMPLETE, {.status = 503, .times = 1});
  ASSERT_EQ(upload_multipart(app_, upload(session)), ok());

  const std::string again = open_session();
  service_.steer(routes::MULTIPART_COMPLETE, {.status = 503, .body = "{}", .times = 1});
  service_.steer(routes::MULTIPART_STATUS, {.body = "{}", .times = 1});  // the first query
  // An unsteered poll would get the fake's own answer, so the three polls after the 503 are each
  // given "{}", which does not report completion. When they are used up, the failure names the
  // original 503 and not the polling.
  for (int i = 0; i < 3; ++i) service_.steer(routes::MULTIPART_STATUS, {.body = "{}", .times = 1});
  auto sent = upload_multipart(app_, upload(again));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "Multipart completion returned HTTP 503");
}

TEST_F(Multipart, ALostCompletionAnswerIsSettledByStatusQueries) {
  struct Case {
    const char* name;
    int open_queries;  // answered "not completed" before the service's own answer
    std::string outcome;
    // Status queries made after the completion request. The one made before the parts is added
    // where the count is checked, so the cases expect 2 and 4 in total.
    std::size_t queries;
  };
  const Case cases[] = {
      {"completed all the same", 0, "ok", 1},
      {"never confirmed", 3, "Multipart completion response was interrupted", 3},
  };
  for (const auto& c : cases) {
    service_.clear_steering();
    const std::string session = open_session();
    // The service completes the object, but its answer breaks off before the last byte.
    service_.steer(routes::MULTIPART_COMPLETE, {.fault = fake::BodyFault::truncated, .times = 1});
    // The upload's own first status query, before any part is sent, gets the true answer.
    service_.steer(routes::MULTIPART_STATUS, {.times = 1});
    for (int i = 0; i < c.open_queries; ++i) {
      service_.steer(routes::MULTIPART_STATUS, {.body = "{}", .times = 1});
    }
    const auto started = std::chrono::steady_clock::now();
    auto sent = upload_multipart(app_, upload(session));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(sent ? "ok" : sent.error().message(), c.outcome) << c.name;
    // A completion whose answer was lost must not be sent a second time: the service may already
    // have acted on it. Only status queries follow.
    EXPECT_EQ(service_.log_for(routes::MULTIPART_COMPLETE).size(), 1u) << c.name;
    EXPECT_EQ(service_.log_for(routes::MULTIPART_STATUS).size(), 1 + c.queries) << c.name;
    if (!sent) {
      EXPECT_GE(waited, 1500ms) << c.name << ": waits of 250, 500 and 750 ms";
    }
    EXPECT_TRUE(no_cancel_sent()) << c.name;
  }
}

TEST_F(Multipart, AJobCancelledBetweenPartsStopsAndCancelsTheSession) {
  const std::string session = open_session();
  const std::string job = running_job(set_);
  auto u = upload(session);
  u.job_session_uuid = job;
  u.account_id = ACCOUNT;
  // Cancelled once the first part is in: its "Uploading" event comes before the next check.
  bool cancelled = false;
  app_.on_event([&](const testing::Event& e) {
    // Progress events continue to come for later parts, so the flag limits the cancel to the first
    // one.
    if (e.stage != "Uploading" || cancelled) return;
    cancelled = true;
    EXPECT_TRUE(upload_jobs::JobStore::in_app_data().cancel({job, ACCOUNT}).value());
  });
  auto sent = upload_multipart(app_, u);
  // The handler holds references to locals of this test, while app_ belongs to the fixture and
  // outlives them. It has to be removed before the body ends.
  app_.on_event(nullptr);
  EXPECT_TRUE(cancelled);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "Upload job was cancelled");
  // The cancel falls between part 1 and the next check, so part 2 is not even signed. Unlike a
  // failed part, a cancelled job also cancels the server session.
  EXPECT_EQ(signed_parts(), (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(cancel_sent());
  // The plan was recorded with the job before the parts began.
  const auto stored = upload_jobs::JobStore::in_app_data().get({job, ACCOUNT}).value().value();
  EXPECT_EQ(stored.part_size, PART);
  EXPECT_EQ(stored.part_count, 3u);
  EXPECT_EQ(stored.server_session_id, session);
  EXPECT_EQ(stored.api_base, service_.base_url() + "/");
}

TEST(MultipartPlan, BoundsAndTheCeilingRule) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::uint64_t part_size, part_count, size;
    bool ok;
  };
  // The count must equal the size divided by the part size, rounded up: 2 * PART + 1 bytes need 3
  // parts, not 2. Where the count agrees, another bound decides. 2 * PART bytes in parts of PART -
  // 1 do need 3, but that part size is too small; 51 parts of 16 MiB go past the limit that 50
  // still meet; an empty package is refused although 0 parts would fit it.
  const Case cases[] = {{PART, 2, 2 * PART, true},
                        {PART, 3, 2 * PART + 1, true},
                        {PART, 2, 2 * PART + 1, false},
                        {PART - 1, 3, 2 * PART, false},
                        {16'777'216, 50, 50 * 16'777'216, true},
                        {16'777'216, 51, 51 * 16'777'216, false},
                        {PART, 0, 0, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(multipart_plan_matches(id, id, c.part_size, c.part_count, c.size), c.ok)
        << c.part_size << " " << c.part_count << " " << c.size;
  }
  // A plan without a session id is refused even when its numbers fit: one part of PART for PART
  // bytes.
  EXPECT_FALSE(multipart_plan_matches(std::nullopt, id, PART, 1, PART));
}

}  // namespace
}  // namespace quarn::upload::multipart
