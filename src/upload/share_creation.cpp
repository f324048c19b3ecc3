/*
 * Creates a share collection from a list of package digests with a single POST. The token, the
 * request's limits and the base URL are checked first, so a refusal on any of them sends nothing,
 * and the service's JSON answer is returned unchanged.
 */
#include "quarn/upload/share_creation.hpp"

#include <algorithm>

#include "quarn/common/digest.hpp"
#include "quarn/common/origin_policy.hpp"
#include "quarn/common/service_call.hpp"
#include "quarn/common/text.hpp"
#include "quarn/upload/access_token.hpp"

namespace quarn::upload {

Status validate_share_request(const ShareCollectionRequest& request) {
  // The emptiness test is needed because all_of is true for an empty list. A single item that is
  // not a digest refuses the whole request.
  const bool items_ok = !request.items.empty() && request.items.size() <= 500 &&
                        std::all_of(request.items.begin(), request.items.end(),
                                    [](const auto& item) { return digest::is_sha256_hex(item); });
  // Sizes count bytes, not characters: a title of 50 three-byte characters is 150 and fails. An
  // absent pin passes.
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
  QUARN_TRY(const url::Url checked, origin::checked_api_base_url(base, true));
  // A base can be well formed and still point at a host this build may not change, so this is a
  // separate refusal.
  if (checked.host && origin::mutation_api_is_blocked(*checked.host)) {
    return fail("Share creation on this API is disabled in the current build flavor");
  }
  std::string body;
  append_json(body, request);
  const service::Call call{
      .base = checked,
      .route = "api/v1/storage/collections/create/",
      .method = "POST",
      .token = std::string(access_token),
      .body = std::move(body),
      .limits = {.total = std::chrono::seconds(30), .reply_cap = SHARE_CREATION_REPLY_CAP},
      .say = {.transport = "Could not create share collection",
              .status_prefix = "Share creation was rejected",
              .decoding = "Share creation response was invalid"}};
  // The reply goes back as it came, the share code among it.
  return service::fetch<json>(
      call, [](const json& reply) -> Result<json> { return reply; }, stop);
}

}  // namespace quarn::upload
