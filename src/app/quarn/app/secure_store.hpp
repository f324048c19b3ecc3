// Session tokens and the device identifier, kept per account in the desktop's credential store.
// Entries written under the earlier brand's service are copied forward on first read.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/common/result.hpp"

namespace quarn::secure_store {

inline constexpr std::string_view SERVICE = "ex.quarn.desktop";
inline constexpr std::string_view LEGACY_SERVICE = "ex.tolvek.osu.desktop";
// The account under which the device identifier is kept; no session may use it.
inline constexpr std::string_view DEVICE_ACCOUNT = "device-uuid";
// The longest account id in bytes that is looked up, stored or removed.
inline constexpr std::size_t MAX_ACCOUNT_BYTES = 256;
// A session record with the longest offline grant (16,384 characters) and two tokens stays far
// below this; the cap only keeps the page from filling the keyring.
inline constexpr std::size_t MAX_SECRET_BYTES = 64 * 1024;

// The stored value of an account.
struct SessionCredentials {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> offline_grant;

  bool operator==(const SessionCredentials&) const = default;
};

// Compact JSON with exactly the three members in order; a missing grant is written as null.
std::string write_session(const SessionCredentials& record);
// Fails unless the text is one JSON object with both tokens as strings and the grant a string,
// null or absent; unknown members are ignored, repeated ones refused.
Result<SessionCredentials> parse_session(std::string_view text);
// A stored text as a record: an unreadable one is taken whole as a bare access token.
SessionCredentials read_stored_text(std::string_view text);

// The incoming grant when there is one (an empty text counts), else the stored one.
std::optional<std::string> preserve_or_replace_grant(std::optional<std::string> stored,
                                                     std::optional<std::string> incoming);

// How the store reaches the credential store. A missing entry is never a failure: get_password
// gives nullopt and delete_credential false.
class KeyringProvider {
 public:
  virtual ~KeyringProvider() = default;
  virtual Result<std::optional<std::string>> get_password(std::string_view service,
                                                          std::string_view account) = 0;
  // Creates or replaces the entry; a failed write leaves the previous entry as it was.
  virtual Status set_password(std::string_view service, std::string_view account,
                              std::string_view secret) = 0;
  // true when an entry was removed, false when there was none.
  virtual Result<bool> delete_credential(std::string_view service, std::string_view account) = 0;
};

// The Secret Service, with the attributes `service` and `account`. Holds no state; there is
// no plaintext fallback when the service cannot be reached.
class DefaultKeyringProvider final : public KeyringProvider {
 public:
  Result<std::optional<std::string>> get_password(std::string_view service,
                                                  std::string_view account) override;
  Status set_password(std::string_view service, std::string_view account,
                      std::string_view secret) override;
  Result<bool> delete_credential(std::string_view service, std::string_view account) override;
};

KeyringProvider& default_provider();

// The device identifier rule over three entry operations, so that it can run without a store:
// read under the current service, read under the legacy service, write under the current one.
using ReadEntry = std::function<Result<std::optional<std::string>>()>;
using WriteEntry = std::function<Status(std::string_view)>;
Result<std::string> get_or_create_uuid_with(const ReadEntry& read_current,
                                            const ReadEntry& read_legacy,
                                            const WriteEntry& write_current);

// Keeps no cache: every operation reads and writes the credential store at once, so a new
// store may be made for every operation.
class SecureTokenStore {
 public:
  explicit SecureTokenStore(KeyringProvider& provider = default_provider());
  SecureTokenStore(KeyringProvider& provider, std::string service, std::string legacy_service);

  const std::string& service() const { return service_; }
  const std::string& legacy_service() const { return legacy_service_; }

  // The account's record, or nullopt when neither service holds one. Any name but the device
  // entry's is looked up as given, the empty one included; the writes refuse an empty name.
  Result<std::optional<SessionCredentials>> read_session(std::string_view account) const;
  // The record's access token.
  Result<std::optional<std::string>> read(std::string_view account) const;
  // The record's refresh token; nullopt also when it is empty.
  Result<std::optional<std::string>> read_refresh(std::string_view account) const;
  Status store_session_with_grant(std::string_view account, std::string_view access_token,
                                  std::string_view refresh_token,
                                  std::optional<std::string> offline_grant) const;
  // Keeps the stored grant when none is given.
  Status store_refreshed_session(std::string_view account, std::string_view access_token,
                                 std::string_view refresh_token,
                                 std::optional<std::string> offline_grant) const;
  // Removes the account's entries under both services.
  Status remove(std::string_view account) const;
  Result<std::string> get_or_create_device_uuid() const;

 private:
  KeyringProvider* provider_;
  std::string service_;
  std::string legacy_service_;
};

}  // namespace quarn::secure_store
