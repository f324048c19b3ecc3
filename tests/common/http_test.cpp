// The HTTP client against the fake share service over real loopback sockets.
#include "quarn/common/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quarn/common/digest.hpp"
#include "share_service.hpp"

namespace quarn::http {
namespace {

using fake::routes::CATALOG_ITEMS;
using fake::routes::CREATE_SHARE;
using fake::routes::STORAGE_GET;
using fake::routes::STORAGE_PUT;
using std::chrono::milliseconds;

// Gives each test its own service, so the request log starts empty and no steering carries over
// from another test.
class HttpClientTest : public ::testing::Test {
 protected:
  fake::ShareService service;

  // Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function
  // that returns a Client.
  Client client(Limits limits = {}) {
    auto made = Client::create(limits);
    EXPECT_TRUE(made.has_value());
    return *made;
  }
  std::string url(std::string_view path) const { return service.base_url() + std::string(path); }
};

TEST_F(HttpClientTest, SendsOnlyTheCallersHeadersAndReadsTheReply) {
  Request get{.url = url("/api/v1/catalog/items/?page=1")};
  auto reply = client().fetch(get, success_status);
  ASSERT_TRUE(reply.has_value()) << reply.error().detail;
  EXPECT_EQ(reply->head.status, 200);
  EXPECT_TRUE(reply->body_read);
  EXPECT_TRUE(reply->body.starts_with("{\"count\":0"));
  // Compares the length announced in the head with the bytes that really arrived.
  EXPECT_EQ(reply->head.content_length, reply->body.size());

  Request post{.method = "POST",
               .url = url("/api/v1/storage/collections/create/"),
               .headers = {{"Authorization", "Token abc"}},
               .body = "{}"};
  ASSERT_TRUE(client().fetch(post, fake::any_status).has_value());

  auto log = service.log();
  // Stops here on a wrong count, since the checks below index both log entries.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].route, CATALOG_ITEMS);
  EXPECT_EQ(log[0].query, "page=1");
  for (const auto& request : log) {
    // HTTP libraries tend to add these by themselves; the service's log shows what really went
    // over the wire.
    for (const char* name : {"Accept", "Expect", "Accept-Encoding", "User-Agent"}) {
      EXPECT_FALSE(request.has_header(name)) << request.method << " carried " << name;
    }
  }
  EXPECT_FALSE(log[0].has_header("Content-Type"));
  EXPECT_FALSE(log[1].has_header("Content-Type")) << "no form type is invented for a POST";
  EXPECT_EQ(log[1].header("Authorization"), "Token abc");
  EXPECT_EQ(log[1].body, "{}");
}

TEST_F(HttpClientTest, RedirectIsAStatusNotAFollow) {
  // The target is on the same service, so a client that followed it would leave a second entry in
  // the log.
  service.steer(CATALOG_ITEMS, {.status = 302, .location = url("/api/v1/catalog/collections/")});
  auto reply = client().fetch({.url = url("/api/v1/catalog/items/")}, success_status);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->head.status, 302);
  // A 302 does not pass success_status, so the head is returned as a normal reply while the body
  // stays unread.
  EXPECT_FALSE(reply->body_read);
  EXPECT_TRUE(reply->body.empty());
  EXPECT_EQ(service.log().size(), 1u);
}

TEST_F(HttpClientTest, HeaderValuesThatCannotBeSentSendNothing) {
  // The explicit length of 3 keeps the NUL inside the string; built from the bare literal it would
  // end after "a". A line break in a value could otherwise start a header of its own.
  for (const std::string& bad :
       std::vector<std::string>{"a\nb", "a\rb", std::string("a\0b", 3), "a\x01", "a\x7f"}) {
    Request request{.url = url("/api/v1/catalog/items/"), .headers = {{"Authorization", bad}}};
    auto reply = client().fetch(request, fake::any_status);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, Fault::send);
  }
  // A space is not allowed in a header name, so names are checked as well as values.
  EXPECT_FALSE(
      client().fetch({.url = url("/x"), .headers = {{"Bad Name", "v"}}}, fake::any_status));
  // Has to come before the request with the tab, which is the first one here expected to go out.
  EXPECT_TRUE(service.log().empty());
  // A tab inside a value is legal on the wire.
  EXPECT_TRUE(client()
                  .fetch({.url = url("/x"), .headers = {{"X-Test", "a\tb"}}}, fake::any_status)
                  .has_value());
}

TEST_F(HttpClientTest, ReplyCapIsCheckedDeclaredAndCounted) {
  // The cap is inclusive, so 4096 bytes pass and 4097 fail.
  const std::size_t cap = 4096;
  // Each size is tried with a declared length, which can be judged from the head, and chunked,
  // where the excess shows only by counting the bytes as they arrive.
  struct Case {
    const char* name;
    fake::Steer steer;
    bool passes;
  } cases[] = {
      {"exactly the cap, declared", {.pad_to = cap}, true},
      {"exactly the cap, chunked", {.no_length = true, .pad_to = cap}, true},
      {"one byte over, declared", {.pad_to = cap + 1}, false},
      {"one byte over, chunked", {.no_length = true, .pad_to = cap + 1}, false},
      // The declared length alone refuses, before a byte of the body is read.
      {"declared far over", {.declared_length = 10'000'000}, false},
  };
  for (const auto& c : cases) {
    service.steer(CATALOG_ITEMS, c.steer);
    Client capped = client({.reply_cap = cap});
    auto reply = capped.fetch({.url = url("/api/v1/catalog/items/")}, success_status);
    if (c.passes) {
      ASSERT_TRUE(reply.has_value()) << c.name;
      EXPECT_EQ(reply->body.size(), cap) << c.name;
    } else {
      ASSERT_FALSE(reply.has_value()) << c.name;
      EXPECT_EQ(reply.error().kind, Fault::too_large) << c.name;
    }
    // Drops this case's steering so that no setting of it can reach the next one.
    service.clear_steering();
  }
  // The cap only applies to bodies the caller reads.
  service.steer(CATALOG_ITEMS, {.status = 500, .pad_to = cap + 1});
  // The body is one byte over the cap, but success_status turns a 500 away before its body is
  // read, so the caller gets the status and not too_large.
  auto refused =
      client({.reply_cap = cap}).fetch({.url = url("/api/v1/catalog/items/")}, success_status);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->head.status, 500);
}

TEST_F(HttpClientTest, BrokenBodiesAreReadFailures) {
  // Both replies deliver a head and then fewer bytes than promised. The declared 100,000 must stay
  // below the default reply cap, or the fault would be too_large and not read.
  for (fake::Steer steer : {fake::Steer{.fault = fake::BodyFault::truncated},
                            fake::Steer{.declared_length = 100'000}}) {
    service.steer(CATALOG_ITEMS, steer);
    auto reply = client().fetch({.url = url("/api/v1/catalog/items/")}, success_status);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, Fault::read);
    service.clear_steering();
  }
}

TEST_F(HttpClientTest, TimeOutsSeparateSendFromRead) {
  // No head arrives within the 300 ms total, and a time-out before the head counts as a send
  // fault.
  service.steer(CATALOG_ITEMS, {.stall = true});
  auto no_head = client({.total = milliseconds(300)})
                     .fetch({.url = url("/api/v1/catalog/items/")}, success_status);
  ASSERT_FALSE(no_head.has_value());
  EXPECT_EQ(no_head.error().kind, Fault::send);

  service.clear_steering();
  // Now the head arrives and the body hangs, which moves the same kind of delay over to a read
  // fault.
  service.steer(CATALOG_ITEMS, {.stall_body = true});
  auto start = std::chrono::steady_clock::now();
  // The two limits lie far apart on purpose. Ending in under 10 seconds shows that the idle limit
  // of 300 ms cut the request off, because the total would have let it run for 20.
  auto idle = client({.total = milliseconds(20'000), .idle = milliseconds(300)})
                  .fetch({.url = url("/api/v1/catalog/items/")}, success_status);
  ASSERT_FALSE(idle.has_value());
  EXPECT_EQ(idle.error().kind, Fault::read);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(HttpClientTest, StopTokenEndsAStalledRequestWithinASecond) {
  service.steer(CATALOG_ITEMS, {.stall = true});
  // Declared before the thread that uses it: the jthread joins in its destructor, which runs
  // first, so the stop source outlives it.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(milliseconds(200));
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  // The 60 second total is far beyond the bound checked below, so only the stop token can explain
  // an early end.
  auto reply = client({.total = milliseconds(60'000)})
                   .fetch({.url = url("/api/v1/catalog/items/")}, success_status, stop.get_token());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, Fault::stopped);
  // 200 ms pass before the stop is requested, which leaves one second for the client to notice it.
  EXPECT_LT(took, milliseconds(1200));
}

TEST_F(HttpClientTest, StreamsARequestBodyWithAndWithoutItsLength) {
  const std::string payload(100'000, 'q');
  for (bool sized : {true, false}) {
    // Starts at 0 in each round, as the source captures it by reference and would otherwise have
    // nothing left to send the second time.
    std::size_t offset = 0;
    Request request{.method = "POST",
                    .url = url("/api/v1/auth/request-otp/"),
                    .headers = {{"Content-Type", "application/json"}},
                    .source = [&](char* buffer, std::size_t size) -> Result<std::size_t> {
                      // Hands out at most what the buffer holds. Once offset reaches the payload's
                      // size this gives 0, which ends the body.
                      std::size_t n = std::min(size, payload.size() - offset);
                      std::copy_n(payload.data() + offset, n, buffer);
                      offset += n;
                      return n;
                    }};
    // Without a size the client cannot announce a length, so Content-Length must be missing from
    // the logged request while the body stays the same.
    if (sized) request.source_size = payload.size();
    auto reply = client().fetch(request, fake::any_status);
    ASSERT_TRUE(reply.has_value()) << reply.error().detail;
    auto logged = service.log().back();
    EXPECT_EQ(logged.body, payload);
    EXPECT_EQ(logged.has_header("Content-Length"), sized);
  }
  // A failing source ends the transfer with its own message.
  Request failing{.method = "PUT",
                  .url = url("/api/v1/auth/request-otp/"),
                  .source = [](char*, std::size_t) -> Result<std::size_t> {
                    return fail("package stream broke");
                  },
                  .source_size = 10};
  auto reply = client().fetch(failing, fake::any_status);
  ASSERT_FALSE(reply.has_value());
  // The source's failure has a kind of its own, so a caller can tell it from a network fault.
  EXPECT_EQ(reply.error().kind, Fault::handler);
  EXPECT_EQ(reply.error().detail, "package stream broke");
}

TEST_F(HttpClientTest, ReachesObjectStorageOverHttps) {
  const std::string bytes = "object storage bytes";
  const std::string sha = digest::sha256_hex(bytes);
  // The checksum header carries the base64 of the raw digest bytes, so the hex text is decoded
  // first; encoding the hex itself would give a different value.
  const std::string b64 = digest::base64(*digest::hex_decode(sha));
  const std::string address = fake::ShareService::storage_url("direct-object");
  ASSERT_TRUE(address.starts_with("https://"));
  Request put{.method = "PUT",
              .url = address,
              .headers = {{"Content-Type", "application/octet-stream"},
                          {"Content-Length", std::to_string(bytes.size())},
                          {"x-amz-checksum-sha256", b64}},
              .body = bytes};
  auto stored = client().fetch(put, fake::any_status);
  ASSERT_TRUE(stored.has_value()) << stored.error().detail;
  EXPECT_EQ(stored->head.status, 200) << stored->body;
  // Looks into the service's own store, so the upload is proved before the download below relies
  // on it.
  EXPECT_EQ(service.object("direct-object"), bytes);

  auto got = client().fetch({.url = address}, success_status);
  ASSERT_TRUE(got.has_value()) << got.error().detail;
  EXPECT_EQ(got->body, bytes);
  EXPECT_EQ(service.log_for(STORAGE_PUT).size(), 1u);
  EXPECT_EQ(service.log_for(STORAGE_GET).size(), 1u);

  // Without the test CA the certificate is judged by the system store and refused.
  testing::reset();
  // The host is mapped again after the reset so that the request still reaches the local service,
  // and the refusal is about its certificate and not about an unknown host.
  testing::map_host(fake::ShareService::storage_host(), 443, "127.0.0.1", service.storage_port());
  auto untrusted = client().fetch({.url = address}, success_status);
  ASSERT_FALSE(untrusted.has_value());
  // The TLS handshake fails before any reply, so this is a send fault.
  EXPECT_EQ(untrusted.error().kind, Fault::send);
}

}  // namespace
}  // namespace quarn::http
