// How every catalog command reaches the share service's public catalog: the base address check,
// the account's saved session and the catalog's part of the one service call, which each
// command drives with its own route, method, statuses and sentences.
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
#include "quarn/common/service_call.hpp"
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

// The catalog's part of every call: the base checked, a token judged before anything is sent,
// a fresh client (no redirects, 15 s for the whole exchange, replies capped at 512 KiB) and the
// sentences of a body too large or broken. The caller's call says the rest.
[[nodiscard]] Result<service::Call> catalog_call(std::string_view api_base, service::Call call);

// The call sent; a failure before any reply head is the call's transport sentence.
[[nodiscard]] Result<service::Sent> send(std::string_view api_base, service::Call call,
                                         std::stop_token stop = {});

// The call sent and its reply judged in the call's order, read as one strict JSON value and
// handed to the record reader; either failing gives the call's decoding sentence.
template <typename T>
[[nodiscard]] Result<T> call(std::string_view api_base, service::Call call,
                             const service::RecordReader<T>& read, std::stop_token stop = {}) {
  QUARN_TRY(const service::Call full, catalog_call(api_base, std::move(call)));
  return service::fetch<T>(full, read, stop);
}

}  // namespace quarn::catalog
