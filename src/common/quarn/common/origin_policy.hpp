// The one gate for share-service addresses: base addresses of the service, the hosts that may
// take uploads and share creation, and the object-storage addresses the service grants. Pure
// functions of their text and the build's host settings (quarn/config/service_hosts.hpp).
#pragma once

#include <string>
#include <string_view>

#include "quarn/common/result.hpp"
#include "quarn/common/url.hpp"

namespace quarn::origin {

inline constexpr std::string_view INVALID_URL = "Invalid service URL";
inline constexpr std::string_view HTTPS_REQUIRED =
    "Transfers require HTTPS (HTTP is allowed only for loopback development)";
inline constexpr std::string_view BASE_HAS_PATH = "API base URL must not contain a path";
inline constexpr std::string_view BASE_HAS_QUERY = "API base URL must not contain a query string";
inline constexpr std::string_view CUSTOM_PORT =
    "Custom ports are not allowed for public API origins";
inline constexpr std::string_view UNAPPROVED_STORAGE =
    "Upload authorization points to an unapproved object-storage host";

// "Only first-party {apex} domains or local loopback are allowed".
std::string first_party_refusal();

// The host with trailing dots removed and ASCII letters in lower case.
std::string normalize_host(std::string_view host);
// "localhost", "127.0.0.1", "::1" or "[::1]" after normalisation; nothing else.
bool is_loopback_host(std::string_view host);

// An absolute http or https URL without credentials or fragment. Plain http is accepted for a
// loopback host only when `allow_loopback_http` is set, and never in a release build, so no
// token travels in clear text to whatever listens on a local port.
[[nodiscard]] Result<url::Url> checked_https_url(std::string_view text, bool allow_loopback_http);

// A share-service base address: an origin (path "/", no query) on a first-party host, or on
// loopback; the host comes back in canonical form.
[[nodiscard]] Result<url::Url> checked_api_base_url(std::string_view text,
                                                    bool allow_loopback_http);

// The host normalised, with names under an earlier brand's domain moved onto the apex domain.
std::string canonicalize_api_host(std::string_view host);

// True for a first-party host other than the share API host.
bool mutation_api_is_blocked(std::string_view host);

// An https address on the object-storage provider's domain, default port only.
[[nodiscard]] Result<url::Url> checked_storage_upload_url(std::string_view text);

}  // namespace quarn::origin
