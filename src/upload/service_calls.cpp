/*
 * Helpers for calls to the share service: they build routes and requests, send them, and make the
 * client that does so. A transport fault comes back as an empty optional rather than an error, so
 * a caller can tell a reply, a missing reply and a cancellation apart.
 */
#include "quarn/upload/service_calls.hpp"

#include "quarn/common/service_call.hpp"
#include "quarn/upload/cancellation.hpp"

namespace quarn::upload {

Result<url::Url> service_route(const url::Url& base, std::string_view relative,
                               std::string_view failure) {
  auto joined = url::join(base, relative);
  if (!joined) return fail(std::string(failure));
  return joined;
}

http::Request service_request(std::string method, const url::Url& route,
                              std::string_view access_token, std::string json_body) {
  std::optional<std::string> body;
  // Whatever json_body holds is dropped for a GET, which goes out with no body.
  if (method != "GET") body = std::move(json_body);
  return service::request(std::move(method), route, std::string(access_token), std::move(body));
}

Result<std::optional<http::Response>> send_request(const http::Client& client,
                                                   const http::Request& request,
                                                   std::stop_token stop) {
  auto reply = client.fetch(request, http::success_status, stop);
  if (reply) return std::optional<http::Response>(std::move(*reply));
  // The token is checked as well, because a stop may surface as another fault and would then pass
  // for a lost reply.
  if (reply.error().kind == http::Fault::stopped || stop.stop_requested()) return cancelled();
  return std::optional<http::Response>();
}

Result<http::Client> upload_client(std::chrono::milliseconds total) {
  return service::client({.total = total, .reply_cap = SERVICE_REPLY_CAP});
}

}  // namespace quarn::upload
