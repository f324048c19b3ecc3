// Verifier of offline grants: compact JWS tokens signed with Ed25519 that bind an account, a
// device, a time window and a set of scopes. The trusted keys always come from the caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::offline_grant {

enum class VerifyError { invalid_format, invalid_signature_or_key, claims_rejected };

// "invalid grant format", "invalid grant signature or key", "grant claims rejected".
std::string_view message(VerifyError error);

struct Header {
  std::string alg;
  std::string typ;
  std::string kid;
};

struct Claims {
  std::string iss;
  std::string aud;
  std::string sub;
  std::string device_id;
  std::int64_t iat = 0;
  std::int64_t exp = 0;
  std::vector<std::string> scopes;
  std::int64_t security_version = 0;

  bool operator==(const Claims&) const = default;
};

using PublicKey = std::array<unsigned char, 32>;
// Key identifier → raw Ed25519 public key.
using TrustedKeys = std::map<std::string, PublicKey, std::less<>>;

inline constexpr std::size_t MAX_TOKEN_BYTES = 16384;
inline constexpr std::size_t MAX_HEADER_BYTES = 1024;
inline constexpr std::size_t MAX_PAYLOAD_BYTES = 8192;
inline constexpr std::size_t SIGNATURE_BYTES = 64;
inline constexpr std::int64_t CLOCK_SKEW_SECONDS = 300;
inline constexpr std::int64_t MAX_LIFETIME_SECONDS = 7'776'000;  // 90 days

// The share service's web origins whose grants are accepted, compared exactly.
inline constexpr std::array<std::string_view, 3> ACCEPTED_ISSUERS = {
    "https://quarn.example",
    "https://www.quarn.example",
    "https://share.quarn.example",
};
inline constexpr std::array<std::string_view, 2> ACCEPTED_AUDIENCES = {"quarn",
                                                                       "tolvek-osu-desktop"};
inline constexpr std::array<std::string_view, 5> ALLOWED_SCOPES = {
    "local:maps", "local:skins", "cached:browse", "offline:queue", "cached:reimport"};

// Unpadded base64url (letters, digits, "-" and "_").
std::string encode_segment(std::string_view bytes);

// Unpadded base64url with only the canonical encoding accepted; fails when the decoded bytes
// would exceed the cap.
std::expected<std::string, VerifyError> decode_segment(std::string_view segment,
                                                       std::size_t max_bytes);

// Checks form, signature and claims in that order; the first failure decides the error.
// Touches no clock: the current time (seconds since the Unix epoch) is given.
std::expected<Claims, VerifyError> verify_offline_grant(std::string_view token,
                                                        const TrustedKeys& keys,
                                                        std::string_view expected_account,
                                                        std::string_view expected_device,
                                                        std::int64_t now);

}  // namespace quarn::offline_grant
