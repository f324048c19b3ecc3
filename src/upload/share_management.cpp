/*
 * Lists the account's shares and revokes one of them. Both commands go the same way: token and
 * arguments are checked, the base URL must lie on an allowed host, the call gets common limits and
 * messages, and the parsed reply is checked against the request. Nothing is sent until the local
 * checks have passed, and a well-formed reply is still refused when its values do not fit.
 */
#include "quarn/upload/share_management.hpp"

#include <set>

#include "quarn/common/origin_policy.hpp"
#include "quarn/common/service_call.hpp"
#include "quarn/common/text.hpp"
#include "quarn/config/service_hosts.hpp"
#include "quarn/upload/access_token.hpp"

namespace quarn::upload::share_management {

namespace {

namespace hosts = quarn::service_hosts;
using json_read::field;
using json_read::Unknown;

constexpr std::string_view TOO_LARGE = "Share-management response exceeded the allowed size";
constexpr std::string_view INVALID = "Share-management response was invalid";
constexpr std::string_view UNREADABLE = "Share-management response could not be read";

// Matches the domain itself or a subdomain. The dot test keeps out names that merely end alike:
// for the domain "example.org", "a.example.org" has a dot at index 13 - 11 - 1 = 1 and passes,
// while "badexample.org" has a "d" at index 2 and fails. The size test keeps that index from
// wrapping below zero.
bool under(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

// Expects an IPv6 host without its brackets. The digits-and-dots test keeps a name such as
// "127.example.org" from passing for an address by its prefix.
bool loopback(std::string_view host) {
  if (text::ascii_iequals(host, "localhost") || host == "::1") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

Result<MyShare> read_share(const json& value) {
  using S = MyShare;
  return json_read::read_record<S>(
      value, Unknown::ignore, field("share_code", &S::share_code), field("title", &S::title),
      field("is_public", &S::is_public), field("pin_protected", &S::pin_protected),
      field("items_count", &S::items_count), field("created_at", &S::created_at),
      field("expires_at", &S::expires_at), field("revoked_at", &S::revoked_at));
}

Result<MySharesResponse> read_page(const json& value) {
  using P = MySharesResponse;
  return json_read::read_record<P>(value, Unknown::ignore, field("count", &P::count),
                                   field("results", &P::results, json_read::list_of(read_share)));
}

Result<RevokeResponse> read_revoke(const json& value) {
  using R = RevokeResponse;
  return json_read::read_record<R>(value, Unknown::ignore, field("share_code", &R::share_code),
                                   field("revoked", &R::revoked));
}

// What both commands share: the client's limits and the sentences of a reply that is too
// large, broken off or not the record.
service::Call management_call(service::Call call) {
  // These members are overwritten whatever the caller put there. The caller still supplies the
  // transport and status_prefix sentences, which differ between the two commands.
  call.limits = {.total = std::chrono::seconds(15), .reply_cap = REPLY_CAP};
  call.say.too_large = TOO_LARGE;
  call.say.unreadable = UNREADABLE;
  call.say.decoding = INVALID;
  call.say.setup = "Could not initialize share management";
  call.say.route = "Invalid share-management route";
  return call;
}

}  // namespace

ordered_json to_json(const MySharesResponse& page) {
  ordered_json results = ordered_json::array();
  for (const auto& s : page.results) {
    // The revoked_at member is written even for a share that was not revoked, as null, so the
    // objects have the same members in the same order.
    results.push_back(ordered_json{
        {"share_code", s.share_code},
        {"title", s.title},
        {"is_public", s.is_public},
        {"pin_protected", s.pin_protected},
        {"items_count", s.items_count},
        {"created_at", s.created_at},
        {"expires_at", s.expires_at},
        {"revoked_at", s.revoked_at ? ordered_json(*s.revoked_at) : ordered_json(nullptr)}});
  }
  return ordered_json{{"count", page.count}, {"results", results}};
}

// Returns the parsed base without trailing slashes when its host is loopback or belongs to one of
// the two service domains, and fails otherwise.
Result<url::Url> checked_development_api(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  QUARN_TRY(url::Url checked, origin::checked_api_base_url(base, true));
  // This view borrows from checked, which must stay unchanged while the view is in use.
  std::string_view host = checked.host ? std::string_view(*checked.host) : std::string_view();
  // An IPv6 host such as "[::1]" loses its brackets here, because loopback() compares with the
  // bare "::1".
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (loopback(host) || under(host, hosts::APEX_DOMAIN) || under(host, hosts::EARLIER_WEB_HOST)) {
    return checked;
  }
  return fail("Share management is restricted to " + std::string(hosts::APEX_DOMAIN) +
              " or local loopback");
}

Status validate_token(std::string_view access_token) {
  if (!valid_access_token(access_token)) return fail(std::string(INVALID_SESSION));
  return ok();
}

// Revocation puts the code into a URL path, so the hexadecimal test also keeps slashes and
// question marks out of the route.
bool valid_share_code(std::string_view code) {
  return code.size() == 32 && text::is_hex(code);
}

Status validate_page(const MySharesResponse& page, std::uint64_t limit) {
  const std::uint64_t size = page.results.size();
  // The count is the service's total and may exceed the page, but cannot be smaller. With a limit
  // of 20, a page of 20 results and a count of 45 passes, while 21 results, or 20 results with a
  // count of 19, fail. An empty page with count 0 is fine.
  if (size > std::min<std::uint64_t>(limit, 100) || page.count < size || page.count > 1'000'000) {
    return fail("Share-management response exceeded the allowed limits");
  }
  std::set<std::string> seen;
  for (const auto& share : page.results) {
    // Codes are compared in lower case, so the same code in two spellings counts as a duplicate.
    // One bad entry refuses the whole page.
    if (!seen.insert(text::ascii_lower(share.share_code)).second) {
      return fail("Share-management response contained duplicate shares");
    }
    const bool valid = valid_share_code(share.share_code) && share.title.size() <= 128 &&
                       share.items_count <= 500 && share.created_at.size() <= 64 &&
                       share.expires_at.size() <= 64 &&
                       (!share.revoked_at || share.revoked_at->size() <= 64);
    if (!valid) return fail("Share-management response contained invalid share metadata");
  }
  return ok();
}

Result<MySharesResponse> list_my_shares(std::string_view access_token, std::string_view base,
                                        std::uint64_t limit, std::uint64_t offset,
                                        std::stop_token stop) {
  QUARN_TRY_STATUS(validate_token(access_token));
  // The offset may be 0, but a limit of 0 is refused rather than read as "no limit".
  if (limit < 1 || limit > 100 || offset > 1'000'000) {
    return fail("Share list pagination is outside the allowed range");
  }
  QUARN_TRY(const url::Url checked, checked_development_api(base));
  const service::Call call =
      management_call({.base = checked,
                       .route = "api/v1/storage/collections/mine/?limit=" + std::to_string(limit) +
                                "&offset=" + std::to_string(offset),
                       .token = std::string(access_token),
                       .say = {.transport = "Could not load your shares",
                               .status_prefix = "Share list request failed"}});
  QUARN_TRY(MySharesResponse page, service::fetch<MySharesResponse>(call, read_page, stop));
  // The same limit that went into the route is applied to the reply, so a service that ignores it
  // is refused.
  QUARN_TRY_STATUS(validate_page(page, limit));
  return page;
}

Status revoke_my_share(std::string_view access_token, std::string_view base, std::string_view code,
                       std::stop_token stop) {
  QUARN_TRY_STATUS(validate_token(access_token));
  if (!valid_share_code(code)) return fail("Invalid share code");
  QUARN_TRY(const url::Url checked, checked_development_api(base));
  // The route carries the code in upper case, whichever case the caller used. The cast to unsigned
  // char is needed because toupper is undefined for negative values other than EOF.
  std::string upper(code);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const service::Call call =
      management_call({.base = checked,
                       .route = "api/v1/storage/collections/revoke/" + upper + "/",
                       .method = "POST",
                       .token = std::string(access_token),
                       .body = "{}",
                       .say = {.transport = "Could not revoke this share",
                               .status_prefix = "Share revocation failed"}});
  QUARN_TRY(const RevokeResponse answer, service::fetch<RevokeResponse>(call, read_revoke, stop));
  // A success status is not enough: the answer must say that the share was revoked and name the
  // same code, in either case. The request has already gone out here, so this failure does not
  // prove that the share still stands.
  if (!answer.revoked || answer.share_code.size() != code.size() ||
      !text::ascii_iequals(answer.share_code, code)) {
    return fail("Share service returned an invalid revocation result");
  }
  return ok();
}

}  // namespace quarn::upload::share_management
