// The requests every upload flow sends to the share service: routes joined onto the checked base
// address, the account's token in the Authorization header, and a stop that ends the exchange
// at once and reads as a cancellation.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "quarn/common/http.hpp"
#include "quarn/common/result.hpp"
#include "quarn/common/service_call.hpp"
#include "quarn/common/url.hpp"

namespace quarn::upload {

// Replies of the share service are small JSON records; nothing longer is read.
inline constexpr std::uint64_t SERVICE_REPLY_CAP = 1'048'576;

// The route resolved against the base as a relative reference, or `failure`.
[[nodiscard]] Result<url::Url> service_route(const url::Url& base, std::string_view relative,
                                             std::string_view failure);

// A request to the share service carrying "Token {token}"; `json_body` empty for a GET.
http::Request service_request(std::string method, const url::Url& route,
                              std::string_view access_token, std::string json_body = {});

// The reply (body read for 2xx only), or none when nothing came back in whole; fails only with
// a cancellation when the stop was requested.
[[nodiscard]] Result<std::optional<http::Response>> send_request(const http::Client& client,
                                                                 const http::Request& request,
                                                                 std::stop_token stop);

// The client of one upload: no redirects, one total time-out per request.
[[nodiscard]] Result<http::Client> upload_client(std::chrono::milliseconds total);

}  // namespace quarn::upload
