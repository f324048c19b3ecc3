// The upload-job commands against the fake: enqueueing with the two-permit semaphore,
// cancelling with the server cancel, resuming an interrupted multipart job.
#include "quarn/upload/job_commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "quarn/common/http.hpp"
#include "quarn/upload/active_jobs.hpp"
#include "quarn/upload/stable_upload.hpp"
#include "quarn/upload/upload_jobs.hpp"
#include "upload_fixture.hpp"

namespace quarn::upload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace routes = fake::routes;
using upload_jobs::UploadJob;
// Part size of the multipart jobs below; 2 * PART + 1000 bytes would need three parts, the last of
// 1000 bytes.
constexpr std::uint64_t PART = 5'242'880;

// Enqueued jobs run on background tasks, so a test enqueues against the fake, waits with settles()
// and then reads the store or the request log.
class JobCommands : public testing::UploadFixture {
 protected:
  // The value is captured by copy, so the reader stays valid after this call; std::nullopt stands
  // for an account without a saved session.
  static TokenReader token(std::optional<std::string> value = std::string(TOKEN)) {
    return [value]() -> Result<std::optional<std::string>> { return value; };
  }
  UploadMetadata metadata() const { return {"Title", "Artist", "Mapper", "Hard", "", "skin"}; }

  // The two slashes added to the base URL check that such a base still reaches the service and is
  // stored as given.
  Result<UploadJob> enqueue(const std::string& source, const std::string& kind = "beatmap",
                            std::vector<std::string> difficulties = {}) {
    return enqueue_upload_content(app_, ACCOUNT, token(), service_.base_url() + "//", source, kind,
                                  difficulties, metadata());
  }
  // A store error and an unknown job both give "?", which equals no state a test waits for, so
  // polling goes on instead of reading an empty value.
  std::string state_of(const std::string& uuid) {
    auto job = get_upload_job(ACCOUNT, uuid);
    return job && *job ? (*job)->state : "?";
  }
  // Also waits for the active entry to go, because a final state in the store does not by itself
  // show that the task has ended.
  bool settles(const std::string& uuid, const std::string& state) {
    return testing::eventually([&] { return state_of(uuid) == state && !is_job_active(uuid); });
  }
  std::size_t requested() const { return service_.log_for(routes::REQUEST_UPLOAD).size(); }
};

TEST_F(JobCommands, EnqueueChecksTheRequestBeforeStoringAJob) {
  const fs::path set = make_set("1 Set");
  // Exists on disk, so its refusal comes from the library check and not from the missing-path one.
  const fs::path outside = library_.make_dir("elsewhere");
  struct Case {
    const char* name;
    std::function<Result<UploadJob>()> call;
    std::string message;
  };
  // The calls are stored as lambdas and run in the loop below; they refer to set and outside,
  // which live until the test ends. The title row copies the usual metadata and changes the title
  // alone, so the message can be laid to its 257 bytes.
  const Case cases[] = {
      {"no saved session",
       [&] {
         return enqueue_upload_content(app_, ACCOUNT, token(std::nullopt), service_.base_url(),
                                       set.string(), "beatmap", {}, metadata());
       },
       "A saved account session is required"},
      {"token with a space",
       [&] {
         return enqueue_upload_content(app_, ACCOUNT, token("a b"), service_.base_url(),
                                       set.string(), "beatmap", {}, metadata());
       },
       "A valid account session is required"},
      {"title of 257 bytes",
       [&] {
         auto m = metadata();
         m.title = std::string(257, 't');
         return enqueue_upload_content(app_, ACCOUNT, token(), service_.base_url(), set.string(),
                                       "beatmap", {}, m);
       },
       "Selected content metadata exceeds the API limits"},
      {"kind SKIN", [&] { return enqueue(set.string(), "SKIN"); },
       "Unsupported local content type"},
      {"plain http elsewhere",
       [&] {
         return enqueue_upload_content(app_, ACCOUNT, token(), "http://example.com", set.string(),
                                       "beatmap", {}, metadata());
       },
       "Transfers require HTTPS (HTTP is allowed only for loopback development)"},
      {"missing folder", [&] { return enqueue((songs() / "gone").string()); },
       "Selected content path does not exist"},
      {"a folder outside the library", [&] { return enqueue(outside.string()); },
       std::string(SOURCE_OUTSIDE_LIBRARY)},
      {"skin with difficulties", [&] { return enqueue(set.string(), "skin", {"a.osu"}); },
       "Skin uploads cannot include beatmap difficulty paths"},
  };
  for (const auto& c : cases) {
    auto result = c.call();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.message) << c.name;
  }
  // Refusals must come before the first side effect: no row in the store, no request at the
  // service.
  EXPECT_TRUE(list_upload_jobs(ACCOUNT).value().empty());
  EXPECT_TRUE(service_.log().empty());
}

TEST_F(JobCommands, AnEnqueuedJobUploadsInTheBackgroundAndRecordsItsDigest) {
  const fs::path set = make_set("2 Set");
  const std::string sha = digest::sha256_hex(package_of(set));
  auto job = enqueue(set.string());
  ASSERT_TRUE(job) << job.error();
  // The returned job shows the state before packaging, so its digest is still empty and its sizes
  // are zero.
  EXPECT_EQ(job->state, "queued");
  EXPECT_EQ(job->package_sha256, "");
  EXPECT_EQ(job->package_size, 0u);
  EXPECT_EQ(job->part_size + job->part_count, 0u);
  // metadata() ends in "skin", yet the stored type is the kind that was passed to enqueue.
  EXPECT_EQ(job->metadata->contentType, "beatmap");
  EXPECT_EQ(job->api_base, service_.base_url() + "//");

  ASSERT_TRUE(settles(job->session_uuid, "completed"));
  const UploadJob done = get_upload_job(ACCOUNT, job->session_uuid).value().value();
  EXPECT_EQ(done.package_sha256, sha);
  EXPECT_TRUE(service_.content(sha).has_value());
  EXPECT_EQ(app_.stages().back(), "Completed");
  // Listed newest change first; another account sees nothing.
  EXPECT_EQ(list_upload_jobs(ACCOUNT).value().size(), 1u);
  EXPECT_TRUE(list_upload_jobs("someone-else").value().empty());
  // A well-formed id under another account reads as success without a job; a malformed id, on the
  // next line, is an error.
  EXPECT_FALSE(get_upload_job("someone-else", job->session_uuid).value().has_value());
  EXPECT_FALSE(get_upload_job(ACCOUNT, "not-a-uuid").has_value());

  // A lazer identifier is taken without a look at the file system; its upload then fails.
  auto lazer = enqueue("lazer:install:1:set:11111111-2222-4333-8444-555555555555");
  ASSERT_TRUE(lazer) << lazer.error();
  ASSERT_TRUE(settles(lazer->session_uuid, "failed"));
}

TEST_F(JobCommands, TwoQueuedUploadsRunAtOnceAndTheThirdWaitsForAPermit) {
  std::vector<std::string> jobs;
  // Set before the first enqueue, since a background task may send its request at once. Holding
  // two answers for 700ms keeps both permits taken while the test looks at the third job.
  service_.steer(routes::REQUEST_UPLOAD, {.delay = 700ms, .times = 2});
  for (int i = 0; i < 3; ++i) {
    auto job = enqueue(make_set("Set " + std::to_string(i), 3000, 10 + i).string());
    ASSERT_TRUE(job) << job.error();
    jobs.push_back(job->session_uuid);
  }
  ASSERT_TRUE(testing::eventually([&] { return requested() == 2; }));
  ASSERT_TRUE(testing::eventually([&] { return upload_semaphore().waiting() == 1; }));
  // Time for a third upload that ignored the limit to show up, yet short enough against the 700ms
  // that the first two still hold their permits.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(requested(), 2u);
  for (const auto& uuid : jobs) EXPECT_TRUE(settles(uuid, "completed")) << uuid;
  EXPECT_EQ(requested(), 3u);
  // Both permits must be back; one lost would cut later uploads to one at a time.
  EXPECT_EQ(upload_semaphore().available(), 2u);
}

TEST_F(JobCommands, AJobCancelledWhileQueuedNeverUploads) {
  std::vector<std::string> jobs;
  service_.steer(routes::REQUEST_UPLOAD, {.delay = 700ms, .times = 2});
  for (int i = 0; i < 3; ++i) {
    auto job = enqueue(make_set("Set " + std::to_string(i), 3000, 20 + i).string());
    ASSERT_TRUE(job) << job.error();
    jobs.push_back(job->session_uuid);
  }
  ASSERT_TRUE(testing::eventually([&] { return upload_semaphore().waiting() == 1; }));
  // true means that this call cancelled the job; a repeat, a completed job and an unknown id below
  // give false and not an error.
  EXPECT_EQ(cancel_upload_job(ACCOUNT, jobs[2], token()), true);
  EXPECT_EQ(cancel_upload_job(ACCOUNT, jobs[2], token()), false) << "only the first cancel counts";
  // With the first two done their permits are free, so a cancelled job that still ran could now
  // get one and send a third request.
  EXPECT_TRUE(settles(jobs[0], "completed"));
  EXPECT_TRUE(settles(jobs[1], "completed"));
  EXPECT_EQ(state_of(jobs[2]), "cancelled");
  EXPECT_EQ(requested(), 2u);
  EXPECT_EQ(cancel_upload_job(ACCOUNT, jobs[0], token()), false) << "a completed job stays";
  EXPECT_EQ(state_of(jobs[0]), "completed");
  EXPECT_EQ(cancel_upload_job(ACCOUNT, "0f8fad5b-d9cb-469f-a165-70867728950e", token()), false);
}

// A paused job keeps the package digest it was given (in lower case); without one no row is
// written.
TEST_F(JobCommands, APausedJobStoresTheDigestItWasGivenOrNothing) {
  const fs::path set = make_set("1 Set");
  const std::string digest = "AB" + std::string(62, 'c');
  const auto paused = persist_paused_upload_job(ACCOUNT, set.string(), {}, digest, 10);
  ASSERT_TRUE(paused) << paused.error();
  const auto stored = get_upload_job(ACCOUNT, paused->session_uuid).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->package_sha256, "ab" + std::string(62, 'c'));
  EXPECT_EQ(stored->state, "paused");

  const auto without = persist_paused_upload_job(ACCOUNT, set.string(), {}, "", 10);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error(), upload_jobs::INVALID_JOB);
  // Read from the store itself: one row, the first job's, so the refused one left nothing.
  EXPECT_EQ(upload_jobs::JobStore::in_app_data().list(ACCOUNT).value().size(), 1u);
}

class ResumeJobs : public JobCommands {
 protected:
  void SetUp() override {
    JobCommands::SetUp();
    set_ = make_set("Big", 2 * PART + 1000, 5);
    package_ = package_of(set_);
  }

  // A multipart job whose process ended after its plan was recorded: it reads as failed.
  UploadJob interrupted_job(std::uint64_t part_size = PART, std::uint64_t part_count = 3) {
    auto client = http::Client::create({.total = 5s}).value();
    http::Request request{.method = "POST",
                          .url = service_.base_url() + "/api/v1/storage/request-upload/",
                          .headers = {{"Authorization", "Token token-1"}},
                          .body = json{
                              {"sha256", digest::sha256_hex(package_)},
                              {"file_size", package_.size()},
                              {"content_type", "beatmap"},
                              {"multipart",
                               true}}.dump()};
    session_ = json::parse(client.fetch(request, http::success_status).value().body)
                   .at("session_id")
                   .get<std::string>();
    auto planned = upload_jobs::JobStore::in_app_data().persist_plan(
        {.account_id = ACCOUNT,
         .source_ref = set_.string(),
         .package_sha256 = digest::sha256_hex(package_),
         .package_size = package_.size(),
         .part_size = part_size,
         .part_count = part_count,
         .api_base = service_.base_url(),
         .server_session_id = session_});
    EXPECT_TRUE(planned) << planned.error();
    const UploadJob job = get_upload_job(ACCOUNT, planned->session_uuid).value().value();
    // The plan has no task behind it, and reading it back reports failed, the state from which the
    // resume tests start.
    EXPECT_EQ(job.state, "failed");
    // Drops the set-up request, so the tests see just what a resume or cancel sends.
    service_.clear_log();
    return job;
  }

  fs::path set_;
  std::string package_;
  std::string session_;
};

TEST_F(ResumeJobs, AResumeSendsOnlyTheMissingPartsAndFinalises) {
  const UploadJob job = interrupted_job();
  // The service kept part 1 from before the interruption; the plan is renewed on initiation.
  service_.put_object("part-" + session_ + "-1", package_.substr(0, PART));
  // A blank fourth argument does not get in the way: the upload still reaches the fake, as with
  // std::nullopt in the cancel test below.
  auto reply = resume_upload_job(app_, ACCOUNT, job.session_uuid, std::string("   "), token());
  ASSERT_TRUE(reply) << reply.error();
  const std::string sha = digest::sha256_hex(package_);
  EXPECT_EQ(reply->dump(), R"({"session_status":"finalized","sha256":")" + sha + R"("})");
  std::vector<std::uint64_t> signed_parts;
  for (const auto& r : service_.log_for(routes::MULTIPART_SIGN_PART)) {
    signed_parts.push_back(json::parse(r.body).at("part_number").get<std::uint64_t>());
  }
  EXPECT_EQ(signed_parts, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(state_of(job.session_uuid), "completed");
  EXPECT_EQ(app_.stages(), (std::vector<std::string>{"Uploading", "Processing", "Completed"}));
  // The kept part 1 and the newly sent parts 2 and 3 must join to the same bytes as the package.
  EXPECT_EQ(service_.content(sha)->bytes, package_);
  EXPECT_FALSE(is_job_active(job.session_uuid));
}

TEST_F(ResumeJobs, RefusesJobsItCannotContinue) {
  const UploadJob job = interrupted_job();
  const UploadJob paused =
      persist_paused_upload_job(ACCOUNT, set_.string(), {}, std::string(64, 'a'), 10).value();
  // A single-object job records its session too, but nothing can continue it.
  auto single =
      upload_jobs::JobStore::in_app_data().persist_paused({.account_id = ACCOUNT,
                                                           .source_ref = set_.string(),
                                                           .package_sha256 = std::string(64, 'a'),
                                                           .package_size = 10,
                                                           .api_base = service_.base_url(),
                                                           .server_session_id = session_});
  ASSERT_TRUE(single) << single.error();
  struct Case {
    const char* name;
    std::string uuid;
    TokenReader token;
    std::string message;
  };
  const Case cases[] = {
      {"unknown job", "0f8fad5b-d9cb-469f-a165-70867728950e", token(), std::string(JOB_NOT_FOUND)},
      {"no stored token", job.session_uuid, token(std::nullopt),
       "A valid account session is required"},
      {"paused without a plan", paused.session_uuid, token(), std::string(NO_SERVER_SESSION)},
      {"a single-object session", single->session_uuid, token(), std::string(NO_SERVER_SESSION)},
  };
  for (const auto& c : cases) {
    auto result = resume_upload_job(app_, ACCOUNT, c.uuid, std::nullopt, c.token);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.message) << c.name;
  }
  // interrupted_job cleared the log, so an empty one shows that the refusals were decided without
  // asking the service.
  EXPECT_TRUE(service_.log().empty());
  EXPECT_EQ(cancel_upload_job(ACCOUNT, single->session_uuid, token()), true);
  // A server cancel could arrive late, so the test waits before it takes an empty log as proof.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(service_.log_for(routes::MULTIPART_CANCEL).empty());
  auto done = resume_upload_job(app_, ACCOUNT, single->session_uuid, std::nullopt, token());
  // The same job gave NO_SERVER_SESSION while paused; once cancelled, its state is what refuses
  // it.
  EXPECT_EQ(done.error(), std::string(NOT_RESUMABLE));
}

TEST_F(ResumeJobs, ACancelStopsARunningResumeAndTheServerSession) {
  const UploadJob job = interrupted_job();
  // Keeps one part's upload open for 1500ms, a window in which the second resume and the cancel
  // meet a running one.
  service_.steer(routes::STORAGE_PUT, {.delay = 1500ms, .times = 1});
  // launch::async starts the thread now; a deferred call would not run until get(). The future is
  // declared after job, so if an ASSERT leaves early its destructor waits for the thread while job
  // is still alive.
  auto running = std::async(std::launch::async, [&] {
    return resume_upload_job(app_, ACCOUNT, job.session_uuid, std::nullopt, token());
  });
  ASSERT_TRUE(testing::eventually([&] { return !service_.log_for(routes::STORAGE_PUT).empty(); }));
  auto again = resume_upload_job(app_, ACCOUNT, job.session_uuid, std::nullopt, token());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::string(NOT_RESUMABLE)) << "the first resume holds it uploading";
  EXPECT_EQ(cancel_upload_job(ACCOUNT, job.session_uuid, token()), true);
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Upload job was cancelled");
  EXPECT_EQ(state_of(job.session_uuid), "cancelled");
  const auto cancels = service_.log_for(routes::MULTIPART_CANCEL);
  // The server cancel may reach the service after cancel_upload_job has returned, hence the
  // polling.
  ASSERT_TRUE(
      testing::eventually([&] { return !service_.log_for(routes::MULTIPART_CANCEL).empty(); }));
  // The service is told its own session id, not the uuid of the local job.
  EXPECT_EQ(json::parse(service_.log_for(routes::MULTIPART_CANCEL)[0].body).at("session_id"),
            session_);
}

TEST_F(ResumeJobs, TheServerCancelIsBoundedAndItsOutcomeIgnored) {
  const UploadJob job = interrupted_job();
  // The answer takes 5s, longer than the 3s limit checked below, so returning in time means that
  // the wait for it was cut short.
  service_.steer(routes::MULTIPART_CANCEL, {.delay = 5s});
  const auto started = std::chrono::steady_clock::now();
  // true although the service has not answered yet: the local cancel decides the result.
  EXPECT_EQ(cancel_upload_job(ACCOUNT, job.session_uuid, token()), true);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // One request, so the cut-off wait is not followed by a retry.
  EXPECT_EQ(service_.log_for(routes::MULTIPART_CANCEL).size(), 1u);
  EXPECT_EQ(service_.log_for(routes::MULTIPART_CANCEL)[0].header("Authorization"), "Token token-1");
}

}  // namespace
}  // namespace quarn::upload
