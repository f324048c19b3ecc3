/*
 * Lets a lazer installation through by its id when the opt-in is on and the record is registered,
 * of kind "lazer" and available.
 */
#include "quarn/lazer/installation_gate.hpp"

#include "quarn/library/lazer_opt_in.hpp"

namespace quarn::lazer_library {

Result<library::InstallationRecord> resolve_authorized_lazer_installation(
    std::int64_t installation_id) {
  // Tested first, so with the feature off the installations are not even listed.
  if (!library::is_lazer_opt_in_enabled()) {
    return fail(std::string(library::LAZER_DISABLED));
  }
  QUARN_TRY(auto installations, library::list());
  for (auto& record : installations) {
    if (record.id != installation_id) continue;
    if (record.kind != "lazer")
      return fail("Selected installation is not an osu!lazer installation");
    if (!record.available) return fail("Selected installation is currently unavailable");
    return std::move(record);
  }
  return fail("Selected installation is not registered");
}

}  // namespace quarn::lazer_library
