#include "quarn/platform/secret_service.hpp"

#include <libsecret/secret.h>

namespace quarn::platform::secret_service {
namespace {

const SecretSchema* schema() {
  static const SecretSchema SCHEMA = {"ex.quarn.desktop.Credential",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &SCHEMA;
}

// A store that cannot be reached at all (no Secret Service on the bus, no default keyring) or that
// is locked is one thing to the user: the keyring has to be unlocked or started first.
std::string take_error(GError* error) {
  const bool unreachable = error->domain == SECRET_ERROR ? error->code == SECRET_ERROR_IS_LOCKED
                                                         : error->domain == G_DBUS_ERROR;
  std::string text = error->message != nullptr ? error->message : "unknown error";
  g_error_free(error);
  if (unreachable) return std::string(KEYRING_UNAVAILABLE);
  return "Secret Service error: " + text;
}

// A locked collection answers lookups as if the entry were missing, so ask it first. Only the
// default collection's proxy is made: loading every collection would also load every item, and
// an item that another process removes meanwhile would fail this call.
Status require_unlocked() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) {
    // Without a service there is nothing to ask: no session bus, or no keyring daemon on it.
    if (error != nullptr) g_error_free(error);
    return fail(std::string(KEYRING_UNAVAILABLE));
  }
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  g_object_unref(service);
  if (error != nullptr) return fail(take_error(error));
  if (collection == nullptr) return fail(std::string(KEYRING_UNAVAILABLE));
  const bool locked = secret_collection_get_locked(collection) != FALSE;
  g_object_unref(collection);
  if (locked) return fail(std::string(KEYRING_UNAVAILABLE));
  return ok();
}

}  // namespace

Result<std::optional<std::string>> lookup(std::string_view service, std::string_view account) {
  QUARN_TRY_STATUS(require_unlocked());
  const std::string s(service);
  const std::string a(account);
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(),
                                             "account", a.c_str(), nullptr);
  if (error != nullptr) return fail(take_error(error));
  if (value == nullptr) return std::optional<std::string>();
  std::string text(value);
  secret_password_free(value);
  return std::optional<std::string>(std::move(text));
}

Status store(std::string_view service, std::string_view account, std::string_view secret) {
  QUARN_TRY_STATUS(require_unlocked());
  const std::string s(service);
  const std::string a(account);
  const std::string v(secret);
  const std::string label = "quarn desktop: " + a;
  GError* error = nullptr;
  const gboolean stored = secret_password_store_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), nullptr, &error, "service",
      s.c_str(), "account", a.c_str(), nullptr);
  if (error != nullptr) return fail(take_error(error));
  if (stored == FALSE) return fail("Secret Service error: the entry was not stored");
  return ok();
}

Result<bool> clear(std::string_view service, std::string_view account) {
  QUARN_TRY_STATUS(require_unlocked());
  const std::string s(service);
  const std::string a(account);
  GError* error = nullptr;
  const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service",
                                                      s.c_str(), "account", a.c_str(), nullptr);
  if (error != nullptr) return fail(take_error(error));
  return removed != FALSE;
}

}  // namespace quarn::platform::secret_service
