// The fake share service itself: its routes hang together the way the real service's do, its
// steering applies the given number of times, and the standalone program serves the same.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "quarn/common/digest.hpp"
#include "quarn/common/http.hpp"
#include "share_service.hpp"
#include "test_support.hpp"

namespace quarn::fake {
namespace {

using nlohmann::json;

// GoogleTest builds a new fixture for each test, so every test starts with its own service and no
// content, shares, steers or log entries carry over from another.
class FakeShareServiceTest : public ::testing::Test {
 protected:
  ShareService service;
  http::Client client = *http::Client::create({});

  // Sends one request and returns the reply whatever its status, so a test can check a 403 or 410
  // as easily as a 200. The default token works as long as the test has added no accepted token;
  // passing {} as headers sends no Authorization at all.
  http::Response call(std::string method, std::string path, std::string body = "",
                      http::Headers headers = {{"Authorization", "Token t1"}}) {
    // Download addresses in grants are already full https URLs and point at the storage server, so
    // they must not get the API's base address in front.
    std::string url = path.starts_with("https://") ? path : service.base_url() + path;
    if (!body.empty()) headers.add("Content-Type", "application/json");
    auto reply = client.fetch(
        {.method = std::move(method), .url = url, .headers = headers, .body = std::move(body)},
        any_status);
    EXPECT_TRUE(reply.has_value()) << path;
    // A failed transfer is recorded as a test failure and the caller goes on with a default
    // response, so there is no access to a missing value here.
    return reply.value_or(http::Response{});
  }
  // Always uses the default token. A body that is not JSON makes parse throw, which GoogleTest
  // reports as a failure of the test.
  json call_json(std::string method, std::string path, std::string body = "") {
    return json::parse(call(std::move(method), std::move(path), std::move(body)).body);
  }
};

// Each step feeds the next: the session gives the storage address, finalising turns the stored
// object into content, the share names that content by digest, and the share's grant leads back to
// the same bytes.
TEST_F(FakeShareServiceTest, UploadThenShareThenDownload) {
  const std::string package = "PK\x03\x04 package bytes";
  const std::string sha = digest::sha256_hex(package);
  json session = call_json("POST", "/api/v1/storage/request-upload/",
                           json{{"sha256", sha},
                                {"file_size", package.size()},
                                {"content_type", "beatmap"},
                                {"multipart", false}}
                               .dump());
  ASSERT_EQ(session["method"], "PUT");
  http::Headers granted;
  // The upload carries exactly the headers the session asked for. It goes through client.fetch and
  // not call(), which would add the account token that the storage refuses.
  for (auto& [name, value] : session["required_headers"].items()) granted.add(name, value);
  auto put = client.fetch({.method = "PUT",
                           .url = session["upload_url"].get<std::string>(),
                           .headers = granted,
                           .body = package},
                          any_status);
  ASSERT_TRUE(put.has_value()) << put.error().detail;
  ASSERT_EQ(put->head.status, 200) << put->body;

  // Finalising has to follow the PUT, since it is the stored bytes that become content. The digest
  // in the reply ties the result to the package.
  json done = call_json("POST", "/api/v1/storage/finalize-upload/",
                        json{{"session_id", session["session_id"]},
                             {"title", "Song"},
                             {"artist", "A"},
                             {"creator", "C"},
                             {"version", ""},
                             {"tags", ""}}
                            .dump());
  EXPECT_EQ(done["sha256"], sha);
  EXPECT_EQ(call_json("GET", "/api/v1/storage/upload-sessions/" +
                                 session["session_id"].get<std::string>() + "/")["status"],
            "finalized");
  // Held content is recognised on the next request.
  EXPECT_EQ(call_json("POST", "/api/v1/storage/request-upload/",
                      json{{"sha256", sha},
                           {"file_size", package.size()},
                           {"content_type", "beatmap"},
                           {"multipart", false}}
                          .dump())["exists"],
            true);

  // The inner {sha} becomes a JSON array with one element, which is the shape the later items[0]
  // lookups depend on.
  json share = call_json("POST", "/api/v1/storage/collections/create/",
                         json{{"title", "Mine"},
                              {"items", {sha}},
                              {"isPublic", false},
                              {"pin", "1234"},
                              {"expiresInDays", 7}}
                             .dump());
  const std::string code = share["share_code"];
  ASSERT_EQ(code.size(), 32u);
  // No token is sent, so the 403 comes from the wrong pin and shows that the pin alone decides who
  // may look the share up.
  EXPECT_EQ(call("POST", "/api/v1/storage/collections/resolve/" + code + "/", R"({"pin":"0"})", {})
                .head.status,
            403);
  json lookup =
      call_json("POST", "/api/v1/storage/collections/resolve/" + code + "/", R"({"pin":"1234"})");
  EXPECT_EQ(lookup["items"][0]["file_size"], package.size());
  // The pin is given again for the downloads: this request stands by itself and does not lean on
  // the earlier lookup.
  json grants = call_json("POST", "/api/v1/storage/collections/downloads/" + code + "/",
                          json{{"pin", "1234"}, {"items", {sha}}}.dump());
  // The {} keeps the account token away from the storage server; the granted address is enough to
  // fetch the bytes.
  auto fetched = call("GET", grants["items"][0]["download_url"], "", {});
  EXPECT_EQ(fetched.body, package);

  json mine = call_json("GET", "/api/v1/storage/collections/mine/?limit=10&offset=0");
  EXPECT_EQ(mine["count"], 1);
  EXPECT_EQ(call_json("POST", "/api/v1/storage/collections/revoke/" + code + "/", "{}")["revoked"],
            true);
  // Revoking comes last because it ends the share: the pin that worked above now gets 410, not the
  // 403 of a wrong pin.
  EXPECT_EQ(call("POST", "/api/v1/storage/collections/resolve/" + code + "/", R"({"pin":"1234"})")
                .head.status,
            410);
}

// Breaks one rule at a time: first only the digest is wrong, then the digest is put right and only
// the Authorization header is too much. Each 400 therefore has a single cause.
TEST_F(FakeShareServiceTest, StorageRefusesAWrongDigestOrACredential) {
  const std::string bytes = "abc";
  // The checksum header holds the base64 of the 32 raw digest bytes, not of their hexadecimal
  // text, hence the decoding in between. The digest is that of "abd" while the body is "abc", so
  // the length still fits.
  http::Headers good{
      {"Content-Type", "application/octet-stream"},
      {"Content-Length", "3"},
      {"x-amz-checksum-sha256", digest::base64(*digest::hex_decode(digest::sha256_hex("abd")))}};
  auto wrong = client.fetch(
      {.method = "PUT", .url = ShareService::storage_url("k"), .headers = good, .body = bytes},
      any_status);
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->head.status, 400);
  good.set("x-amz-checksum-sha256", digest::base64(*digest::hex_decode(digest::sha256_hex(bytes))));
  good.add("Authorization", "Token t1");
  auto credential = client.fetch(
      {.method = "PUT", .url = ShareService::storage_url("k"), .headers = good, .body = bytes},
      any_status);
  EXPECT_EQ(credential->head.status, 400);
  // Both uploads used the same key, so its absence shows that neither refused body was kept.
  EXPECT_FALSE(service.object("k"));
}

// Bytes that differ from position to position, so a piece out of place changes the digest.
std::string patterned(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  // The arithmetic wraps at 32 bits by design, so equal sizes and seeds give equal bytes on every
  // run. Seed 0 starts the state at 1.
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& c : out) {
    state = state * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after short cycles.
    // From state 1 the next state is 1015568748, whose top byte is 60.
    c = static_cast<char>(state >> 24);
  }
  return out;
}

// Describes the given bytes, which need not be the ones sent: a test can pair these headers with
// another body, or replace one of them, to provoke a refusal.
http::Headers put_headers(const std::string& bytes) {
  return {
      {"Content-Type", "application/octet-stream"},
      {"Content-Length", std::to_string(bytes.size())},
      {"x-amz-checksum-sha256", digest::base64(*digest::hex_decode(digest::sha256_hex(bytes)))}};
}

// A single object is hashed as it arrives, across the buffers it is kept in, and checked
// against the session it was granted for.
TEST_F(FakeShareServiceTest, SingleUploadsAreHashedAndKeptAsTheyArrive) {
  // That is 3145851 bytes: large enough to arrive in many pieces, and not a round size, so the
  // last piece is a partial one.
  const std::string package = patterned((3 << 20) + 123, 1);
  const std::string sha = digest::sha256_hex(package);
  struct Case {
    const char* name;
    std::string body;
    http::Headers headers;
    int status;
    std::string error;  // in the reply's body
  };
  http::Headers wrong_digest = put_headers(package);
  // Only the checksum is taken from the longer string. Content-Length still fits the package, so
  // the digest is the one thing wrong.
  wrong_digest.set("x-amz-checksum-sha256",
                   put_headers(package + "x").get("x-amz-checksum-sha256").value());
  const std::string shorter = package.substr(0, package.size() - 1);
  // The order matters, as all cases use one session: both refusals must leave it open for the
  // right body at the end. The shorter body has a length and checksum that agree with each other,
  // so only the comparison with the session can catch it.
  const Case cases[] = {
      {"a wrong digest", package, wrong_digest, 400, "BadDigest"},
      {"a body shorter than granted", shorter, put_headers(shorter), 400,
       "Content does not match the upload session"},
      {"the granted body", package, put_headers(package), 200, ""},
  };
  json session = call_json("POST", "/api/v1/storage/request-upload/",
                           json{{"sha256", sha},
                                {"file_size", package.size()},
                                {"content_type", "skin"},
                                {"multipart", false}}
                               .dump());
  const std::string url = session["upload_url"];
  for (const auto& c : cases) {
    // Emptied for each case, so that the log holds exactly the one PUT checked below.
    service.clear_log();
    auto put = client.fetch({.method = "PUT", .url = url, .headers = c.headers, .body = c.body},
                            any_status);
    ASSERT_TRUE(put.has_value()) << c.name;
    EXPECT_EQ(put->head.status, c.status) << c.name << ": " << put->body;
    EXPECT_NE(put->body.find(c.error), std::string::npos) << c.name << ": " << put->body;
    const auto logged = service.log_for(routes::STORAGE_PUT);
    ASSERT_EQ(logged.size(), 1u) << c.name;
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of bytes, as
    // EXPECT_EQ would.
    EXPECT_TRUE(logged[0].body == c.body) << c.name;
  }
  // A single upload is stored under "upload-" and the session id. It must equal the full package,
  // which shows that the last, accepted body is the one held.
  EXPECT_TRUE(service.object("upload-" + session["session_id"].get<std::string>()) == package);
  json done = call_json("POST", "/api/v1/storage/finalize-upload/",
                        json{{"session_id", session["session_id"]}}.dump());
  EXPECT_EQ(done["sha256"], sha);
  EXPECT_TRUE(service.content(sha)->bytes == package);
}

// The digest of a multipart upload follows the parts as they are stored, in whatever order
// they come, sent again, or replaced.
TEST(FakeShareServiceParts, TheWholeIsHashedFromTheStoredPartsInOrder) {
  // One client serves all cases, while the service is made anew inside the loop.
  auto client = *http::Client::create({});
  // The literal is split because a hexadecimal escape takes every hex digit that follows: written
  // as one, "\x04abcdef" would be read as a single oversized escape.
  const std::string package =
      "PK\x03\x04"
      "abcdefgh";  // three parts: 4, 4 and 4 bytes
  const std::string sha = digest::sha256_hex(package);
  // Parts count from 1 and offsets from 0: part 2 starts at (2 - 1) * 4 = 4 and is "abcd", part 3
  // starts at 8 and is "efgh".
  auto part = [&](int n) { return package.substr(static_cast<std::size_t>(n - 1) * 4, 4); };
  struct Put {
    int n;
    std::string bytes;     // empty: the part's own
    bool refused = false;  // the storage answers 403 this once
  };
  struct Case {
    const char* name;
    std::vector<Put> puts;
    int completed;  // the completion's status
    int finalized;  // the finalisation's status
  };
  // Completion and finalisation fail for different reasons. A missing part is noticed at
  // completion (400), and finalising the incomplete upload then gives 409. A wrong part of the
  // right size, such as "zzzz", passes completion and is only caught by the digest at finalisation
  // (400).
  const Case cases[] = {
      {"in order", {{1, ""}, {2, ""}, {3, ""}}, 200, 200},
      {"backwards", {{3, ""}, {2, ""}, {1, ""}}, 200, 200},
      {"the middle first", {{2, ""}, {1, ""}, {3, ""}}, 200, 200},
      {"a part sent twice", {{1, ""}, {1, ""}, {2, ""}, {3, ""}}, 200, 200},
      {"a wrong part put right", {{1, ""}, {2, "zzzz"}, {2, ""}, {3, ""}}, 200, 200},
      {"a part refused once", {{1, "", true}, {1, ""}, {2, ""}, {3, ""}}, 200, 200},
      {"a part replaced after all came", {{1, ""}, {2, ""}, {3, ""}, {2, "zzzz"}}, 200, 400},
      {"a missing part", {{1, ""}, {3, ""}}, 400, 409},
  };
  // With a part size of 4 the 12 bytes make three parts.
  for (const auto& c : cases) {
    // A service of its own for each case, since held content is never uploaded again.
    ShareService service({.part_size = 4});
    auto api = [&](const std::string& path, const json& body) {
      auto reply = client.fetch(
          {.method = "POST",
           .url = service.base_url() + path,
           .headers = {{"Authorization", "Token t1"}, {"Content-Type", "application/json"}},
           .body = body.dump()},
          any_status);
      EXPECT_TRUE(reply.has_value()) << c.name << " " << path;
      return reply.value_or(http::Response{});
    };
    const json session =
        json::parse(api("/api/v1/storage/request-upload/", {{"sha256", sha},
                                                            {"file_size", package.size()},
                                                            {"content_type", "skin"},
                                                            {"multipart", true}})
                        .body);
    const std::string id = session.at("session_id");
    // The upload has to be initiated before its parts are sent; without it the rest of the case
    // would mean nothing, so a failure ends the test here.
    ASSERT_EQ(api("/api/v1/storage/multipart/initiate/", {{"session_id", id}}).head.status, 200);
    for (const auto& put : c.puts) {
      // Queued right before the PUT it is meant for and used up by it, so the same part sent again
      // reaches the route's own behaviour.
      if (put.refused) service.steer(routes::STORAGE_PUT, {.status = 403, .body = "", .times = 1});
      const std::string bytes = put.bytes.empty() ? part(put.n) : put.bytes;
      // The part's address is built from the session id and part number, without asking the
      // sign-part route. The number in the key, not the time of arrival, gives the part its place
      // in the whole.
      auto sent = client.fetch(
          {.method = "PUT",
           .url = ShareService::storage_url("part-" + id + "-" + std::to_string(put.n)),
           .headers = {{"Content-Length", std::to_string(bytes.size())}},
           .body = bytes},
          any_status);
      ASSERT_TRUE(sent.has_value()) << c.name;
      ASSERT_EQ(sent->head.status, put.refused ? 403 : 200) << c.name << ": " << sent->body;
      if (!put.refused) {
        // The ETag is the MD5 of this part alone, in the double quotes that HTTP requires around
        // entity tags.
        EXPECT_EQ(sent->head.headers.get("ETag"), "\"" + digest::md5_hex(bytes) + "\"") << c.name;
      }
    }
    EXPECT_EQ(api("/api/v1/storage/multipart/complete/", {{"session_id", id}}).head.status,
              c.completed)
        << c.name;
    // Called even when completion was refused, since the 409 for an incomplete upload is part of
    // what is checked.
    EXPECT_EQ(api("/api/v1/storage/finalize-upload/", {{"session_id", id}}).head.status,
              c.finalized)
        << c.name;
    if (c.finalized == 200) {
      // The joined parts end up under the same kind of key as a single upload, so later steps need
      // not know how the bytes came.
      EXPECT_EQ(service.object("upload-" + id), package) << c.name;
      EXPECT_EQ(service.content(sha)->bytes, package) << c.name;
    }
  }
}

// Four requests run through a queue of two steers: the first answers requests 1 and 2, the second
// answers request 3, and request 4 finds the queue empty. The second steer sets no status, so the
// route's own 200 stays with the replaced body.
TEST_F(FakeShareServiceTest, SteeringAppliesTheGivenNumberOfTimesThenTheRouteAgain) {
  service.steer(routes::CATALOG_ITEMS, {.status = 503, .times = 2});
  service.steer(routes::CATALOG_ITEMS, {.body = "[1,2]", .times = 1});
  std::vector<int> statuses;
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    auto reply = call("GET", "/api/v1/catalog/items/");
    statuses.push_back(reply.head.status);
    bodies.push_back(reply.body);
  }
  EXPECT_EQ(statuses, (std::vector<int>{503, 503, 200, 200}));
  EXPECT_EQ(bodies[2], "[1,2]");
  EXPECT_TRUE(bodies[3].starts_with("{\"count\""));
  // Steered requests are logged as well, so all four count.
  EXPECT_EQ(service.log_for(routes::CATALOG_ITEMS).size(), 4u);
}

TEST_F(FakeShareServiceTest, AccountRoutesWantAnAcceptedToken) {
  // Adding one token ends the rule that any non-empty token will do. From here the fixture's
  // default token would be refused too, so each call names its own header.
  service.accept_token("good");
  EXPECT_EQ(call("GET", "/api/v1/storage/collections/mine/", "", {{"Authorization", "Token bad"}})
                .head.status,
            401);
  EXPECT_EQ(call("GET", "/api/v1/storage/collections/mine/", "", {}).head.status, 401);
  EXPECT_EQ(call("GET", "/api/v1/storage/collections/mine/", "", {{"Authorization", "Token good"}})
                .head.status,
            200);
}

// Covers both outcomes of a verified code: the first number belongs to a known account and gets a
// token at once, the second is new and gets a registration token that must be exchanged by linking
// an account.
TEST_F(FakeShareServiceTest, SignInIssuesTokensTheProfileAccepts) {
  json verified = call_json("POST", "/api/v1/auth/verify-otp/",
                            R"({"phone_number":"+10000000001","code":"123456","device_uuid":"d"})");
  ASSERT_EQ(verified["status"], "authenticated");
  const std::string token = verified["token"];
  auto profile = call("GET", "/api/v1/auth/profile/", "", {{"Authorization", "Token " + token}});
  EXPECT_EQ(json::parse(profile.body)["username"], "fake-player");
  call("POST", "/api/v1/auth/logout/", "{}", {{"Authorization", "Token " + token}});
  // The same request succeeded before the logout, so the 401 shows that logging out ended this
  // token.
  EXPECT_EQ(
      call("GET", "/api/v1/auth/profile/", "", {{"Authorization", "Token " + token}}).head.status,
      401);

  json fresh = call_json("POST", "/api/v1/auth/verify-otp/",
                         R"({"phone_number":"+19999999999","code":"123456","device_uuid":"d"})");
  ASSERT_TRUE(fresh.contains("registration_token"));
  json linked = call_json("POST", "/api/v1/auth/link-account/",
                          json{{"registration_token", fresh["registration_token"]},
                               {"osu_username", "newbie"},
                               {"osu_password", "pw"},
                               {"device_uuid", "d"}}
                              .dump());
  EXPECT_EQ(linked["user"]["username"], "newbie");
}

TEST_F(FakeShareServiceTest, SharesMadeForAUserFollowEverySessionOfThatUser) {
  // The shares are made for user "1" before anyone signs in, so they hang on the user and not on a
  // token.
  auto made = call_json("POST", "/_fake/shares", R"({"user":"1","count":3})");
  ASSERT_EQ(made["codes"].size(), 3u);
  json verified = call_json("POST", "/api/v1/auth/verify-otp/",
                            R"({"phone_number":"+10000000001","code":"123456","device_uuid":"d"})");
  json renewed =
      call_json("POST", "/api/v1/auth/refresh/",
                json{{"refresh_token", verified["refresh_token"]}, {"device_uuid", "d"}}.dump());
  // Both tokens are tried after the refresh: the renewed one must see the shares, and the earlier
  // one must still work.
  const std::vector<std::string> sessions = {verified["token"], renewed["token"]};
  for (const std::string& token : sessions) {
    auto mine = json::parse(call("GET", "/api/v1/storage/collections/mine/?limit=2&offset=0", "",
                                 {{"Authorization", "Token " + token}})
                                .body);
    // The count is the total of 3, while limit=2 cuts the page to two results.
    EXPECT_EQ(mine["count"], 3);
    ASSERT_EQ(mine["results"].size(), 2u);
    EXPECT_EQ(mine["results"][0]["title"], "Share 1");
  }
  // Another caller sees none of them and cannot revoke them.
  EXPECT_EQ(call_json("GET", "/api/v1/storage/collections/mine/")["count"], 0);
  const std::string code = made["codes"][0];
  // The default token belongs to someone else. The reply is 404 and not 403, so another caller is
  // not told that the code exists.
  EXPECT_EQ(call("POST", "/api/v1/storage/collections/revoke/" + code + "/").head.status, 404);
}

TEST_F(FakeShareServiceTest, AnswersThePagesPreflightForItsOriginOnly) {
  // Sends what a browser sends before a cross-origin POST: an OPTIONS request with the origin and
  // the intended method, and no token.
  auto preflight = [&](std::string origin) {
    return client
        .fetch({.method = "OPTIONS",
                .url = service.base_url() + "/api/v1/auth/request-otp/",
                .headers = {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}}},
               any_status)
        .value();
  };
  auto page = preflight("quarn://localhost");
  EXPECT_EQ(page.head.status, 204);
  EXPECT_EQ(page.head.headers.get("Access-Control-Allow-Origin"), "quarn://localhost");
  // A browser blocks the page's request when this header is absent, so leaving it out is how
  // another origin is turned away.
  EXPECT_FALSE(
      preflight("https://elsewhere.example").head.headers.get("Access-Control-Allow-Origin"));
}

TEST(FakeShareServiceProgram, ServesSeedItemsOnItsOwn) {
  test::TempDir seed;
  test::write_file(seed / "Song.osz", "seed archive");
  const std::string command = std::string(QUARN_FAKE_SHARE_SERVICE_PATH) + " --seed " +
                              seed.path().string() + " --work-dir " + (seed / "work").string();
  // The shell puts the program in the background and prints its pid, which popen itself does not
  // give. Both write to the same pipe.
  FILE* pipe = popen((command + " & echo $!").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  // Two lines in either order: the program's pid from the shell, and its ready line.
  int pid = 0;
  json ready;
  // Reading blocks until each line arrives, so the loop also waits for the program to be ready.
  // Only the ready line is JSON, so its opening brace tells the two apart.
  for (int i = 0; i < 2; ++i) {
    char line[1024] = {};
    ASSERT_TRUE(fgets(line, sizeof line, pipe));
    if (line[0] == '{')
      ready = json::parse(line);
    else
      pid = std::atoi(line);
  }
  // Must hold before kill below: a pid of 0 would signal the test's own process group.
  ASSERT_GT(pid, 0);
  auto client = *http::Client::create({});
  auto items =
      client.fetch({.url = ready["base_url"].get<std::string>() + "/api/v1/catalog/items/"},
                   http::success_status);
  // The program is stopped before the reply is checked, because a failed ASSERT returns at once
  // and would leave it running.
  kill(pid, SIGTERM);
  pclose(pipe);
  ASSERT_TRUE(items.has_value());
  json page = json::parse(items->body);
  ASSERT_EQ(page["count"], 1);
  // The title comes from the file name without its extension, and the digest from the file's raw
  // bytes. The seed is plain text and not a real archive, yet it is listed.
  EXPECT_EQ(page["results"][0]["title"], "Song");
  EXPECT_EQ(page["results"][0]["sha256"], digest::sha256_hex("seed archive"));
  EXPECT_TRUE(std::filesystem::exists(ready["ca_file"].get<std::string>()));
}

}  // namespace
}  // namespace quarn::fake
