// The rule every share-service request applies to the stored access token before sending it.
#pragma once

#include <string_view>

namespace quarn::upload {

inline constexpr std::string_view INVALID_SESSION = "A valid account session is required";
inline constexpr std::string_view NO_SAVED_SESSION = "A saved account session is required";

// 1 to 512 bytes and no character of the Unicode White_Space set.
bool valid_access_token(std::string_view token);

}  // namespace quarn::upload
