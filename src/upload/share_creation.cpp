#include "quarn/upload/share_creation.hpp"

#include <algorithm>

#include "quarn/common/digest.hpp"
#include "quarn/common/http.hpp"
#include "quarn/common/origin_policy.hpp"
#include "quarn/common/text.hpp"
#include "quarn/upload/access_token.hpp"
#include "quarn/upload/origin_policy.hpp"

namespace quarn::upload {

Status validate_share_request(const ShareCollectionRequest& request) {
  const bool items_ok = !request.items.empty() && request.items.size() <= 500 &&
                        std::all_of(request.items.begin(), request.items.end(),
                                    [](const auto& item) { return digest::is_sha256_hex(item); });
  if (!items_ok || request.title.size() > 128 || (request.pin && request.pin->size() > 32) ||
      request.expiresInDays < 1 || request.expiresInDays > 365) {
    return fail("Share details are invalid or exceed the API limits");
  }
  return ok();
}

Result<json> create_share_collection(std::string_view access_token, std::string_view base,
                                     const ShareCollectionRequest& request, std::stop_token stop) {
  if (!valid_access_token(access_token)) return fail(std::string(INVALID_SESSION));
  QUARN_TRY_STATUS(validate_share_request(request));
  while (base.ends_with('/')) base.remove_suffix(1);
  QUARN_TRY(const url::Url checked, checked_api_base_url(base, true));
  if (checked.host && mutation_api_is_blocked(*checked.host)) {
    return fail("Share creation on this API is disabled in the current build flavor");
  }
  ensure_crypto_provider();
  auto client = http::Client::create(
      {.total = std::chrono::seconds(30), .reply_cap = SHARE_CREATION_REPLY_CAP});
  if (!client) return fail("Could not initialize secure transfer");
  auto address = url::join(checked, "api/v1/storage/collections/create/");
  if (!address) return fail("Invalid API route");

  http::Request post{.method = "POST",
                     .url = address->href(),
                     .headers = {{"Authorization", "Token " + std::string(access_token)},
                                 {"Content-Type", "application/json"}}};
  append_json(post.body, request);
  auto reply = client->fetch(post, http::success_status, stop);
  if (!reply) {
    const auto kind = reply.error().kind;
    if (kind == http::Fault::read || kind == http::Fault::too_large) {
      return fail("Share creation response was invalid");
    }
    return fail(kind == http::Fault::stopped ? ErrorKind::cancelled : ErrorKind::failed,
                "Could not create share collection");
  }
  if (!reply->body_read) {
    return fail("Share creation was rejected (" + std::to_string(reply->head.status) + ")");
  }
  auto answer = json_read::parse_strict(reply->body);
  if (!answer) return fail("Share creation response was invalid");
  return std::move(*answer);
}

}  // namespace quarn::upload
