/*
 * Makes two POST calls for a share: one resolves a code into a listing, the other turns chosen
 * digests into download grants. Both refuse malformed input before anything is sent, go through
 * the same exchange helper, and check the decoded reply before handing it back. No state is kept
 * between them, so the caller passes the base, code and PIN each time. The first failed check ends
 * a call with its error, so the caller gets a full result or none.
 */
#include "quarn/download/share_client.hpp"

#include <unordered_set>

#include "quarn/common/digest.hpp"
#include "quarn/common/origin_policy.hpp"
#include "quarn/common/service_call.hpp"
#include "quarn/common/text.hpp"

namespace quarn::share_download {
namespace {

// Counted in bytes, not characters: 32 ASCII characters fit, while 17 two-byte ones make 34 and
// are refused.
constexpr std::size_t MAX_PIN_BYTES = 32;
constexpr http::Limits LIMITS{.total = TRANSFER_TIMEOUT, .reply_cap = MAX_REPLY_BYTES};

// The exchange both calls share: the checked base, the route with the encoded code, one POST
// of JSON with no header of our own, the status, and the bounded reply.
template <typename Record>
Result<Record> exchange(std::string_view base, std::string_view route, std::string_view code,
                        const ordered_json& body, std::string_view transport_failure,
                        std::stop_token stop) {
  QUARN_TRY(url::Url checked, origin::checked_api_base_url(base, true));
  QUARN_TRY(const std::string reply,
            service::exchange({.base = std::move(checked),
                               .route = std::string(route) + urlencoding_path_segment(code) + "/",
                               .method = "POST",
                               .body = to_json_text(body),
                               .limits = LIMITS,
                               .say = {.transport = transport_failure,
                                       .status_prefix = "Share lookup failed",
                                       .too_large = REPLY_TOO_LARGE,
                                       .unreadable = REPLY_UNREADABLE}},
                              stop));
  return deserialize_bounded_json<Record>(reply);
}

// Digests of a selection: 64 hexadecimal digits each, no two alike in any case.
bool valid_selection(const std::vector<std::string>& items) {
  if (items.empty() || items.size() > MAX_ITEMS) return false;
  std::unordered_set<std::string> seen;
  for (const auto& item : items) {
    // The insert reports a repeat. Lowercasing first makes digests that differ only in letter case
    // the same entry.
    if (!digest::is_sha256_hex(item) || !seen.insert(text::ascii_lower(item)).second) return false;
  }
  return true;
}

Status check_grant(const ShareItemGrant& grant) {
  const auto unsafe = [] { return fail(std::string(UNSAFE_CONTENT)); };
  if (!digest::is_sha256_hex(grant.sha256) || grant.file_size == 0) return unsafe();
  // The ceiling depends on the content type, and a type without one fails the grant here. A size
  // equal to the ceiling passes.
  QUARN_TRY(const std::uint64_t max, limit(grant.content_type));
  if (grant.file_size > max) return unsafe();
  if (!grant.download_url) return fail("Share response omitted a download grant");
  QUARN_TRY_STATUS(checked_download_url(*grant.download_url));
  return ok();
}

}  // namespace

Result<url::Url> checked_https(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return fail("Invalid secure URL");
  // A port or a query passes this test; a query has to, wherever an address carries its signature
  // there.
  if (parsed->scheme != "https" || !parsed->username.empty() || parsed->password ||
      parsed->fragment) {
    return fail("Share transfers require HTTPS URLs without credentials or fragments");
  }
  return parsed;
}

// An address must pass both rules. The URL parsed by the first is dropped; the one returned comes
// from the storage rule, which reads the text again.
Result<url::Url> checked_download_url(std::string_view text) {
  QUARN_TRY_STATUS(checked_https(text));
  return origin::checked_storage_upload_url(text);
}

Result<ShareLookup> lookup_collection(std::string_view base, std::string_view code,
                                      std::string_view pin, std::stop_token stop) {
  if (!valid_share_code(code) || pin.size() > MAX_PIN_BYTES) {
    return fail("Invalid share code or PIN");
  }
  // An empty PIN passes the length test and is sent as an empty string, so the key is present in
  // each lookup.
  QUARN_TRY(ShareLookup lookup, exchange<ShareLookup>(base, "api/v1/storage/collections/resolve/",
                                                      code, ordered_json{{"pin", std::string(pin)}},
                                                      "Could not look up this share", stop));
  QUARN_TRY_STATUS(check_lookup_items(lookup));
  return lookup;
}

Result<std::vector<ShareItemGrant>> request_grants(std::string_view base, std::string_view code,
                                                   std::string_view pin,
                                                   const std::vector<std::string>& items,
                                                   std::stop_token stop) {
  if (!valid_share_code(code) || pin.size() > MAX_PIN_BYTES || !valid_selection(items)) {
    return fail("Invalid share code or item selection");
  }
  const GrantRequest request{.pin = std::string(pin), .items = items};
  QUARN_TRY(
      DownloadGrantResponse reply,
      exchange<DownloadGrantResponse>(base, "api/v1/storage/collections/downloads/", code,
                                      to_json(request), "Could not request share downloads", stop));
  if (!grants_match_selection(items, reply.items)) {
    return fail("Share response did not grant exactly the selected items");
  }
  // One bad grant fails the whole call: if the third of five is refused, the two that passed are
  // not returned either.
  for (const auto& grant : reply.items) QUARN_TRY_STATUS(check_grant(grant));
  // A member of a local is not moved implicitly, so without the move the list would be copied.
  return std::move(reply.items);
}

}  // namespace quarn::share_download
