// Uploading a local set against the fake share service: the passes, the session, the PUT, the
// comparison of the passes and finalisation, with and without a job.
#include "quarn/upload/stable_upload.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <utility>

#include "deep_json.hpp"
#include "fake_lazer.hpp"
#include "quarn/library/lazer_opt_in.hpp"
#include "quarn/upload/package_source.hpp"
#include "quarn/upload/upload_jobs.hpp"
#include "upload_fixture.hpp"

namespace quarn::upload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Event;
namespace routes = fake::routes;

// Adds upload inputs and job lookups to the shared fixture, whose service_ logs requests and whose
// app_ records progress events. A test builds a set, adjusts the inputs, runs the upload and
// compares result, events, request log and stored job.
class StableUpload : public testing::UploadFixture {
 protected:
  // Gives inputs that pass the checks unchanged, so a test alters just what it is about. Without a
  // job_session_uuid the upload runs with no job; tests that need one fill it in from queued_job.
  UploadInputs inputs(const fs::path& source, std::string kind = "beatmap") const {
    return UploadInputs{.api_base = service_.base_url() + "//",
                        .access_token = TOKEN,
                        .source = source,
                        .kind = std::move(kind),
                        .difficulties = {},
                        .metadata = {"Title", "Artist", "Mapper", "Hard", "tags", "beatmap"},
                        .job_account_id = std::string(ACCOUNT),
                        .job_session_uuid = std::nullopt};
  }

  // The job comes from running_job, and the string returned is the uuid that goes into
  // job_session_uuid.
  std::string queued_job(const fs::path& source) { return running_job(source); }

  // Opens the store in app data again instead of keeping a job object, so it shows what the upload
  // really saved. The first value() unwraps the lookup, the second the job found; the account is
  // part of the key.
  upload_jobs::UploadJob job(const std::string& uuid) {
    return upload_jobs::JobStore::in_app_data().get({uuid, ACCOUNT}).value().value();
  }

  // Folds success and failure into one string, "ok " followed by the reply's JSON or else the bare
  // message, for comparison with a table.
  std::string outcome(const UploadInputs& in) {
    auto result = upload_stable_content_with_job(app_, in);
    return result ? "ok " + result->dump() : result.error().message();
  }
};

// The set is sized for the progress steps: 1,200,000 bytes pass the hashing step of 1,048,576 once
// and the sending step of 524,288 twice, which fixes the number of events.
TEST_F(StableUpload, UploadsOnePackageAndRecordsEveryStepOfItsJob) {
  const fs::path set = make_set("1 Artist - Title", 1'200'000);
  // Packages the set before the upload does. The two must agree byte for byte, so packaging has to
  // give the same output on every pass over an unchanged set.
  const std::string package = package_of(set);
  const std::string sha = digest::sha256_hex(package);
  const std::uint64_t size = package.size();
  auto in = inputs(set);
  in.job_session_uuid = queued_job(set);

  auto reply = upload_stable_content_with_job(app_, in);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), R"({"session_status":"finalized","sha256":")" + sha + R"("})");
  ASSERT_TRUE(service_.content(sha).has_value());
  EXPECT_EQ(service_.content(sha)->bytes, package);
  EXPECT_EQ(service_.content(sha)->title, "Title");

  // Pipe reads come in whatever sizes the packager wrote, so reports fall on the first count
  // at or past each step.
  const auto events = app_.events();
  // Four events up to the end of hashing, two upload steps, the full upload, Processing and
  // Completed. The exact count also rules out extra reports, and the indexing below depends on it.
  ASSERT_EQ(events.size(), 9u);
  EXPECT_EQ(events[0], (Event{"Preparing", 0, 0}));
  EXPECT_EQ(events[1], (Event{"Hashing", 0, 0}));
  EXPECT_EQ(events[2].stage, "Hashing");
  EXPECT_GE(events[2].transferred, 1'048'576u);
  // The last value stays 0 throughout hashing, because the package is produced as it is read and
  // its size is known only when the pass ends.
  EXPECT_EQ(events[3], (Event{"Hashing", size, 0}));
  for (std::size_t i = 4; i < 6; ++i) {
    EXPECT_EQ(events[i].stage, "Uploading");
    // For i = 4 the step is 524,288 and for i = 5 it is 1,048,576. The report may overshoot by
    // less than 4096 bytes, the slack left for uneven pipe reads.
    EXPECT_GE(events[i].transferred, 524'288u * (i - 3));
    EXPECT_LT(events[i].transferred, 524'288u * (i - 3) + 4096);
  }
  EXPECT_EQ(events[6], (Event{"Uploading", size, size}));
  EXPECT_EQ(events[7], (Event{"Processing", size, size}));
  EXPECT_EQ(events[8], (Event{"Completed", size, size}));

  const auto stored = job(*in.job_session_uuid);
  EXPECT_EQ(stored.state, "completed");
  EXPECT_EQ(stored.package_sha256, sha);
  EXPECT_EQ(stored.package_size, size);
  EXPECT_FALSE(stored.server_session_id.empty());

  // The PUT carries the granted headers and never the account's token.
  const auto puts = service_.log_for(routes::STORAGE_PUT);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_FALSE(puts[0].has_header("Authorization"));
  const auto requested = service_.log_for(routes::REQUEST_UPLOAD);
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0].header("Authorization"), "Token token-1");
  // Compares parsed JSON, so the order of members does not matter. multipart is false because the
  // package is below the threshold.
  EXPECT_EQ(json::parse(requested[0].body),
            json::parse(R"({"sha256":")" + sha + R"(","file_size":)" + std::to_string(size) +
                        R"(,"content_type":"beatmap","multipart":false})"));
}

// The service knows content by its hash, so the package still has to be hashed before the client
// can learn that it need not be sent. The run then goes from Hashing straight to Completed.
TEST_F(StableUpload, ContentTheServiceHoldsIsNotSentAgain) {
  const fs::path set = make_set("2 Held");
  const std::string package = package_of(set);
  const std::string sha = service_.add_content({.bytes = package});
  auto reply = upload_stable_content_with_job(app_, inputs(set));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(),
            R"({"exists":true,"session_status":"finalized","sha256":")" + sha + R"("})");
  EXPECT_TRUE(service_.log_for(routes::STORAGE_PUT).empty());
  EXPECT_TRUE(service_.log_for(routes::FINALIZE_UPLOAD).empty());
  // stages() lists a stage once however many events it had in a row.
  EXPECT_EQ(app_.stages(), (std::vector<std::string>{"Preparing", "Hashing", "Completed"}));
}

// Every case starts from good inputs and breaks one of them. The outside folder exists and holds a
// file, so it is refused for where it is and not because it cannot be read.
TEST_F(StableUpload, ChecksBeforeAnythingIsWrittenOrSent) {
  const fs::path set = make_set("3 Checks");
  const fs::path outside = library_.make_dir("home-folder");
  test::write_file(outside / "secret.txt", "private");
  struct Case {
    const char* name;
    // Applied to a fresh copy of the inputs, so changes do not pile up from case to case.
    std::function<void(UploadInputs&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"token of 513 bytes", [](auto& in) { in.access_token = std::string(513, 't'); },
       "A valid account session is required"},
      {"empty token", [](auto& in) { in.access_token.clear(); },
       "A valid account session is required"},
      {"no-break space", [](auto& in) { in.access_token = "a\u00a0b"; },
       "A valid account session is required"},
      {"creator of 65 bytes", [](auto& in) { in.metadata.creator = std::string(65, 'c'); },
       "Selected content metadata exceeds the API limits"},
      {"129 two-byte characters",
       [](auto& in) {
         // Clears the default title first so that the length is exact: 129 characters of two
         // bytes, 258 bytes in all.
         in.metadata.title.clear();
         for (int i = 0; i < 129; ++i) in.metadata.title += "\u00e9";
       },
       "Selected content metadata exceeds the API limits"},
      {"kind in another case", [](auto& in) { in.kind = "Beatmap"; },
       "Unsupported local content type"},
      {"skin with a difficulty",
       [](auto& in) {
         in.kind = "skin";
         in.difficulties = {"x.osu"};
       },
       "Skin uploads cannot include beatmap difficulty paths"},
      {"folder outside the library", [&](auto& in) { in.source = outside; },
       std::string(SOURCE_OUTSIDE_LIBRARY)},
      {"the Songs folder itself", [&](auto& in) { in.source = songs(); },
       std::string(SOURCE_OUTSIDE_LIBRARY)},
  };
  for (const auto& c : cases) {
    // The whole event list is compared below, so events of the previous case must be gone.
    app_.clear();
    auto in = inputs(set);
    c.change(in);
    auto result = upload_stable_content_with_job(app_, in);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.message) << c.name;
    // Even a run without a job ends on "Failed" (0, 1); nothing reached the service.
    EXPECT_EQ(app_.events(), (std::vector<Event>{{"Failed", 0, 1}})) << c.name;
  }
  // Checked before the accepted upload below, which does reach the service.
  EXPECT_TRUE(service_.log().empty());

  // A long token of exactly 512 bytes and tags of any length pass.
  auto in = inputs(set);
  // The longest token allowed, one byte less than the first refused case.
  in.access_token = std::string(512, 't');
  in.metadata.tags = std::string(5000, 'g');
  EXPECT_TRUE(upload_stable_content_with_job(app_, in).has_value());
}

// The service's answer to the session request is replaced case by case. The client must stop
// there, return the message, end on "Failed" and store the same message in the job.
TEST_F(StableUpload, RefusesSessionsThatDoNotGrantExactlyThisPackage) {
  const fs::path set = make_set("4 Sessions");
  const std::string package = package_of(set);
  const std::string sha = digest::sha256_hex(package);
  const std::string size = std::to_string(package.size());
  // A well-formed session id, so that in the cases using it some other member is at fault.
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The tail of a grant, opening with a comma because it is pasted behind the last member of a
  // JSON object. It points at the fake's own storage, so the host is acceptable in the cases that
  // use it.
  const std::string single =
      R"(,"upload_url":")" + fake::ShareService::storage_url("x") + R"(","required_headers":{})";
  std::string upper = sha;
  // The same hash in capitals: it is refused as invalid, not as different, so the hash must arrive
  // in lower case. The cast is there because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    // nullopt leaves the status unsteered, so the body alone decides the outcome.
    std::optional<int> status;
    std::string body;
    std::string message;
  };
  // Near misses matter most here: a size allowance one byte too small, "put" and "Single" in the
  // wrong case, and a well-formed hash of 64 letters that belongs to other content. Method and
  // mode are compared exactly.
  const Case cases[] = {
      {501, "{}",
       "Multipart uploads are disabled in this environment; no multipart session was started"},
      {403, "{}", "Upload session was rejected (403)"},
      {std::nullopt, "not json", "Upload session response was invalid"},
      // Nesting deep enough to exhaust the stack of any reader that recursed.
      {std::nullopt, test::deep_json_text(), "Upload session response was invalid"},
      {std::nullopt, R"({"session_id":")" + id + R"(","extra":)" + test::deep_json_text() + "}",
       "Upload session response was invalid"},
      {std::nullopt, R"({"exists":true})", "Existing upload response omitted its content hash"},
      {std::nullopt, R"({"exists":true,"sha256":")" + upper + R"("})",
       "Existing upload response contained an invalid content hash"},
      {std::nullopt, R"({"exists":true,"sha256":")" + std::string(64, 'a') + R"("})",
       "The share service reported a different content hash than the package sent"},
      {std::nullopt,
       R"({"session_id":")" + id + R"(","max_size_bytes":)" + std::to_string(package.size() - 1) +
           R"(,"method":"PUT")" + single + "}",
       "Upload session does not match the selected package"},
      {std::nullopt,
       R"({"session_id":"not-a-uuid","max_size_bytes":)" + size + R"(,"method":"PUT")" + single +
           "}",
       "Upload session does not match the selected package"},
      {std::nullopt,
       R"({"session_id":")" + id + R"(","max_size_bytes":)" + size + R"(,"method":"put")" + single +
           "}",
       "Upload session does not authorize a single object PUT"},
      {std::nullopt,
       R"({"session_id":")" + id + R"(","max_size_bytes":)" + size +
           R"(,"method":"PUT","upload_mode":"Single")" + single + "}",
       "Upload session does not authorize a single object PUT"},
      {std::nullopt,
       R"({"session_id":")" + id + R"(","max_size_bytes":)" + size +
           R"(,"method":"PUT","upload_url":"https://elsewhere.example/o/x"})",
       "Upload authorization points to an unapproved object-storage host"},
  };
  for (const auto& c : cases) {
    service_.clear_steering();
    app_.clear();
    service_.steer(routes::REQUEST_UPLOAD, {.status = c.status, .body = c.body, .times = 1});
    auto in = inputs(set);
    // A new job each time, since the one before has ended as failed.
    in.job_session_uuid = queued_job(set);
    auto result = upload_stable_content_with_job(app_, in);
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error(), c.message) << c.body;
    EXPECT_EQ(app_.events().back(), (Event{"Failed", 0, 1})) << c.body;
    const auto stored = job(*in.job_session_uuid);
    EXPECT_EQ(stored.state, "failed") << c.body;
    EXPECT_EQ(stored.error, c.message) << c.body;
  }
  // The log is not cleared inside the loop, so this covers all the cases at once.
  EXPECT_TRUE(service_.log_for(routes::STORAGE_PUT).empty());
}

// The two failure events come from different levels: first the PUT's, carrying the package size,
// then the one that closes every failed run, (0, 1).
TEST_F(StableUpload, ARefusedPutIsReportedTwiceAndNotFinalized) {
  const fs::path set = make_set("5 Refused");
  const std::uint64_t size = package_of(set).size();
  // Only the first PUT is refused. A client that tried again would meet ordinary storage and
  // succeed, so the expected error also shows that a 403 is not retried.
  service_.steer(routes::STORAGE_PUT, {.status = 403, .times = 1});
  auto result = upload_stable_content_with_job(app_, inputs(set));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Object storage rejected the upload (403)");
  const auto events = app_.events();
  // Guards the index below: size() - 2 would wrap around on a shorter list.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], (Event{"Failed", size, size}));
  EXPECT_EQ(events.back(), (Event{"Failed", 0, 1}));
  EXPECT_TRUE(service_.log_for(routes::FINALIZE_UPLOAD).empty());
}

// The hash and length sent to the service come from the first pass, while the bytes sent come from
// a second reading of the files. This test changes the files between the two.
TEST_F(StableUpload, AByteChangedBetweenThePassesIsCaughtBeforeFinalisation) {
  const fs::path set = make_set("6 Changed", 50'000, 7);
  // Storage that takes whatever it is given, so only the client's own comparison stands guard.
  service_.steer(routes::STORAGE_PUT, {.body = ""});
  // Holds the grant back for 300 ms. The request is made after hashing, and the send pass waits
  // for the grant, so this delay is the window for the change.
  service_.steer(routes::REQUEST_UPLOAD, {.delay = 300ms, .times = 1});
  auto in = inputs(set);
  in.job_session_uuid = queued_job(set);
  auto running =
      std::async(std::launch::async, [&] { return upload_stable_content_with_job(app_, in); });
  // Once the request is in the log the hashing pass is over; a change made earlier could end up in
  // both passes and go unnoticed.
  ASSERT_TRUE(
      testing::eventually([&] { return !service_.log_for(routes::REQUEST_UPLOAD).empty(); }));
  test::write_file(set / "audio.mp3", testing::noise(50'000, 8));  // same length, other bytes
  auto result = running.get();
  // Equal lengths mean the PUT itself goes through, so only comparing the hashes of the two passes
  // can reveal the change.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Source changed between package verification and upload; the staged upload was not "
            "finalized");
  EXPECT_EQ(job(*in.job_session_uuid).state, "failed");
  EXPECT_TRUE(service_.log_for(routes::FINALIZE_UPLOAD).empty());
}

// A send pass of another length than the hashing pass: the PUT declares the first pass's length,
// so a body that ends short would leave storage waiting and one that runs long would be sent
// past it. Either ends the PUT at once, with the package's reason kept, and nothing is stored
// or finalised.
TEST_F(StableUpload, ASecondPassOfAnotherLengthEndsThePutAtOnce) {
  // A lazer set can be uploaded only after its installation is registered and the opt-in is given,
  // so both are set up before the cases run.
  test::FakeLazerFolder lazer(library_.data_home() / "lazer");
  auto installed = library::register_installation(lazer.root().string(), "lazer", "lazer");
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_TRUE(library::set_lazer_opt_in(true));
  // Names the set through the id given at registration; this is a source string and not a place on
  // disk.
  const std::string lazer_set = "lazer:install:" + std::to_string(installed->id) +
                                ":set:11111111-2222-4333-8444-555555555555";
  test::FakeCompanion companion;
  // The companion streams the whole set for the hashing pass and stops early in the send pass.
  companion.reply(json{{"verb", "stream-map"}, {"call", 1}, {"steps", {{{"outBytes", 300'000}}}}});
  // Writes 100,000 of the 300,000 bytes, then a message on stderr and exit code 3. The message has
  // to turn up in the upload's error.
  companion.reply(json{{"verb", "stream-map"},
                       {"call", 2},
                       {"steps", {{{"outBytes", 100'000}}}},
                       {"stderr", "database is locked"},
                       {"exit", 3}});

  struct Case {
    const char* name;
    std::size_t second_pass_audio;  // 0: the lazer set
    std::string cause;
  };
  // Both disk sets begin with 300,000 bytes of audio, so 800,000 runs past the declared length and
  // 100,000 falls short of it. The cause stays empty for lazer, whose message is checked by its
  // parts.
  const Case cases[] = {
      {"11 Grows", 800'000, std::string(PACKAGE_RAN_LONG)},
      {"12 Shrinks", 100'000, std::string(PACKAGE_ENDED_EARLY)},
      {"lazer companion stops early", 0, ""},
  };
  // Storage waits a minute for a body that stops coming, so a PUT that the upload did not end
  // itself would last far longer than the bound below.
  service_.set_storage_read_timeout(std::chrono::seconds(60));
  constexpr auto GRANT_DELAY = 300ms;
  // Runs an upload of the source, making the change once the grant is asked for; the result and
  // the time from that change to its end.
  const auto timed_upload = [&](const fs::path& source, const std::function<void()>& change,
                                UploadInputs& in) {
    service_.clear_log();
    service_.clear_steering();
    app_.clear();
    service_.steer(routes::REQUEST_UPLOAD, {.delay = GRANT_DELAY, .times = 1});
    in = inputs(source);
    in.job_session_uuid = queued_job(source);
    auto running =
        std::async(std::launch::async, [&] { return upload_stable_content_with_job(app_, in); });
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a lambda that
    // returns a pair cannot do.
    EXPECT_TRUE(
        testing::eventually([&] { return !service_.log_for(routes::REQUEST_UPLOAD).empty(); }));
    change();
    // The clock starts after the files are rewritten, so writing them is not counted, but what is
    // left of the grant's delay is.
    const auto changed = std::chrono::steady_clock::now();
    auto result = running.get();
    return std::pair(std::move(result), std::chrono::steady_clock::now() - changed);
  };
  // Gives each baseline set its own name and noise seed, 21, 22 and 23. Repeated content would
  // already be held by the service and skip the PUT, making the baseline far too short.
  int whole_sets = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The untimed baseline, just before: a whole upload of a set as large, whose second pass
    // matches the first, timed alike.
    ++whole_sets;
    const fs::path whole = make_set(std::to_string(whole_sets) + " Whole", 300'000, whole_sets);
    UploadInputs whole_in;
    const auto [whole_result, baseline] = timed_upload(
        whole, [] {}, whole_in);
    ASSERT_TRUE(whole_result) << whole_result.error();

    // True for a folder on disk; a size of 0 selects the lazer set, where there is no file to
    // rewrite.
    const bool stable = c.second_pass_audio != 0;
    const fs::path source = stable ? make_set(c.name, 300'000, 11) : fs::path(lazer_set);
    UploadInputs in;
    auto [result, took] = timed_upload(
        source,
        [&] {
          if (stable)
            test::write_file(source / "audio.mp3", testing::noise(c.second_pass_audio, 12));
        },
        in);
    // The grant's delay, then the PUT fails without waiting on storage, which would hold it for
    // a minute: within the old bound on an idle machine (a lazer pass also starts a companion),
    // or three whole uploads.
    EXPECT_LT(took,
              std::max<std::chrono::steady_clock::duration>(stable ? 1300ms : 3000ms, 3 * baseline))
        << "baseline " << std::chrono::duration<double>(baseline).count() << " s";

    ASSERT_FALSE(result);
    const std::string& message = result.error().message();
    if (stable) {
      EXPECT_EQ(message, "Direct object-storage upload failed: " + c.cause);
    } else {
      // The packaging task's own failure, not only that the stream ended.
      EXPECT_TRUE(message.starts_with(
          "Direct object-storage upload failed: " + std::string(PACKAGE_ENDED_EARLY) + ": "))
          << message;
      EXPECT_NE(message.find("database is locked"), std::string::npos) << message;
    }
    const auto stored = job(*in.job_session_uuid);
    EXPECT_EQ(stored.state, "failed");
    EXPECT_EQ(stored.error, message);
    const auto events = app_.events();
    ASSERT_GE(events.size(), 2u);
    // The PUT's failure reports the size found by the first pass, as stored in the job, even
    // though the second pass had another length.
    EXPECT_EQ(events[events.size() - 2],
              (Event{"Failed", stored.package_size, stored.package_size}));
    EXPECT_EQ(events.back(), (Event{"Failed", 0, 1}));
    EXPECT_TRUE(service_.log_for(routes::FINALIZE_UPLOAD).empty());
    // Storage keeps an object under "upload-" and the session id. Neither that object nor finished
    // content may exist after a PUT that was cut off.
    EXPECT_FALSE(service_.object("upload-" + stored.server_session_id).has_value());
    EXPECT_FALSE(service_.content(stored.package_sha256).has_value());
  }
  ASSERT_TRUE(library::set_lazer_opt_in(false));
}

// The cancellation goes through the job store while the upload waits for its grant. The run finds
// out from its job when it goes on, and must then leave the state as it is: writing "failed" would
// hide the cancellation.
TEST_F(StableUpload, AJobCancelledElsewhereEndsWithoutBeingMarkedFailed) {
  const fs::path set = make_set("7 Cancelled");
  auto in = inputs(set);
  in.job_session_uuid = queued_job(set);
  service_.steer(routes::REQUEST_UPLOAD, {.delay = 300ms, .times = 1});
  auto running =
      std::async(std::launch::async, [&] { return upload_stable_content_with_job(app_, in); });
  ASSERT_TRUE(
      testing::eventually([&] { return !service_.log_for(routes::REQUEST_UPLOAD).empty(); }));
  // value() has to be true as well, so the job was still open to cancelling at this moment.
  ASSERT_TRUE(upload_jobs::JobStore::in_app_data().cancel({*in.job_session_uuid, ACCOUNT}).value());
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Upload job was cancelled or no longer exists");
  EXPECT_EQ(job(*in.job_session_uuid).state, "cancelled");
  // Cancelling is not a failure to the user, so even the closing (0, 1) event must be missing.
  for (const auto& e : app_.events()) EXPECT_NE(e.stage, "Failed");
}

// Unlike a cancelled job, a stopped run leaves its job just as it was, in "uploading", and neither
// the state nor the events say that it failed.
TEST_F(StableUpload, AStopEndsTheRunWithoutFurtherWritesOrEvents) {
  const fs::path set = make_set("8 Stopped");
  auto in = inputs(set);
  in.job_session_uuid = queued_job(set);
  // Long enough that the stop falls while the request is still unanswered.
  service_.steer(routes::REQUEST_UPLOAD, {.delay = 2s, .times = 1});
  std::stop_source stop;
  auto running = std::async(std::launch::async, [&] {
    return upload_stable_content_with_job(app_, in, stop.get_token());
  });
  ASSERT_TRUE(
      testing::eventually([&] { return !service_.log_for(routes::REQUEST_UPLOAD).empty(); }));
  stop.request_stop();
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Upload job was cancelled");
  // The state the job was in when the stop came; a write after it would show here as "failed" or
  // "completed".
  EXPECT_EQ(job(*in.job_session_uuid).state, "uploading");
  EXPECT_NE(app_.events().back().stage, "Failed");
}

// Two files of 34,000,000 bytes give 68,000,000, past the 67,108,864 of 64 MiB. Noise is used
// because it hardly compresses, so the package stays above the threshold.
TEST_F(StableUpload, PackagesOf64MiBAndMoreGoUpInParts) {
  const fs::path set = songs() / "9 Long";
  test::write_file(set / "map.osu", "osu file format v14\n");
  test::write_file(set / "a.mp3", testing::noise(34'000'000, 1));
  test::write_file(set / "b.ogg", testing::noise(34'000'000, 2));
  auto in = inputs(set);
  in.job_session_uuid = queued_job(set);
  auto reply = upload_stable_content_with_job(app_, in);
  ASSERT_TRUE(reply) << reply.error();
  const auto requested = service_.log_for(routes::REQUEST_UPLOAD);
  ASSERT_EQ(requested.size(), 1u);
  const json request = json::parse(requested[0].body);
  EXPECT_GE(request.at("file_size").get<std::uint64_t>(), MULTIPART_THRESHOLD);
  EXPECT_EQ(request.at("multipart"), true);
  const auto stored = job(*in.job_session_uuid);
  EXPECT_EQ(stored.state, "completed");
  EXPECT_EQ(stored.part_size, 5'242'880u);
  // One signature per part, with none asked for twice. At 5,242,880 bytes a part, 68,000,000 bytes
  // fill just under 13 parts.
  EXPECT_EQ(stored.part_count, service_.log_for(routes::MULTIPART_SIGN_PART).size());
  EXPECT_EQ(service_.content(stored.package_sha256)->bytes.size(), stored.package_size);
  EXPECT_EQ(app_.stages(), (std::vector<std::string>{"Preparing", "Hashing", "Uploading",
                                                     "Processing", "Completed"}));
}

// A lazer set's package comes from the companion, so a package of an exact size is generated
// on the fly instead of being written to disk first.
TEST_F(StableUpload, TheSingleObjectLimitIsJustBelow64MiB) {
  test::FakeLazerFolder lazer(library_.data_home() / "lazer");
  auto installed = library::register_installation(lazer.root().string(), "lazer", "lazer");
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_TRUE(library::set_lazer_opt_in(true));
  const std::string source = "lazer:install:" + std::to_string(installed->id) +
                             ":set:11111111-2222-4333-8444-555555555555";
  const std::string single_grant_disabled =
      "Multipart uploads are disabled in this environment; no multipart session was started";
  struct Case {
    std::uint64_t size;
    bool asks_for_parts;
    std::string outcome;  // "ok" or the message
  };
  const Case cases[] = {
      {MULTIPART_THRESHOLD - 1, false, "ok"},
      {MULTIPART_THRESHOLD, true, single_grant_disabled},
      {MULTIPART_THRESHOLD + 1, true, single_grant_disabled},
  };
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.size);
    // A new companion for each size. Its reply names no call number, so the same stream serves the
    // hashing pass and the send pass alike.
    test::FakeCompanion companion;
    companion.reply(json{{"verb", "stream-map"}, {"steps", {{{"outBytes", c.size}}}}});
    // Without this the request count of 1 below would fail from the second size on.
    service_.clear_log();
    service_.clear_steering();
    app_.clear();
    // The grant is valid for a single PUT and allows the full size, so it is turned down only
    // because parts were asked for.
    if (c.asks_for_parts) {
      // A service that grants one PUT whatever the request asked for.
      service_.steer(routes::REQUEST_UPLOAD,
                     {.body = json{{"session_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                   {"upload_mode", "single"},
                                   {"method", "PUT"},
                                   {"upload_url", fake::ShareService::storage_url("x")},
                                   {"required_headers", json::object()},
                                   {"max_size_bytes", c.size}}
                                  .dump(),
                      .times = 1});
    }
    auto in = inputs(source);
    in.job_session_uuid = queued_job(source);
    const std::string got = outcome(in);
    // A success also carries the reply's JSON, whose hash is of no interest here, so it is cut
    // down to "ok" before comparing.
    EXPECT_EQ(got.substr(0, 2) == "ok" ? "ok" : got, c.outcome) << name;

    const auto requested = service_.log_for(routes::REQUEST_UPLOAD);
    ASSERT_EQ(requested.size(), 1u) << name;
    const json request = json::parse(requested[0].body);
    EXPECT_EQ(request.at("file_size"), c.size) << name;
    EXPECT_EQ(request.at("multipart"), c.asks_for_parts) << name;
    const auto puts = service_.log_for(routes::STORAGE_PUT);
    const auto stored = job(*in.job_session_uuid);
    if (c.outcome == "ok") {
      ASSERT_EQ(puts.size(), 1u) << name;
      // Measures the body that storage received, which shows that the largest single object
      // arrives whole.
      EXPECT_EQ(puts[0].body.size(), c.size) << name;
      EXPECT_EQ(stored.state, "completed") << name;
      EXPECT_EQ(service_.content(stored.package_sha256)->bytes.size(), c.size) << name;
    } else {
      // The refusal comes before any package byte is sent.
      EXPECT_TRUE(puts.empty()) << name;
      EXPECT_EQ(stored.state, "failed") << name;
      EXPECT_EQ(stored.error, c.outcome) << name;
      EXPECT_EQ(app_.events().back(), (Event{"Failed", 0, 1})) << name;
    }
  }
  ASSERT_TRUE(library::set_lazer_opt_in(false));
}

// The answer to the finalisation request is lost on the way back: the session's status decides.
TEST_F(StableUpload, ALostFinalisationAnswerIsSettledByTheStatusPolls) {
  struct Case {
    const char* name;
    int pending_polls;  // answered "pending" before the service's own answer
    std::string outcome;
    std::size_t polls;
  };
  // With no pending answers the first poll settles it; with two, the third does. With three the
  // polls are used up and the upload fails, although the service did finalise: the message
  // therefore says unconfirmed and not rejected.
  const Case cases[] = {
      {"finalised all the same", 0, "ok", 1},
      {"finalised by the last poll", 2, "ok", 3},
      {"never confirmed", 3,
       "Upload finalization response was interrupted; session state is still unconfirmed; "
       "retry later",
       3},
  };
  std::uint64_t seed = 100;
  for (const auto& c : cases) {
    // A set of its own each time: content the service holds would not be finalised again.
    const fs::path set = make_set(std::string("10 ") + c.name, 4000, ++seed);
    const std::string sha = digest::sha256_hex(package_of(set));
    // Carries the right hash, so the status is the one thing that keeps the poll from settling the
    // matter.
    const std::string pending = R"({"status":"pending","sha256":")" + sha + R"("})";
    service_.clear_log();
    service_.clear_steering();
    app_.clear();
    // The service finalises the session, but the answer breaks off before its last byte.
    service_.steer(routes::FINALIZE_UPLOAD, {.fault = fake::BodyFault::truncated, .times = 1});
    // Each steering answers one request, so they queue up: two of them make polls one and two
    // pending and leave the third to the service itself.
    for (int i = 0; i < c.pending_polls; ++i) {
      service_.steer(routes::UPLOAD_SESSION, {.body = pending, .times = 1});
    }
    auto in = inputs(set);
    in.job_session_uuid = queued_job(set);
    // Times the whole run, hashing and sending included, so it can prove only a lower bound on the
    // waits.
    const auto started = std::chrono::steady_clock::now();
    const std::string got = outcome(in);
    const auto waited = std::chrono::steady_clock::now() - started;
    const auto stored = job(*in.job_session_uuid);
    EXPECT_EQ(service_.log_for(routes::FINALIZE_UPLOAD).size(), 1u) << c.name;
    EXPECT_EQ(service_.log_for(routes::UPLOAD_SESSION).size(), c.polls) << c.name;
    if (c.outcome == "ok") {
      // The reply is the same as after an undisturbed finalisation; the caller cannot tell that
      // polling was needed.
      EXPECT_EQ(got, R"(ok {"session_status":"finalized","sha256":")" + sha + R"("})") << c.name;
      EXPECT_EQ(stored.state, "completed") << c.name;
      EXPECT_EQ(app_.events().back().stage, "Completed") << c.name;
    } else {
      EXPECT_EQ(got, c.outcome) << c.name;
      EXPECT_EQ(stored.state, "failed") << c.name;
      EXPECT_EQ(stored.error, c.outcome) << c.name;
      EXPECT_EQ(app_.events().back(), (Event{"Failed", 0, 1})) << c.name;
      // Waits of 250 and 500 ms between the three polls, none after the last.
      EXPECT_GE(waited, 750ms) << c.name;
    }
  }
}

// Calls the size check directly, so the limits can be tried without producing packages of that
// size.
TEST_F(StableUpload, PackageSizeLimits) {
  struct Case {
    std::uint64_t size;
    bool is_skin;
    bool ok;
  };
  // A beatmap package may have up to 262,144,000 bytes, 250 MiB, and a skin up to 157,286,400, 150
  // MiB; one byte more is refused. An empty package is refused with the same message as one that
  // is too large.
  const Case cases[] = {{0, false, false},          {1, false, true},
                        {262'144'000, false, true}, {262'144'001, false, false},
                        {157'286'400, true, true},  {157'286'401, true, false}};
  for (const auto& c : cases) {
    auto checked = validate_package_size(c.size, c.is_skin);
    EXPECT_EQ(checked.has_value(), c.ok) << c.size;
    if (!checked) {
      EXPECT_EQ(checked.error(), "Generated package exceeds its upload limit");
    }
  }
}

}  // namespace
}  // namespace quarn::upload
