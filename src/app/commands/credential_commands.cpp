#include "commands.hpp"
#include "quarn/app/secure_store.hpp"

namespace quarn::app {
namespace {

using secure_store::SecureTokenStore;

ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

Result<ordered_json> done(Status status) {
  if (!status) return fail(status.error());
  return ordered_json(nullptr);
}

CommandSpec sync(std::string name, std::vector<ArgSpec> args, Handler run) {
  return CommandSpec{std::move(name), Kind::sync, false, std::move(args), std::move(run)};
}

}  // namespace

void add_credential_commands(CommandTable& table) {
  table.add(sync("read_access_token", {arg("account", ArgType::text)},
                 [](const Args& a, CallContext&) -> Result<ordered_json> {
                   QUARN_TRY(auto token, SecureTokenStore().read(a.text("account")));
                   return optional_text(token);
                 }));
  table.add(sync("read_refresh_token", {arg("account", ArgType::text)},
                 [](const Args& a, CallContext&) -> Result<ordered_json> {
                   QUARN_TRY(auto token, SecureTokenStore().read_refresh(a.text("account")));
                   return optional_text(token);
                 }));
  table.add(sync("store_access_token", {arg("account", ArgType::text), arg("token", ArgType::text)},
                 [](const Args& a, CallContext&) {
                   return done(SecureTokenStore().store_session_with_grant(
                       a.text("account"), a.text("token"), "", std::nullopt));
                 }));
  table.add(
      sync("delete_access_token", {arg("account", ArgType::text)}, [](const Args& a, CallContext&) {
        return done(SecureTokenStore().remove(a.text("account")));
      }));
  table.add(
      sync("get_or_create_device_uuid", {}, [](const Args&, CallContext&) -> Result<ordered_json> {
        QUARN_TRY(auto id, SecureTokenStore().get_or_create_device_uuid());
        return ordered_json(std::move(id));
      }));

  const std::vector<ArgSpec> session_args = {
      arg("account", ArgType::text), arg("accessToken", ArgType::text),
      arg("refreshToken", ArgType::text), arg("offlineGrant", ArgType::optional_text)};
  // A null grant stores none, removing a stored one.
  table.add(sync("store_session_credentials", session_args, [](const Args& a, CallContext&) {
    return done(SecureTokenStore().store_session_with_grant(
        a.text("account"), a.text("accessToken"), a.text("refreshToken"),
        a.optional_text("offlineGrant")));
  }));
  // A null grant keeps the stored one.
  table.add(
      sync("store_refreshed_session_credentials", session_args, [](const Args& a, CallContext&) {
        return done(SecureTokenStore().store_refreshed_session(
            a.text("account"), a.text("accessToken"), a.text("refreshToken"),
            a.optional_text("offlineGrant")));
      }));
}

}  // namespace quarn::app
