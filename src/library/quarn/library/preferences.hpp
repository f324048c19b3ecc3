// The interface preferences kept in the library database, and the restore of a settings backup
// into it.
#pragma once

#include <optional>

#include "quarn/common/result.hpp"
#include "quarn/library/settings_backup.hpp"
#include "quarn/library/transfer_limits.hpp"

namespace quarn::library {

// Checks the two values ("Invalid settings preference") and stores both rows in one
// transaction.
Status save_backup_preferences(const settings_backup::Preferences& preferences);

// The stored preferences, none when neither row exists; one row alone fails with "Saved
// preferences are incomplete", a value not allowed with "Saved preferences are invalid".
Result<std::optional<settings_backup::Preferences>> load_backup_preferences();

// Stores the preferences and the transfer limits of a restore together, or nothing.
Status apply_settings_backup(const settings_backup::Preferences& preferences,
                             const transfer_limits::TransferLimits& limits);

}  // namespace quarn::library
