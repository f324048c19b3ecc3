#include "quarn/audio/audio_stream.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "audio_client.hpp"
#include "quarn/common/test_switches.hpp"
#include "test_support.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test::Client;
using test::get_request;
using test::parse_address;
using test::roundtrip;
using test::status_of;
using test::StreamAddress;

// Whether `condition` holds within a bound far beyond what a loaded machine needs.
bool within_bound(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

StreamAddress register_file(const fs::path& path, std::optional<std::string> hint = "mp3",
                            std::optional<std::int64_t> installation = std::nullopt) {
  auto url = audio_stream::register_audio_stream(path, hint, installation);
  EXPECT_TRUE(url) << url.error();
  return url ? parse_address(*url) : StreamAddress{};
}

// A file of the given size without writing its bytes.
void sparse_file(const fs::path& path, std::uint64_t size) {
  test::write_file(path, "");
  fs::resize_file(path, size);
}

std::string full_head(std::uint64_t size, const std::string& type = "audio/mpeg") {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(size) +
         "\r\nAccept-Ranges: bytes\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
}

std::string range_head(std::uint64_t start, std::uint64_t end, std::uint64_t size) {
  return "HTTP/1.1 206 Partial Content\r\nContent-Type: audio/mpeg\r\nContent-Length: " +
         std::to_string(end - start + 1) + "\r\nContent-Range: bytes " + std::to_string(start) +
         "-" + std::to_string(end) + "/" + std::to_string(size) +
         "\r\nAccept-Ranges: bytes\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
}

const std::string FORBIDDEN = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
const std::string NOT_FOUND = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";
const std::string BAD_REQUEST = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
const std::string NOT_ALLOWED = "HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\n\r\n";
const std::string OPTIONS_REPLY =
    "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\r\nAccess-Control-Allow-Headers: Range\r\n"
    "Access-Control-Max-Age: 86400\r\nConnection: close\r\n\r\n";

// The server is the process's own once it runs, so the start that fails is watched in a fresh
// copy of the test program: the first start fails, the next registration starts it, the one
// listener hears of it, and a preview of the stream then plays.
TEST(AudioServerStart, AFailedStartIsTriedAgainAtTheNextRegistration) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test::TempDir dir;
        const std::string content = pattern(1000);
        test::write_file(dir / "song.mp3", content);
        std::atomic<int> heard{0};
        audio_stream::when_started([&](std::uint16_t port) { heard = port; });
        test_build::test_switches().audio_start_failures = 1;
        const auto refused = audio_stream::register_audio_stream(dir / "song.mp3", "mp3", {});
        const auto url = audio_stream::register_audio_stream(dir / "song.mp3", "mp3", {});
        const auto address = url ? parse_address(*url) : StreamAddress{};
        const std::string played = url ? roundtrip(address.port, get_request(address)) : "";
        const std::string expected = full_head(1000) + content;
        std::cerr << "refused " << !refused << ", registered " << url.has_value() << ", heard "
                  << (heard == address.port) << ", played " << (played == expected);
        std::exit(!refused && url && heard == address.port && played == expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

class AudioServer : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(dir / "song.mp3", content);
    a = register_file(dir / "song.mp3");
    ASSERT_NE(a.port, 0);
    host = "127.0.0.1:" + std::to_string(a.port);
    // The server is the process's own: a test run before this one in the same process may have
    // left connections the server is still ending, which would take slots counted here.
    ASSERT_TRUE(within_bound([] {
      return audio_stream::testing::settled_connections() == std::optional<std::size_t>(0);
    }));
  }
  std::string target(const std::string& query) const { return "/audio/" + a.id + query; }
  // Every slot taken by a client with a valid token on a 64 MiB stream.
  std::vector<std::unique_ptr<Client>> fill_slots_with_long_transfers() {
    sparse_file(dir / "long.mp3", audio_stream::MAX_STREAM_BYTES);
    const auto long_stream = register_file(dir / "long.mp3");
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < audio_stream::MAX_CONNECTIONS; ++i) {
      clients.push_back(std::make_unique<Client>(a.port));
      EXPECT_TRUE(clients.back()->send(get_request(long_stream)));
    }
    return clients;
  }
  std::string with_host_request(const std::string& request_target) const {
    return "GET " + request_target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  }

  test::TempDir dir;
  const std::string content = pattern(1000);
  StreamAddress a;
  std::string host;
};

TEST_F(AudioServer, AnswersEachRequestWithTheExactReplyBytes) {
  const std::string token = "?token=" + a.token;
  const std::string port = std::to_string(a.port);
  const std::string whole = full_head(1000) + content;
  const auto with_host = [&](const std::string& t) { return with_host_request(t); };
  struct Case {
    std::string request;  // sent as is
    std::string reply;    // expected whole
  } cases[] = {
      // Ranges on a 1,000-byte file.
      {get_request(a), whole},
      {get_request(a, "Range: bytes=0-\r\n"), range_head(0, 999, 1000) + content},
      {get_request(a, "Range: bytes=500-9999\r\n"),
       range_head(500, 999, 1000) + content.substr(500)},
      {get_request(a, "Range: bytes=-100\r\n"), range_head(900, 999, 1000) + content.substr(900)},
      {get_request(a, "Range: bytes=-5000\r\n"), range_head(0, 999, 1000) + content},
      {get_request(a, "Range: bytes=999-999\r\n"),
       range_head(999, 999, 1000) + content.substr(999)},
      {get_request(a, "Range: bytes= +3 - +4 \r\n"), range_head(3, 4, 1000) + content.substr(3, 2)},
      {get_request(a, "Range: bytes=1-2-3\r\n"), range_head(1, 2, 1000) + content.substr(1, 2)},
      {get_request(a, "Range: bytes=1000-\r\n"),
       "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\nConnection: "
       "close\r\n\r\n"},
      {get_request(a, "Range: bytes=5-2\r\n"),
       "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\nConnection: "
       "close\r\n\r\n"},
      // A suffix of no bytes names nothing.
      {get_request(a, "Range: bytes=-0\r\n"),
       "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\nConnection: "
       "close\r\n\r\n"},
      {get_request(a, "Range: bytes=abc\r\n"), whole},
      {get_request(a, "Range: bytes=0-1,5-9\r\n"), whole},
      {get_request(a, "Range: bytes=-\r\n"), whole},
      {get_request(a, "Range: Bytes=0-1\r\n"), whole},
      {get_request(a, "Range: bytes=0-18446744073709551616\r\n"), whole},
      {get_request(a, "Range: bytes=0-1\r\nRange: bytes=2-3\r\n"),
       range_head(2, 3, 1000) + content.substr(2, 2)},
      // Methods.
      {get_request(a, "", "HEAD"), full_head(1000)},
      {get_request(a, "Range: bytes=10-19\r\n", "HEAD"), range_head(10, 19, 1000)},
      {"OPTIONS " + target(token) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", OPTIONS_REPLY},
      {"OPTIONS * HTTP/1.1\r\n", OPTIONS_REPLY},
      {get_request(a, "", "get"), NOT_ALLOWED},
      {get_request(a, "", "POST"), NOT_ALLOWED},
      {"   \r\n", NOT_ALLOWED},
      {"\r\n", NOT_ALLOWED},
      // Host values.
      {"GET " + target(token) + " HTTP/1.1\r\nHost: LOCALHOST:" + port + "\r\n\r\n", whole},
      {"GET " + target(token) + " HTTP/1.1\r\nhost:   localhost  \r\n\r\n", whole},
      {"GET " + target(token) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", whole},
      {"GET " + target(token) + " HTTP/1.1\r\n\r\n", BAD_REQUEST},
      {"GET " + target(token) + " HTTP/1.1\r\nX-Other: 1\r\n\r\n", BAD_REQUEST},
      {"HEAD " + target(token) + " HTTP/1.1\r\n\r\n", BAD_REQUEST},
      {"GET " + target(token) + " HTTP/1.1\r\nHost: [::1]:" + port + "\r\n\r\n", FORBIDDEN},
      {"GET " + target(token) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(a.port + 1) +
           "\r\n\r\n",
       FORBIDDEN},
      {"GET " + target(token) + " HTTP/1.1\r\nHost:\r\n\r\n", FORBIDDEN},
      {"GET " + target(token) + " HTTP/1.1\r\nHost: evil.example\r\n\r\n", FORBIDDEN},
      {"GET " + target(token) + " HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n",
       FORBIDDEN},
      {"GET " + target(token) + " HTTP/1.1\r\nHost: " + host +
           "\r\nno colon here\r\nX-Other: 1\r\n\r\n",
       whole},
      // Paths.
      {with_host("/audio/" + a.id + "/x" + token), NOT_FOUND},
      {with_host("/audio/.." + a.id + token), NOT_FOUND},
      {with_host("/audio/" + a.id + "%2F" + token), NOT_FOUND},
      {with_host("/audio/" + a.id + "\\" + token), NOT_FOUND},
      {with_host("/other/" + a.id + token), NOT_FOUND},
      {with_host("/audio/stream_1_00000000000000000000000000000000" + token), NOT_FOUND},
      {with_host("/audio/"), NOT_FOUND},
      {"GET\r\nHost: " + host + "\r\n\r\n", NOT_FOUND},
      // Tokens.
      {with_host(target("?token=" + std::string(32, '0'))), FORBIDDEN},
      {with_host(target("")), FORBIDDEN},
      {with_host(target("?token=")), FORBIDDEN},
      {with_host(target("?token")), FORBIDDEN},
      {with_host(target(token + "0")), FORBIDDEN},
      {with_host(target("?token=" + a.token.substr(1))), FORBIDDEN},
      {with_host(target("?tokenx=" + a.token)), FORBIDDEN},
      {with_host(target("?a=1&token=" + a.token)), whole},
      {with_host(target(token + "&token=bad")), whole},
      {with_host(target("?token=bad&token=" + a.token)), FORBIDDEN},
  };
  for (const auto& c : cases) {
    const std::string reply = roundtrip(a.port, c.request);
    EXPECT_EQ(reply.substr(0, 300), c.reply.substr(0, 300)) << c.request;
    EXPECT_EQ(reply.size(), c.reply.size()) << c.request;
    EXPECT_TRUE(reply == c.reply) << c.request;
  }
}

TEST_F(AudioServer, ServesFilesOfOneByteUpTo64MiBAndNothingElse) {
  sparse_file(dir / "empty.mp3", 0);
  sparse_file(dir / "max.mp3", audio_stream::MAX_STREAM_BYTES);
  sparse_file(dir / "over.mp3", audio_stream::MAX_STREAM_BYTES + 1);
  fs::create_directory(dir / "folder.mp3");
  const auto empty = register_file(dir / "empty.mp3");
  const auto max = register_file(dir / "max.mp3");
  const auto over = register_file(dir / "over.mp3");
  const auto folder = register_file(dir / "folder.mp3");
  const auto missing = register_file(dir / "missing.mp3");
  EXPECT_EQ(roundtrip(a.port, get_request(empty)), NOT_FOUND);
  EXPECT_EQ(roundtrip(a.port, get_request(over)), NOT_FOUND);
  EXPECT_EQ(roundtrip(a.port, get_request(folder)), NOT_FOUND);
  EXPECT_EQ(roundtrip(a.port, get_request(missing)), NOT_FOUND);
  const std::string served = roundtrip(a.port, get_request(max));
  const std::string head = full_head(audio_stream::MAX_STREAM_BYTES);
  EXPECT_EQ(served.substr(0, head.size()), head);
  EXPECT_EQ(served.size(), head.size() + audio_stream::MAX_STREAM_BYTES);

  // A registered file deleted later is no longer served.
  fs::remove(dir / "song.mp3");
  EXPECT_EQ(roundtrip(a.port, get_request(a)), NOT_FOUND);
}

TEST_F(AudioServer, EveryRegistrationIsANewStreamAndContentTypesFollowTheExtension) {
  const auto again = register_file(dir / "song.mp3");
  EXPECT_NE(again.id, a.id);
  EXPECT_NE(again.token, a.token);
  EXPECT_EQ(again.port, a.port);
  EXPECT_EQ(roundtrip(a.port, get_request(a)), full_head(1000) + content);
  EXPECT_EQ(roundtrip(a.port, get_request(again)), full_head(1000) + content);
  // One stream's token opens no other stream.
  StreamAddress crossed = again;
  crossed.token = a.token;
  EXPECT_EQ(roundtrip(a.port, get_request(crossed)), FORBIDDEN);

  test::write_file(dir / "clip.wav", "w");
  test::write_file(dir / "noext", "n");
  struct Case {
    fs::path path;
    std::optional<std::string> hint;
    std::string type;
  } cases[] = {
      {dir / "clip.wav", "OGG", "audio/ogg"},
      {dir / "clip.wav", "mp3", "audio/mpeg"},
      {dir / "clip.wav", std::nullopt, "audio/wav"},
      {dir / "clip.wav", "", "application/octet-stream"},
      {dir / "clip.wav", "flac", "application/octet-stream"},
      {dir / "noext", std::nullopt, "audio/mpeg"},
  };
  for (const auto& c : cases) {
    const auto s = register_file(c.path, c.hint);
    const std::string reply = roundtrip(a.port, get_request(s, "", "HEAD"));
    EXPECT_EQ(reply, full_head(1, c.type)) << c.path << " " << c.hint.value_or("(none)");
  }
}

TEST_F(AudioServer, DeregistrationRemovesOnlyTheNamedStreams) {
  const auto seven = register_file(dir / "song.mp3", "mp3", 7);
  const auto eight = register_file(dir / "song.mp3", "mp3", 8);
  test::write_file(dir / "other.mp3", "x");
  const auto other = register_file(dir / "other.mp3");

  audio_stream::deregister_installation_streams(7);
  EXPECT_EQ(roundtrip(a.port, get_request(seven)), NOT_FOUND);
  EXPECT_EQ(status_of(roundtrip(a.port, get_request(eight))), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_of(roundtrip(a.port, get_request(a))), "HTTP/1.1 200 OK");

  // Paths compare component by component.
  audio_stream::deregister_path_stream(dir.path() / "." / "song.mp3");
  EXPECT_EQ(status_of(roundtrip(a.port, get_request(a))), "HTTP/1.1 200 OK");
  audio_stream::deregister_path_stream(fs::path(dir.path().string() + "//song.mp3"));
  EXPECT_EQ(roundtrip(a.port, get_request(a)), NOT_FOUND);
  EXPECT_EQ(roundtrip(a.port, get_request(eight)), NOT_FOUND);
  EXPECT_EQ(status_of(roundtrip(a.port, get_request(other))), "HTTP/1.1 200 OK");

  audio_stream::deregister_all_streams();
  EXPECT_EQ(roundtrip(a.port, get_request(other)), NOT_FOUND);
}

TEST_F(AudioServer, BoundsTheRequestHead) {
  const std::string line_start = "GET " + target("?token=" + a.token) + "&pad=";
  const std::string line_end = " HTTP/1.1\r\n";
  const auto line_of = [&](std::size_t total) {
    return line_start + std::string(total - line_start.size() - line_end.size(), 'p') + line_end;
  };
  const auto headers = [](std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += "X-Pad-" + std::to_string(i) + ": v\r\n";
    return out;
  };
  const std::string whole = full_head(1000) + content;
  // An over-long line or too many headers are dropped unanswered.
  const std::string host_line = "Host: " + host + "\r\n\r\n";
  EXPECT_EQ(roundtrip(a.port, line_of(audio_stream::MAX_REQUEST_LINE) + host_line), whole);
  EXPECT_EQ(roundtrip(a.port, line_of(audio_stream::MAX_REQUEST_LINE + 1) + host_line), "");
  EXPECT_EQ(roundtrip(a.port, get_request(a, headers(audio_stream::MAX_HEADER_LINES - 1))), whole);
  EXPECT_EQ(roundtrip(a.port, get_request(a, headers(audio_stream::MAX_HEADER_LINES))), "");
  const std::string big(audio_stream::MAX_HEADER_BYTES, 'h');
  EXPECT_EQ(roundtrip(a.port, get_request(a, "X-Big: " + big + "\r\n")), "");
}

TEST_F(AudioServer, OneDeadlineEndsTheWholeRequestHead) {
  using Clock = std::chrono::steady_clock;
  const auto timed = [&](auto&& talk) {
    return std::async(std::launch::async, [&, talk] {
      Client client(a.port);
      const auto start = Clock::now();
      talk(client);
      const std::string reply = client.read_all();
      return std::make_pair(reply, Clock::now() - start);
    });
  };
  // Part of the head and then nothing: answered with the headers read so far.
  auto stalled = timed([&](Client& c) {
    c.send("GET " + target("?token=" + a.token) + " HTTP/1.1\r\nHost: " + host + "\r\n");
  });
  // Half a request line: dropped.
  auto half = timed([&](Client& c) { c.send("GET /audio/"); });
  // A header sent a byte at a time never earns more time.
  auto dribble = timed([&](Client& c) {
    c.send("GET " + target("?token=" + a.token) + " HTTP/1.1\r\nHost: " + host + "\r\nX-Slow: ");
    for (int i = 0; i < 40 && !c.readable(); ++i) {
      if (!c.send("s")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const auto [stalled_reply, stalled_time] = stalled.get();
  const auto [half_reply, half_time] = half.get();
  const auto [dribble_reply, dribble_time] = dribble.get();
  EXPECT_EQ(stalled_reply, full_head(1000) + content);
  EXPECT_EQ(half_reply, "");
  EXPECT_EQ(dribble_reply, full_head(1000) + content);
  for (const auto& t : {stalled_time, half_time}) {
    EXPECT_GE(t, std::chrono::milliseconds(4500));
    EXPECT_LT(t, std::chrono::milliseconds(7000));
  }
  // The dribbling client is answered at the deadline, while it still has bytes to send.
  EXPECT_GE(dribble_time, std::chrono::milliseconds(4500));
  EXPECT_LT(dribble_time, std::chrono::milliseconds(8500));
}

TEST_F(AudioServer, IdleTokenlessConnectionsGiveWayToARealRequest) {
  using Clock = std::chrono::steady_clock;
  // One request first, so that what the server does once (its first connection thread, its
  // first read of the file) is not timed as the giving way of an idle connection. Its time is
  // the baseline of a request that displaces nothing.
  const auto first = Clock::now();
  ASSERT_EQ(roundtrip(a.port, get_request(a)), full_head(1000) + content);
  const auto baseline = Clock::now() - first;
  std::vector<std::unique_ptr<Client>> idle;
  // The server holds exactly the idle connections it has not closed: it has taken every new
  // one, and no displaced or served one is still ending.
  const auto every_slot_idle = [&] {
    return within_bound([&] {
      const auto open = static_cast<std::size_t>(
          std::count_if(idle.begin(), idle.end(), [](const auto& c) { return !c->readable(); }));
      return audio_stream::testing::settled_connections() == open;
    });
  };
  for (std::size_t i = 0; i < audio_stream::MAX_CONNECTIONS; ++i) {
    idle.push_back(std::make_unique<Client>(a.port));
    ASSERT_TRUE(idle.back()->connected());
    // Half a head, so that each holds its slot without a token.
    if (i % 2 == 0) idle.back()->send("GET /audio/");
  }
  ASSERT_TRUE(every_slot_idle());

  for (std::size_t round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    EXPECT_EQ(roundtrip(a.port, get_request(a)), full_head(1000) + content) << round;
    // Without waiting out the second the server gives a displaced connection to end.
    EXPECT_LT(Clock::now() - start, baseline + std::chrono::milliseconds(1000)) << round;
    // The oldest idle connection was the one closed, without a reply.
    EXPECT_TRUE(within_bound([&] { return idle[round]->readable(); })) << round;
    EXPECT_EQ(idle[round]->read_all(), "") << round;
    // Fill the slots again.
    idle.push_back(std::make_unique<Client>(a.port));
    ASSERT_TRUE(every_slot_idle()) << round;
  }
  // Oldest first: a refill that met the served connection still closing may have displaced
  // one more, but never a younger one before an older one.
  std::size_t closed = 0;
  while (closed < idle.size() && idle[closed]->readable()) ++closed;
  EXPECT_LE(closed, 4u);
  for (std::size_t i = closed; i < idle.size(); ++i) EXPECT_FALSE(idle[i]->readable()) << i;
}

TEST_F(AudioServer, ConnectionsWithAValidTokenAreNeverDisplaced) {
  // Each transfer stalls on a client that does not read, and keeps its slot.
  std::vector<std::unique_ptr<Client>> busy = fill_slots_with_long_transfers();
  // Every transfer has begun: its reply head has come.
  for (const auto& client : busy) ASSERT_TRUE(within_bound([&] { return client->readable(); }));
  EXPECT_EQ(roundtrip(a.port, get_request(a)), "");

  busy.front()->close();
  std::string reply;
  EXPECT_TRUE(within_bound([&] {
    reply = roundtrip(a.port, get_request(a));
    return !reply.empty();
  }));
  EXPECT_EQ(reply, full_head(1000) + content);
}

// A slot is free the moment its connection is done with it: a served connection gives it back
// with its reply, before lingering for what its client still sends, and one whose client hangs
// up lets in a request that came while every place was held.
TEST_F(AudioServer, AConnectionsSlotIsFreeOnceItsReplyEndsOrItsClientHangsUp) {
  std::vector<std::unique_ptr<Client>> served;
  for (std::size_t i = 0; i < audio_stream::MAX_CONNECTIONS; ++i) {
    served.push_back(std::make_unique<Client>(a.port));
    ASSERT_TRUE(served.back()->send(get_request(a)));
  }
  // The end of each reply comes after its slot was given back, while the server still lingers
  // on each connection, its client keeping it open.
  for (auto& client : served) ASSERT_EQ(client->read_all(), full_head(1000) + content);
  EXPECT_EQ(audio_stream::testing::settled_connections(), std::optional<std::size_t>(0));
  EXPECT_EQ(roundtrip(a.port, get_request(a)), full_head(1000) + content);
  served.clear();

  std::vector<std::unique_ptr<Client>> busy = fill_slots_with_long_transfers();
  for (const auto& client : busy) ASSERT_TRUE(within_bound([&] { return client->readable(); }));
  auto waiting = std::async(std::launch::async, [&] { return roundtrip(a.port, get_request(a)); });
  // Unread bytes make the close a reset.
  busy.front()->close();
  EXPECT_EQ(waiting.get(), full_head(1000) + content);
}

// A full set of clients holding a valid token: those that stopped reading for five seconds
// give way, oldest first, to a new request with a valid token (never to one without); those
// that keep reading keep their slots.
TEST_F(AudioServer, StalledTransfersGiveWayToANewRequestAndReadingOnesDoNot) {
  std::vector<std::unique_ptr<Client>> held = fill_slots_with_long_transfers();
  // Readers take a slice of each body every 100 ms, far above the stall line, for six seconds.
  const auto read_for = [&](std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      for (auto& c : held) c->take_ready(64 * 1024);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  read_for(std::chrono::milliseconds(6000));
  EXPECT_EQ(roundtrip(a.port, get_request(a)), "");

  // Now nobody reads: after five seconds a request without a token still displaces nothing,
  // one with a valid token is served in the place of the oldest.
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  EXPECT_EQ(roundtrip(a.port, with_host_request(target("?token=bad"))), FORBIDDEN);
  EXPECT_EQ(roundtrip(a.port, get_request(a)), full_head(1000) + content);
  EXPECT_TRUE(held.front()->ends_without_more());
}

TEST_F(AudioServer, ARefusedRequestIsClosedWithoutLingering) {
  const auto keeps_reading_after_reply = [&](const std::string& request) {
    Client client(a.port);
    client.send(request);
    client.read_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A closed peer answers the first write with a reset, which fails the next one.
    client.send("more");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return client.send("more");
  };
  EXPECT_FALSE(keeps_reading_after_reply(with_host_request(target("?token=bad"))));
  EXPECT_FALSE(
      keeps_reading_after_reply("GET " + target("?token=" + a.token) + " HTTP/1.1\r\n\r\n"));
  // A served reply still waits for the client to finish sending.
  EXPECT_TRUE(keeps_reading_after_reply(get_request(a)));
}

}  // namespace
}  // namespace quarn
