// The registry of the user's osu! installations, stable or lazer, with an optional default.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarn/common/json.hpp"
#include "quarn/common/poison_mutex.hpp"
#include "quarn/common/result.hpp"

namespace quarn::library {

struct InstallationRecord {
  std::int64_t id = 0;
  std::string name;
  // "stable" or "lazer"
  std::string kind;
  // The folder exactly as registered.
  std::string path;
  bool is_default = false;
  // From list(): whether the folder is a directory right now; from register_installation():
  // the stored flag, always true.
  bool available = false;

  bool operator==(const InstallationRecord&) const = default;
};

ordered_json to_json(const InstallationRecord& record);

// Held for the whole of a registration, a removal, a change of the default and a rescan, so
// none of them overlaps another within the process.
inline PoisonMutex SCAN_LOCK;
using RegistryLock = PoisonMutex::Guard;

// Asks a running rescan to stop; the rescan clears it when it starts.
inline std::atomic<bool> SCAN_CANCELLED{false};

inline constexpr std::string_view SCAN_LOCK_UNAVAILABLE = "Library scan lock is unavailable";
inline constexpr std::string_view SCAN_RUNNING =
    "A library scan is running; try again when it finishes.";

// SCAN_LOCK for a change of the registry. The changes run on the one command thread, so they
// never wait for a rescan: while one holds the lock they fail at once with SCAN_RUNNING.
Result<RegistryLock> lock_registry();

// Registers a folder, or renames and re-kinds it when that exact path text is registered.
Result<InstallationRecord> register_installation(const std::string& path, const std::string& kind,
                                                 const std::string& name);

// Every installation in id order, `available` recomputed from the file system.
Result<std::vector<InstallationRecord>> list();

// The installation with this id, `available` recomputed as list() does; nothing when no
// installation has it. Callers tell the user which of its facts stops them.
Result<std::optional<InstallationRecord>> find_installation(std::int64_t installation_id);

Status set_default(std::int64_t installation_id);

// Removes the installation and, by cascade, its indexed rows. Succeeds when no such id exists.
Status unregister(std::int64_t installation_id);
// The same under a lock the caller took, so that its own clean-up happens only when the
// removal is not refused.
Status unregister(const RegistryLock& lock, std::int64_t installation_id);

}  // namespace quarn::library
