#include "quarn/library/lazer_opt_in.hpp"

#include "quarn/library/database.hpp"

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

}  // namespace quarn::library
