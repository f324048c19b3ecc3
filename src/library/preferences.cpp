/*
 * Saves and loads the language and theme preferences, and stores the transfer limits together with
 * them when a settings backup is applied. Values are validated before a transaction begins, so bad
 * input writes nothing, and a failed write leaves the earlier values in place.
 */
#include "quarn/library/preferences.hpp"

#include "quarn/common/sqlite.hpp"
#include "quarn/library/database.hpp"

namespace quarn::library {
namespace {

// Saved values are found under these keys; a renamed key would leave them unread.
constexpr std::string_view LANGUAGE_KEY = "backup_language";
constexpr std::string_view THEME_KEY = "backup_theme";
constexpr std::string_view LIMITS_KEY = "transfer_limits";

// Begins no transaction, so the caller must hold one: otherwise a failure at the theme would leave
// the new language beside the old theme.
Status store_preferences(sqlite::Database& db, const settings_backup::Preferences& preferences) {
  QUARN_TRY_STATUS(store_setting(db, LANGUAGE_KEY, preferences.language));
  return store_setting(db, THEME_KEY, preferences.theme);
}

}  // namespace

Status save_backup_preferences(const settings_backup::Preferences& preferences) {
  if (!settings_backup::is_valid(preferences)) return fail("Invalid settings preference");
  QUARN_TRY(auto db, connection());
  QUARN_TRY(auto transaction, sqlite::Transaction::begin(db));
  QUARN_TRY_STATUS(store_preferences(db, preferences));
  return transaction.commit();
}

Result<std::optional<settings_backup::Preferences>> load_backup_preferences() {
  QUARN_TRY(auto db, connection());
  QUARN_TRY(const auto language, read_setting(db, LANGUAGE_KEY));
  QUARN_TRY(const auto theme, read_setting(db, THEME_KEY));
  // Neither value means that nothing was saved yet, which is no error. One without the other is.
  if (!language && !theme) return std::optional<settings_backup::Preferences>();
  if (!language || !theme) return fail("Saved preferences are incomplete");
  settings_backup::Preferences preferences{*language, *theme};
  if (!settings_backup::is_valid(preferences)) return fail("Saved preferences are invalid");
  return std::optional<settings_backup::Preferences>(std::move(preferences));
}

// The limits are encoded before the transaction begins, and all three settings are committed
// together or not at all.
Status apply_settings_backup(const settings_backup::Preferences& preferences,
                             const transfer_limits::TransferLimits& limits) {
  QUARN_TRY(auto db, connection());
  if (!settings_backup::is_valid(preferences)) return fail("Invalid settings preference");
  QUARN_TRY_STATUS(transfer_limits::validate(limits));
  const std::string encoded = transfer_limits::encode(limits);
  QUARN_TRY(auto transaction, sqlite::Transaction::begin(db));
  QUARN_TRY_STATUS(store_preferences(db, preferences));
  QUARN_TRY_STATUS(store_setting(db, LIMITS_KEY, encoded));
  return transaction.commit();
}

}  // namespace quarn::library
