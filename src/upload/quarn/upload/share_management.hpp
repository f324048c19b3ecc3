// The signed-in user's own shares: one page of them at a time, and revoking one. Replies are
// capped (REPLY_CAP), read as their records ("Share-management response exceeded the allowed
// size" above the cap, "Share-management response was invalid" for anything that is not the
// record) and checked member by member before anything reaches the page.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/common/json.hpp"
#include "quarn/common/result.hpp"
#include "quarn/common/url.hpp"

namespace quarn::upload::share_management {

inline constexpr std::uint64_t REPLY_CAP = 262'144;

struct MyShare {
  std::string share_code;
  std::string title;
  bool is_public = false;
  bool pin_protected = false;
  std::uint64_t items_count = 0;
  std::string created_at;
  std::string expires_at;
  std::optional<std::string> revoked_at;
};

struct MySharesResponse {
  std::uint64_t count = 0;
  std::vector<MyShare> results;
};

struct RevokeResponse {
  std::string share_code;
  bool revoked = false;
};

// All eight members of every share, "revoked_at" null when absent.
ordered_json to_json(const MySharesResponse& page);

// The base address after the origin policy and the share-management host rule.
[[nodiscard]] Result<url::Url> checked_development_api(std::string_view base);
[[nodiscard]] Status validate_token(std::string_view access_token);
bool valid_share_code(std::string_view code);
[[nodiscard]] Status validate_page(const MySharesResponse& page, std::uint64_t limit);

// Both take the account's stored access token; reading it from the credential store is the
// caller's first step.
[[nodiscard]] Result<MySharesResponse> list_my_shares(std::string_view access_token,
                                                      std::string_view base, std::uint64_t limit,
                                                      std::uint64_t offset,
                                                      std::stop_token stop = {});
[[nodiscard]] Status revoke_my_share(std::string_view access_token, std::string_view base,
                                     std::string_view code, std::stop_token stop = {});

}  // namespace quarn::upload::share_management
