/*
 * Prepares catalog requests: it checks base addresses, hashes and session tokens, and fills in the
 * limits and messages the calls have in common. `send` passes its call through catalog_call first,
 * so an unusable base or token fails before a request goes out. Saved tokens come from a reader
 * the caller supplies.
 */
#include "quarn/catalog/access.hpp"

#include "quarn/common/digest.hpp"
#include "quarn/common/origin_policy.hpp"
#include "quarn/common/text.hpp"
#include "text_rules.hpp"

namespace quarn::catalog {

Result<url::Url> checked_catalog_api(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return origin::checked_api_base_url(base, true);
}

Result<std::string> validate_catalog_hash(std::string_view text) {
  if (!digest::is_sha256_hex(text)) return fail(std::string(INVALID_HASH));
  return text::ascii_lower(text);
}

// Trimming serves only the blank test; the token itself is left as it is.
Status validate_collection_token(std::string_view access_token) {
  if (text::trim(access_token).empty() || text_rules::has_control(access_token)) {
    return fail(std::string(INVALID_SESSION));
  }
  return ok();
}

Result<std::string> required_session(const SessionReader& sessions, std::string_view account_id) {
  QUARN_TRY(auto token, sessions(account_id));
  if (!token) return fail(std::string(NO_SAVED_SESSION));
  QUARN_TRY_STATUS(validate_collection_token(*token));
  return std::move(*token);
}

Result<std::optional<std::string>> optional_session(const SessionReader& sessions,
                                                    const std::optional<std::string>& account_id) {
  // No account means an anonymous request, not an error. A token found here is checked later, in
  // catalog_call.
  if (!account_id) return std::optional<std::string>();
  return sessions(*account_id);
}

Result<service::Call> catalog_call(std::string_view api_base, service::Call call) {
  // Only the shared fields are overwritten; route, method, body and the caller's own messages stay
  // as given.
  QUARN_TRY(call.base, checked_catalog_api(api_base));
  if (call.token) QUARN_TRY_STATUS(validate_collection_token(*call.token));
  call.limits = {.total = REQUEST_TIMEOUT, .reply_cap = MAX_REPLY_BYTES};
  call.say.too_large = REPLY_TOO_LARGE;
  call.say.unreadable = REPLY_UNREADABLE;
  call.say.setup = CLIENT_FAILED;
  return call;
}

Result<service::Sent> send(std::string_view api_base, service::Call call, std::stop_token stop) {
  QUARN_TRY(const service::Call full, catalog_call(api_base, std::move(call)));
  return service::send(full, stop);
}

}  // namespace quarn::catalog
