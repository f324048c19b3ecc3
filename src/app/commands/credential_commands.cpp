/*
 * Lets the page read, store and delete an account's sign-in tokens and fetch the device's uuid.
 * Each handler builds its own SecureTokenStore, makes one call on it and turns the outcome into
 * the reply, so this code holds no token between commands. The handlers are registered as sync
 * commands under fixed names that callers must match. The argument structs list their JSON keys in
 * members(), and a derived one joins its own keys to its base's.
 */
#include "commands.hpp"
#include "quarn/app/secure_store.hpp"

namespace quarn::app {
namespace {

using json_read::field;
using secure_store::SecureTokenStore;

// An empty optional becomes JSON null while an empty string stays "", so the page can tell a
// missing token from a blank one.
ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// The credential store names its entries by the account alone.
struct StoredAccountArgs {
  std::string account;
  static constexpr auto members() {
    return std::tuple{field("account", &StoredAccountArgs::account)};
  }
};

// The members() here hides the base's, so it has to join the base list itself; without the
// tuple_cat the account would not be read.
struct StoreTokenArgs : StoredAccountArgs {
  std::string token;
  static constexpr auto members() {
    return std::tuple_cat(StoredAccountArgs::members(),
                          std::tuple{field("token", &StoreTokenArgs::token)});
  }
};

struct SessionArgs {
  std::string account;
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> offline_grant;
  static constexpr auto members() {
    return std::tuple{field("account", &SessionArgs::account),
                      field("accessToken", &SessionArgs::access_token),
                      field("refreshToken", &SessionArgs::refresh_token),
                      field("offlineGrant", &SessionArgs::offline_grant)};
  }
};

}  // namespace

void add_credential_commands(CommandTable& table) {
  table.add(command<StoredAccountArgs>(
      "read_access_token", Kind::sync,
      [](const StoredAccountArgs& a, CallContext&) -> Result<ordered_json> {
        // QUARN_TRY leaves the handler on failure, so a null reply means that no token was found,
        // while a store that could not be read gives an error.
        QUARN_TRY(auto token, SecureTokenStore().read(a.account));
        return optional_text(token);
      }));
  table.add(command<StoredAccountArgs>(
      "read_refresh_token", Kind::sync,
      [](const StoredAccountArgs& a, CallContext&) -> Result<ordered_json> {
        QUARN_TRY(auto token, SecureTokenStore().read_refresh(a.account));
        return optional_text(token);
      }));
  table.add(command<StoreTokenArgs>(
      "store_access_token", Kind::sync, [](const StoreTokenArgs& a, CallContext&) {
        // Goes through the full session call with an empty refresh token and no grant, so storing
        // a lone access token also drops a stored offline grant.
        return reply(
            SecureTokenStore().store_session_with_grant(a.account, a.token, "", std::nullopt));
      }));
  table.add(command<StoredAccountArgs>("delete_access_token", Kind::sync,
                                       [](const StoredAccountArgs& a, CallContext&) {
                                         return reply(SecureTokenStore().remove(a.account));
                                       }));
  table.add(command("get_or_create_device_uuid", Kind::sync,
                    [](const NoArgs&, CallContext&) -> Result<ordered_json> {
                      QUARN_TRY(auto id, SecureTokenStore().get_or_create_device_uuid());
                      return ordered_json(std::move(id));
                    }));
  // A null grant stores none, removing a stored one.
  table.add(command<SessionArgs>(
      "store_session_credentials", Kind::sync, [](const SessionArgs& a, CallContext&) {
        return reply(SecureTokenStore().store_session_with_grant(a.account, a.access_token,
                                                                 a.refresh_token, a.offline_grant));
      }));
  // A null grant keeps the stored one.
  table.add(command<SessionArgs>(
      "store_refreshed_session_credentials", Kind::sync, [](const SessionArgs& a, CallContext&) {
        return reply(SecureTokenStore().store_refreshed_session(a.account, a.access_token,
                                                                a.refresh_token, a.offline_grant));
      }));
}

}  // namespace quarn::app
