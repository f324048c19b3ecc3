// Talking to the share service about a share: its manifest for a code and PIN, and the download
// grants of a selection. Neither call carries an account: the code and PIN are the credentials.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/common/result.hpp"
#include "quarn/common/url.hpp"
#include "quarn/download/share_records.hpp"

namespace quarn::share_download {

// One lookup or grant request, from the connection until the last byte of the reply, which is
// read up to MAX_REPLY_BYTES: above it REPLY_TOO_LARGE, broken off REPLY_UNREADABLE.
inline constexpr std::chrono::seconds TRANSFER_TIMEOUT{300};

inline constexpr std::string_view REPLY_UNREADABLE = "Share API response could not be read";

// An absolute https address without user name, password or fragment.
[[nodiscard]] Result<url::Url> checked_https(std::string_view text);

// A granted download address: checked_https, then the object-storage host allow-list and its
// default port, since the address comes from the service and is fetched without a question.
[[nodiscard]] Result<url::Url> checked_download_url(std::string_view text);

// The validated manifest of the share.
[[nodiscard]] Result<ShareLookup> lookup_collection(std::string_view base, std::string_view code,
                                                    std::string_view pin,
                                                    std::stop_token stop = {});

// One checked grant per selected digest, in the service's order.
[[nodiscard]] Result<std::vector<ShareItemGrant>> request_grants(
    std::string_view base, std::string_view code, std::string_view pin,
    const std::vector<std::string>& items, std::stop_token stop = {});

}  // namespace quarn::share_download
