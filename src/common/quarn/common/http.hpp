// The one HTTP client, over libcurl. Every call is a new request on a fresh handle; redirects
// are never followed (a 3xx comes back as its status); request and reply bodies are streamed;
// the caller's stop token ends a transfer at once. Callers turn each failure kind into their
// own sentence, so the detail text is only for tests and debugging.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn/common/result.hpp"

namespace quarn::http {

enum class Fault {
  // Nothing came back: a header value that cannot be sent, no connection, TLS, the time-out
  // or the head limit before the reply's head is complete. Nothing at all is sent for a bad header
  // value.
  send,
  // The head came, the body did not arrive whole (broken connection, total or idle time-out).
  read,
  // The reply body is larger than the caller's cap, declared or counted.
  too_large,
  // The caller's stop token was triggered.
  stopped,
  // The request body's source or a chunk handler failed; its message is in `detail`.
  handler,
};

struct Failure {
  Fault kind{};
  std::string detail{};
};

template <typename T>
using HttpResult = std::expected<T, Failure>;

// Header fields in the order given; names are compared without regard to ASCII case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> fields);
  void add(std::string name, std::string value);
  // Replaces every field of that name.
  void set(std::string name, std::string value);
  std::optional<std::string> get(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A request body produced piece by piece: fills up to `size` bytes, 0 at the end.
using BodySource = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  // Sent as the body when there is no source (an empty body is sent as none for GET).
  std::string body{};
  BodySource source{};
  // The Content-Length of a streamed body; without it the body is sent chunked.
  std::optional<std::uint64_t> source_size{};
};

// The cap of a JSON reply whose caller has no tighter bound of its own: no service answer this
// program reads as JSON comes near it, and nothing larger is ever held in memory.
inline constexpr std::uint64_t JSON_REPLY_CAP = 1'048'576;

struct Limits {
  // From the start of the connection until the reply has been read, request body included;
  // zero for none (a large download on a slow link must not fail for its length alone).
  std::chrono::milliseconds total{15000};
  // Until the connection (TLS included) is up; none leaves the transfer library's own.
  std::optional<std::chrono::milliseconds> connect{};
  // No byte moving in either direction for this long ends the transfer.
  std::optional<std::chrono::milliseconds> idle{};
  // From the start of the request until the reply's head is complete, however steadily its
  // bytes come; the transfer then fails as one that got no reply.
  std::optional<std::chrono::milliseconds> head{};
  // The largest reply body read; checked against a declared Content-Length first and against
  // the running total before every chunk. A body of exactly the cap passes.
  std::optional<std::uint64_t> reply_cap{};
};

struct Head {
  int status = 0;
  Headers headers{};
  std::optional<std::uint64_t> content_length{};
  // Bytes of every head line received, interim heads included.
  std::uint64_t bytes = 0;
};

struct Response {
  Head head{};
  std::string body{};
  // False when the caller chose not to read the body of this status.
  bool body_read = false;
};

// Called once the reply's head is in; false ends the transfer without reading the body.
using HeadHandler = std::function<bool(const Head&)>;
// Called for every piece of the reply body; a failure ends the transfer with Fault::handler.
using ChunkHandler = std::function<Status(std::string_view chunk)>;

// Whether a status's body is read by Client::fetch.
using BodyWanted = std::function<bool(int status)>;
bool success_status(int status);  // 200 to 299

// A field name is an HTTP token; a field value holds no control character other than a
// horizontal tab, and no DEL. A header is sent only when both hold.
bool valid_field_name(std::string_view name);
bool valid_field_value(std::string_view value);
bool sendable_header(std::string_view name, std::string_view value);

// Sets up the transfer library (and its TLS back end) once per process; later calls return at
// once. Client::create calls it.
[[nodiscard]] bool initialize();

class Client {
 public:
  // Fails only when the transfer library cannot be set up.
  static Result<Client> create(Limits limits);

  const Limits& limits() const { return limits_; }

  // Sends the request and streams the reply into the handlers. Returns the head when the
  // transfer ended as the handlers wanted (the head handler may decline the body).
  [[nodiscard]] HttpResult<Head> stream(const Request& request, const HeadHandler& on_head,
                                        const ChunkHandler& on_chunk,
                                        std::stop_token stop = {}) const;

  // Sends the request and reads the reply body into memory when `wanted` says so for its
  // status, within the reply cap.
  [[nodiscard]] HttpResult<Response> fetch(const Request& request, const BodyWanted& wanted,
                                           std::stop_token stop = {}) const;

 private:
  explicit Client(Limits limits) : limits_(limits) {}
  Limits limits_;
};

#ifdef QUARN_TEST_BUILD
// Lets tests reach the fake object storage over real HTTPS: an extra CA file that replaces the
// system store, and connections for host:port redirected to a local address. Besides these
// calls, the test switches' CA file and connection list do the same for a whole test program.
namespace testing {
void set_ca_file(std::string path);
void map_host(std::string host, int port, std::string address, int target_port);
void reset();
}  // namespace testing
#endif

}  // namespace quarn::http
