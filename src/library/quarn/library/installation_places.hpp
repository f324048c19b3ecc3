// Where a registered installation may be reached: its folder and, for a stable one, the Songs
// and Skins folders its configuration names, resolved when it was registered (or last
// rescanned) and stored with it. Whatever the folders say later, a link swapped in or a
// configuration rewritten, reaches no further than these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quarn/common/files.hpp"
#include "quarn/common/result.hpp"
#include "quarn/common/sqlite.hpp"
#include "quarn/library/installations.hpp"

namespace quarn::library {

inline constexpr std::string_view NOT_CHOSEN =
    "This location was not chosen in this app. Choose it with the file dialog first.";
inline constexpr std::string_view INSTALLATION_CHANGED =
    "This installation's folder has changed since it was added; add it again.";

struct InstallationPlaces {
  // All three with links, "." and ".." taken out.
  std::filesystem::path folder;
  // "{st_dev}:{st_ino}" of the folder, so that one replaced at the same place is told apart.
  std::string identity;
  // Stable installations only; absent when the configuration names a place that cannot be
  // reached (through /proc, say).
  std::optional<std::filesystem::path> songs;
  std::optional<std::filesystem::path> skins;

  // The folders a command may reach for this installation.
  std::vector<std::filesystem::path> roots() const;
  bool operator==(const InstallationPlaces&) const = default;
};

// Resolves the places of an installation folder now.
Result<InstallationPlaces> resolve_places(const std::filesystem::path& folder,
                                          std::string_view kind);

Status store_places(sqlite::Database& db, std::int64_t installation_id,
                    const InstallationPlaces& places);

// The stored places, once the folder is seen to resolve to the stored folder still (with the
// same identity); INSTALLATION_CHANGED otherwise, also for an installation stored without them.
Result<InstallationPlaces> checked_places(const InstallationRecord& installation);

// An installation's places taken again as a rescan takes them: the folder checked as
// checked_places() checks it and kept open, the Songs and Skins folders resolved from its
// configuration as it is now (read beneath the open folder), and those opened for reading with
// no link on the way. A place that is not a folder now is not opened.
struct OpenedPlaces {
  InstallationPlaces places;
  files::OpenedFolder folder;
  std::optional<files::OpenedFolder> songs;
  std::optional<files::OpenedFolder> skins;
};
Result<OpenedPlaces> reopen_places(const InstallationRecord& installation);

// checked_places() for every registered installation whose places still hold; the others
// grant nothing.
std::vector<InstallationPlaces> standing_places();

// The stored Songs and Skins folders of a stable installation that still holds; NOT_CHOSEN when
// its configuration named a place that could not be stored.
struct StableFolders {
  std::filesystem::path songs;
  std::filesystem::path skins;
};
Result<StableFolders> stable_folders(const InstallationRecord& installation);

}  // namespace quarn::library
