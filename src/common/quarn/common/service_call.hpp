// One call to the share service, described once: the checked base and a route under it, the
// method, the account's token, a JSON body, the client's limits and the sentences the caller
// reports. Every module that talks to the service states only what its call does differently;
// building the request, the fresh client and the judging of the reply live here.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn/common/http.hpp"
#include "quarn/common/json.hpp"
#include "quarn/common/result.hpp"
#include "quarn/common/url.hpp"

namespace quarn::service {

inline constexpr std::string_view SETUP_FAILED = "Could not initialize secure transfer";
inline constexpr std::string_view INVALID_ROUTE = "Invalid API route";

// "{prefix} ({status})".
std::string status_message(std::string_view prefix, int status);

// A fresh client with these limits (never following a redirect), or `failure`. It sets up the
// transfer library and its TLS back end once per process, whichever thread gets there first.
[[nodiscard]] Result<http::Client> client(const http::Limits& limits,
                                          std::string_view failure = SETUP_FAILED);

// A request to the service: "Authorization: Token {token}" when there is a token, then the
// body as application/json when there is one.
http::Request request(std::string method, const url::Url& address,
                      const std::optional<std::string>& token, std::optional<std::string> body);

enum class Order {
  // A refused status ends the call before any body byte is read.
  status_first,
  // The whole body is read under the cap before the status is judged.
  body_first,
};

struct Accepted {
  int low = 200;
  int high = 299;
  bool operator()(int status) const { return status >= low && status <= high; }
};

// Reads a refused status apart: the call's own failure for it, or none for the plain refusal.
using StatusHook = std::function<std::optional<Error>(int status)>;

// A hook that gives `message` for `status` alone.
StatusHook refused_as(int status, std::string message);

// The fixed sentences of one call.
struct Say {
  // No reply head came.
  std::string_view transport{};
  // A stop ended the call (kind cancelled); the transport sentence when empty.
  std::string_view stopped{};
  // "{status_prefix} ({status})" for a refused status.
  std::string_view status_prefix{};
  // A body that is not the expected record.
  std::string_view decoding{};
  // A body above the cap (kind too_large) and a body that broke off; the decoding sentence when
  // empty.
  std::string_view too_large{};
  std::string_view unreadable{};
  // The client could not be made; the route did not resolve under the base.
  std::string_view setup = SETUP_FAILED;
  std::string_view route = INVALID_ROUTE;
};

struct Call {
  // Already through the caller's origin rule.
  url::Url base{};
  // A relative reference under the base, with its own query when it has one.
  std::string route{};
  // Further query parameters, form-encoded after the route's own, in this order.
  std::vector<std::pair<std::string, std::string>> query{};
  std::string method = "GET";
  // Sent as "Token {token}", unchanged; judging it is the caller's.
  std::optional<std::string> token{};
  // JSON text.
  std::optional<std::string> body{};
  http::Limits limits{};
  Order order = Order::status_first;
  Accepted accepted{};
  Say say{};
  // Statuses the call reads apart from a plain refusal (a lease gone, a feature switched off, a
  // busy service): the failure it gives instead of "{status_prefix} ({status})", or none.
  StatusHook on_refused{};
  // The kind of a failure that left no readable answer (no reply head, a body that broke off):
  // unconfirmed for a call whose caller looks again to learn what became of it.
  ErrorKind unanswered = ErrorKind::failed;
};

// What came back once a reply head had arrived: the reply (its body read unless the status was
// refused first), or the call's sentence for a body that could not be read whole.
struct Sent {
  Result<http::Response> reply;
};

// Every step up to the reply's head; a failure before it is the call's transport sentence.
[[nodiscard]] Result<Sent> send(const Call& call, std::stop_token stop = {});

// send(), then the status judged in the call's order: the body of an accepted reply.
[[nodiscard]] Result<std::string> exchange(const Call& call, std::stop_token stop = {});

// A call naming its unanswered failures unconfirmed ended without an answer it could read (a
// reply over the cap included): the service may have acted on it.
inline bool unconfirmed(const Error& error) {
  return error.is(ErrorKind::unconfirmed) || error.is(ErrorKind::too_large);
}

template <typename T>
using RecordReader = std::function<Result<T>(const json&)>;

// exchange(), then the body read as one strict JSON value and handed to the record reader;
// either failing gives the call's decoding sentence.
template <typename T>
[[nodiscard]] Result<T> fetch(const Call& call, const RecordReader<T>& read,
                              std::stop_token stop = {}) {
  QUARN_TRY(const std::string body, exchange(call, stop));
  auto parsed = json_read::parse_strict(body);
  if (!parsed) return fail(std::string(call.say.decoding));
  auto record = read(*parsed);
  if (!record) return fail(std::string(call.say.decoding));
  return std::move(*record);
}

}  // namespace quarn::service
