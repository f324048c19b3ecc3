// The desktop's credential store (the Secret Service, through libsecret), addressed by the
// attributes `service` and `account`. A missing entry is told apart from a failure; there is
// never a plaintext fallback.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quarn/common/result.hpp"

namespace quarn::platform::secret_service {

// The failure of every operation while the store is locked or cannot be reached.
inline constexpr std::string_view KEYRING_UNAVAILABLE =
    "The desktop keyring is locked or unavailable; unlock it and try again.";

// The stored text, or nullopt when there is no entry.
Result<std::optional<std::string>> lookup(std::string_view service, std::string_view account);
Status store(std::string_view service, std::string_view account, std::string_view secret);
// true when an entry was removed, false when there was none.
Result<bool> clear(std::string_view service, std::string_view account);

}  // namespace quarn::platform::secret_service
