/*
 * Stores the user's consent to lazer access as a setting and lets a lazer installation be resolved
 * only while it is given. Any value but the exact text "true", a missing one or a failed read
 * counts as refusal.
 */
#include "quarn/library/lazer_opt_in.hpp"

#include "quarn/library/database.hpp"
#include "quarn/library/installation_places.hpp"

namespace quarn::library {

Status set_lazer_opt_in(bool enabled) {
  QUARN_TRY(auto db, connection());
  return store_setting(db, "lazer_opt_in", enabled ? "true" : "false");
}

bool is_lazer_opt_in_enabled() {
  auto db = connection();
  if (!db) return false;
  const auto value = read_setting(*db, "lazer_opt_in");
  return value && *value && **value == "true";
}

// Consent is checked first, so a refusal reveals nothing about the id. The last check makes sure
// that the path still leads to the folder recorded at registration.
Result<InstallationRecord> resolve_authorized_lazer_installation(std::int64_t installation_id) {
  if (!is_lazer_opt_in_enabled()) {
    return fail(std::string(LAZER_DISABLED));
  }
  QUARN_TRY(auto found, find_installation(installation_id));
  if (!found) return fail("Selected installation is not registered");
  if (found->kind != "lazer") return fail("Selected installation is not an osu!lazer installation");
  if (!found->available) return fail("Selected installation is currently unavailable");
  QUARN_TRY_STATUS(checked_places(*found));
  return std::move(*found);
}

}  // namespace quarn::library
