/*
 * Decides which hosts the program may talk to and brings API hosts to one canonical form. Both the
 * API and the storage check begin with checked_https_url() for scheme, credentials and fragment,
 * then add their own host and port rules. Names are compared after normalize_host(), so case and
 * trailing dots make no difference; API names also pass through canonicalize_api_host(), which
 * moves names at or under two earlier domains to APEX_DOMAIN.
 */
#include "quarn/common/origin_policy.hpp"

#include <array>

#include "quarn/common/text.hpp"
#include "quarn/config/service_hosts.hpp"

namespace quarn::origin {

namespace {

namespace hosts = quarn::service_hosts;

// The dot before the domain is required: for "b.c", "a.b.c" matches but "xb.c" and "b.c" itself do
// not. The size test comes first to keep the index in range.
bool ends_with_label(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// Exact matches only, so other subdomains are refused. Expects a name from
// canonicalize_api_host().
bool is_first_party(std::string_view canonical) {
  for (std::string_view host : {hosts::APEX_DOMAIN, hosts::WEB_FRONT_HOST, hosts::SHARE_API_HOST,
                                hosts::SECOND_API_HOST, hosts::STAGING_HOST}) {
    if (canonical == host) return true;
  }
  return false;
}

}  // namespace

std::string first_party_refusal() {
  return "Only first-party " + std::string(hosts::APEX_DOMAIN) +
         " domains or local loopback are allowed";
}

std::string normalize_host(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  return quarn::text::ascii_lower(host);
}

bool is_loopback_host(std::string_view host) {
  const std::string normalized = normalize_host(host);
  return normalized == "localhost" || normalized == "127.0.0.1" || normalized == "::1" ||
         normalized == "[::1]";
}

Result<url::Url> checked_https_url(std::string_view text, bool allow_loopback_http) {
#ifndef QUARN_TEST_BUILD
  // Outside test builds the caller's wish is overridden and plain http is refused for every host.
  allow_loopback_http = false;
#endif
  auto parsed = url::parse(text);
  if (!parsed) return fail(std::string(INVALID_URL));
  const bool loopback = parsed->host && is_loopback_host(*parsed->host);
  if (!parsed->username.empty() || parsed->password || parsed->fragment) {
    return fail(std::string(HTTPS_REQUIRED));
  }
  // Any host passes here over https; limiting the hosts is up to the callers.
  if (parsed->scheme == "https") return parsed;
  if (allow_loopback_http && loopback && parsed->scheme == "http") return parsed;
  return fail(std::string(HTTPS_REQUIRED));
}

std::string canonicalize_api_host(std::string_view host) {
  const std::string normalized = normalize_host(host);
  // The longer earlier domain is tried first, so a name under it never matches the shorter.
  std::array<std::string_view, 2> earlier{hosts::EARLIER_APEX_DOMAIN, hosts::EARLIER_APEX_DOMAIN_2};
  if (earlier[0].size() < earlier[1].size()) std::swap(earlier[0], earlier[1]);
  for (std::string_view domain : earlier) {
    if (normalized == domain) return std::string(hosts::APEX_DOMAIN);
  }
  for (std::string_view domain : earlier) {
    if (ends_with_label(normalized, domain)) {
      // Keeps the labels with their dot: with "old.x" as the earlier domain, "api.old.x" keeps its
      // first 9 - 5 = 4 characters, "api.".
      return normalized.substr(0, normalized.size() - domain.size()) +
             std::string(hosts::APEX_DOMAIN);
    }
  }
  return normalized;
}

Result<url::Url> checked_api_base_url(std::string_view text, bool allow_loopback_http) {
  QUARN_TRY(url::Url parsed, checked_https_url(text, allow_loopback_http));
  const std::string host = normalize_host(parsed.host.value_or(""));
  const bool loopback = is_loopback_host(host);
  if (!parsed.path.empty() && parsed.path != "/") return fail(std::string(BASE_HAS_PATH));
  if (parsed.query) return fail(std::string(BASE_HAS_QUERY));
  const std::string canonical = canonicalize_api_host(host);
  // Loopback may use any port and skips the first-party list.
  if (!loopback) {
    if (parsed.port && *parsed.port != 443) return fail(std::string(CUSTOM_PORT));
    if (!is_first_party(canonical)) return fail(first_party_refusal());
  }
  // The returned URL carries the canonical host, so later requests go to the name that was
  // checked.
  if (parsed.host && canonical != *parsed.host) parsed.host = canonical;
  if (parsed.path.empty()) parsed.path = "/";
  return parsed;
}

// Not an allow-list: an unrelated host also gives false, so it has to be checked elsewhere.
bool mutation_api_is_blocked(std::string_view host) {
  const std::string canonical = canonicalize_api_host(host);
  if (canonical == hosts::SHARE_API_HOST) return false;
  return canonical == hosts::APEX_DOMAIN || canonical == hosts::WEB_FRONT_HOST ||
         canonical == hosts::SECOND_API_HOST || canonical == hosts::STAGING_HOST;
}

Result<url::Url> checked_storage_upload_url(std::string_view text) {
  // False refuses loopback http here even in test builds.
  QUARN_TRY(url::Url parsed, checked_https_url(text, false));
  const std::string host = normalize_host(parsed.host.value_or(""));
  const std::string_view provider = hosts::STORAGE_PROVIDER_DOMAIN;
  const bool approved = host == provider || ends_with_label(host, provider);
  // The parser drops an explicit 443 on https, so any port left is another one.
  if (!approved || parsed.port) return fail(std::string(UNAPPROVED_STORAGE));
  return parsed;
}

}  // namespace quarn::origin
