// Turning uploaded packages into a share on the service.
#pragma once

#include <stop_token>
#include <string_view>

#include "quarn/common/http.hpp"
#include "quarn/common/json.hpp"
#include "quarn/common/result.hpp"
#include "quarn/upload/wire_records.hpp"

namespace quarn::upload {

// The service's answer to share creation is read up to this size.
inline constexpr std::uint64_t SHARE_CREATION_REPLY_CAP = http::JSON_REPLY_CAP;

// 1 to 500 digests of 64 hexadecimal digits, a title of at most 128 bytes, a PIN of at most 32
// bytes and 1 to 365 days.
[[nodiscard]] Status validate_share_request(const ShareCollectionRequest& request);

// Creates the share with the account's stored access token and answers with the service's JSON
// reply as it came (the share code among it).
[[nodiscard]] Result<json> create_share_collection(std::string_view access_token,
                                                   std::string_view base,
                                                   const ShareCollectionRequest& request,
                                                   std::stop_token stop = {});

}  // namespace quarn::upload
