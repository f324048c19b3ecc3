/*
 * Holds a process-wide path to the companion and returns it when it names a regular file,
 * otherwise an error.
 */
#include "quarn/lazer/locator_pending.hpp"

#include <mutex>
#include <shared_mutex>

namespace quarn::lazer_library {
namespace {
std::shared_mutex OVERRIDE_LOCK;
std::optional<std::filesystem::path> OVERRIDE;
}  // namespace

std::optional<std::filesystem::path> get_test_companion_override() {
  // Readers share the lock and receive a copy, so a later change does not affect a path already
  // handed out.
  std::shared_lock lock(OVERRIDE_LOCK);
  return OVERRIDE;
}

void set_test_companion_override(std::optional<std::filesystem::path> path) {
  std::unique_lock lock(OVERRIDE_LOCK);
  OVERRIDE = std::move(path);
}

Result<std::filesystem::path> rirar_evovorozi_path() {
  std::error_code ec;
  // With the error code given, a failed file check counts as not found and does not throw.
  if (auto o = get_test_companion_override(); o && std::filesystem::is_regular_file(*o, ec))
    return *o;
  return fail(
      "RirarEvovorozi sidecar binary was not found. Ensure RirarEvovorozi is installed or set "
      "RIRAR_EVOVOROZI_BIN.");
}

}  // namespace quarn::lazer_library
