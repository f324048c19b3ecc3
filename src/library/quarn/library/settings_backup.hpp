// The settings backup file: preferences, transfer limits, installations and the indexed library
// in one JSON envelope with a SHA-256 of the payload's canonical compact form. The checksum
// takes no key: it catches damage and careless edits, not forgery.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn/common/files.hpp"
#include "quarn/common/json.hpp"
#include "quarn/common/result.hpp"
#include "quarn/library/installations.hpp"
#include "quarn/library/records.hpp"
#include "quarn/library/transfer_limits.hpp"

namespace quarn::settings_backup {

inline constexpr std::uint32_t SCHEMA_VERSION = 1;
inline constexpr std::size_t MAX_BACKUP_BYTES = 8'388'608;

struct Preferences {
  // "en" or "fa"
  std::string language;
  // "dark", "light" or "system"
  std::string theme;

  bool operator==(const Preferences&) const = default;
};

bool is_valid(const Preferences& preferences);
ordered_json to_json(const Preferences& preferences);

struct BackupInstallation {
  std::string name;
  std::string kind;
  std::string path;
  bool is_default = false;

  bool operator==(const BackupInstallation&) const = default;
};

struct BackupPayload {
  std::uint32_t schema_version = SCHEMA_VERSION;
  Preferences preferences;
  std::vector<BackupInstallation> installations;
  transfer_limits::TransferLimits transfer_limits;
  indexer::LibrarySnapshot library;

  bool operator==(const BackupPayload&) const = default;
};

struct BackupPreview {
  std::uint32_t schema_version = SCHEMA_VERSION;
  std::uint64_t installation_count = 0;
  std::uint64_t beatmap_count = 0;
  std::uint64_t skin_count = 0;
  std::string language;
  std::string theme;
  transfer_limits::TransferLimits transfer_limits;
  std::vector<std::string> paths;
  bool checksum_valid = true;

  bool operator==(const BackupPreview&) const = default;
};

ordered_json to_json(const BackupPreview& preview);

// What a restore yields.
using RestoredSettings = std::pair<Preferences, transfer_limits::TransferLimits>;

// A payload of the current version; installations lose their id and availability.
BackupPayload payload(const Preferences& preferences,
                      const std::vector<library::InstallationRecord>& installations,
                      const transfer_limits::TransferLimits& limits,
                      const indexer::LibrarySnapshot& library);

// The message of the first rule the payload breaks.
Status validate(const BackupPayload& payload);

// The canonical compact form that the checksum covers.
Result<std::string> canonical_json(const BackupPayload& payload);
// 64 lower-case hexadecimal digits, or "Could not encode settings backup".
Result<std::string> digest(const BackupPayload& payload);

// The file's bytes: validated, checksummed, indented by two spaces, at most 8 MiB.
Result<std::string> encode(const BackupPayload& payload);

// What an export left out of the file: how many library entries (beatmaps and skins together)
// and why; no reason when nothing was left out.
struct ExportReport {
  std::uint64_t left_out = 0;
  std::optional<std::string> reason;

  bool operator==(const ExportReport&) const = default;
};

// {"left_out": n, "reason": text or null}
ordered_json to_json(const ExportReport& report);

// Writes the backup file, replacing one that is there (the save dialog asked first) through a
// temporary file beside it. The library is informational (a restore
// never applies it), so library entries that the format cannot carry are left out, and the
// whole library when it is too large for the file, rather than failing the export; the report
// tells the user so.
Result<ExportReport> export_to(const std::filesystem::path& path, const BackupPayload& payload);
// The same for the file `name` in an open folder: the backup lands there whatever the folder's
// path names meanwhile.
Result<ExportReport> export_to(const files::OpenedFolder& folder, const std::string& name,
                               const BackupPayload& payload);

Result<BackupPreview> preview_json(std::string_view text);
Result<BackupPreview> preview_file(const std::filesystem::path& path);
// The same for a file opened already, so that the file read is the one its opener checked.
Result<BackupPreview> preview_open_file(files::Fd fd);

// The preferences and transfer limits of a verified file. Installations and library entries in
// the file are left as they are: a restore changes settings only.
Result<RestoredSettings> apply_settings_json(std::string_view text, bool confirmed);
Result<RestoredSettings> apply_settings_file(const std::filesystem::path& path, bool confirmed);
Result<RestoredSettings> apply_open_file(files::Fd fd, bool confirmed);

}  // namespace quarn::settings_backup
