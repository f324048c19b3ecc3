// How every catalog command reaches the share service's public catalog: the base address check,
// the one kind of client, the account's saved session, the capped reply and one generic call
// that each command drives with its own route, method, statuses and sentences.
#pragma once

#include <cstdint>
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

namespace quarn::catalog {

// Every catalog reply is read whole into memory, so this bounds each call.
inline constexpr std::uint64_t MAX_REPLY_BYTES = 524'288;
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{15};

inline constexpr std::string_view CLIENT_FAILED = "Could not initialize catalog request";
inline constexpr std::string_view REPLY_TOO_LARGE = "Catalog response exceeded the allowed size";
inline constexpr std::string_view REPLY_UNREADABLE = "Catalog response could not be read";
inline constexpr std::string_view INVALID_HASH = "Invalid catalog content identifier";
inline constexpr std::string_view INVALID_SESSION = "A valid saved account session is required";
inline constexpr std::string_view NO_SAVED_SESSION = "A saved account session is required";

// The base URL routes are resolved against: trailing "/" cut, then the share-service origin
// policy with plain http allowed on loopback (a test build only).
[[nodiscard]] Result<url::Url> checked_catalog_api(std::string_view base);

// A fresh client: no redirects, 15 s for the whole exchange, replies capped at 512 KiB.
[[nodiscard]] Result<http::Client> client();

// The outcome of a request whose body was (or was not) read under the cap, as its message:
// too large (declared or counted) and a broken or timed-out body each have their own; a
// failure before the reply head is the caller's transport sentence.
[[nodiscard]] Result<http::Response> bounded_body(http::HttpResult<http::Response> outcome,
                                                  std::string_view transport);

// 64 ASCII hexadecimal digits in either case, in lower case.
[[nodiscard]] Result<std::string> validate_catalog_hash(std::string_view text);

// Not blank once white space is trimmed, and no control character anywhere; the token itself
// is sent unchanged.
[[nodiscard]] Status validate_collection_token(std::string_view access_token);

// Reads the account's saved access token from the credential store; nothing when the store
// holds no session for it. The store's own failure text is passed on unchanged.
using SessionReader =
    std::function<Result<std::optional<std::string>>(std::string_view account_id)>;

// A signed-in call's token: the session must exist and its token pass the rule above.
[[nodiscard]] Result<std::string> required_session(const SessionReader& sessions,
                                                   std::string_view account_id);
// The token when an account is given and a session is saved for it, else none (an anonymous
// call); the token is not judged here.
[[nodiscard]] Result<std::optional<std::string>> optional_session(
    const SessionReader& sessions, const std::optional<std::string>& account_id);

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

struct CallSpec {
  std::string_view api_base{};
  // A relative reference under "api/v1/catalog/", with its own query when it has one.
  std::string route{};
  // Further query parameters, form-encoded after the route's own, in this order.
  std::vector<std::pair<std::string, std::string>> query{};
  std::string method = "GET";
  // A signed-in call sends "Token {token}"; the token is judged before anything is sent.
  std::optional<std::string> token{};
  // Sent compact as application/json.
  std::optional<ordered_json> body{};
  Order order = Order::status_first;
  Accepted accepted{};
  // Fixed sentences of the command: no reply head; "{status_prefix} ({status})"; a body that
  // is not the expected record.
  std::string_view transport{};
  std::string_view status_prefix{};
  std::string_view decoding{};
};

// "{prefix} ({status})".
std::string status_message(std::string_view prefix, int status);

// What came back once a reply head had arrived: the reply (its body read unless the status was
// refused first), or a failure while reading the body.
struct SentReply {
  http::HttpResult<http::Response> outcome;
};

// Every step up to the send; a failure before any reply head is the call's transport sentence.
[[nodiscard]] Result<SentReply> send(const CallSpec& spec, std::stop_token stop = {});

// Sends the call's request and judges the reply in its order; gives the body of an accepted
// reply.
[[nodiscard]] Result<std::string> exchange(const CallSpec& spec, std::stop_token stop = {});

// exchange(), then the body read as one strict JSON value and handed to the record reader;
// either failing gives the call's decoding sentence.
template <typename T>
using RecordReader = std::function<Result<T>(const json&)>;

template <typename T>
[[nodiscard]] Result<T> call(const CallSpec& spec, const RecordReader<T>& read,
                             std::stop_token stop = {}) {
  QUARN_TRY(const std::string body, exchange(spec, stop));
  auto parsed = json_read::parse_strict(body);
  if (!parsed) return fail(std::string(spec.decoding));
  auto record = read(*parsed);
  if (!record) return fail(std::string(spec.decoding));
  return std::move(*record);
}

}  // namespace quarn::catalog
