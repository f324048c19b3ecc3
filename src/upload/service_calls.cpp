#include "quarn/upload/service_calls.hpp"

#include "quarn/upload/cancellation.hpp"
#include "quarn/upload/origin_policy.hpp"

namespace quarn::upload {

Result<url::Url> service_route(const url::Url& base, std::string_view relative,
                               std::string_view failure) {
  auto joined = url::join(base, relative);
  if (!joined) return fail(std::string(failure));
  return joined;
}

http::Request service_request(std::string method, const url::Url& route,
                              std::string_view access_token, std::string json_body) {
  http::Request request{.method = std::move(method), .url = route.href()};
  request.headers.add("Authorization", "Token " + std::string(access_token));
  if (request.method != "GET") {
    request.headers.add("Content-Type", "application/json");
    request.body = std::move(json_body);
  }
  return request;
}

Result<std::optional<http::Response>> send_request(const http::Client& client,
                                                   const http::Request& request,
                                                   std::stop_token stop) {
  auto reply = client.fetch(request, http::success_status, stop);
  if (reply) return std::optional<http::Response>(std::move(*reply));
  if (reply.error().kind == http::Fault::stopped || stop.stop_requested()) return cancelled();
  return std::optional<http::Response>();
}

Result<http::Client> upload_client(std::chrono::milliseconds total) {
  ensure_crypto_provider();
  auto made = http::Client::create({.total = total, .reply_cap = SERVICE_REPLY_CAP});
  if (!made) return fail("Could not initialize secure transfer");
  return made;
}

}  // namespace quarn::upload
