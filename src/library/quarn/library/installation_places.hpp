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
  // The identities of those two when they were stored: empty for one that was not there then
  // (taken at its first use), none for a row stored by a build that kept none.
  std::optional<std::string> songs_identity;
  std::optional<std::string> skins_identity;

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
// same identity), and the stored Songs and Skins folders, opened with no link on the way, to be
// the folders stored (one that is gone passes here); INSTALLATION_CHANGED otherwise, also for
// an installation stored without them.
Result<InstallationPlaces> checked_places(const InstallationRecord& installation);

// An installation's places taken again as a rescan takes them: checked as checked_places()
// checks them, the folder kept open, and the Songs and Skins folders its configuration names
// now taken in the stored ones' stead only where they are the same folders (INSTALLATION_CHANGED
// where they are not, the stored ones kept), opened for reading with no link on the way. A
// place that is not there now is not opened.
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

// The stored Songs or Skins folder of a stable installation, checked as stable_folders() checks
// it and opened with no link on the way, for a command given the installation by id to write
// beneath. One that is gone is a change (INSTALLATION_CHANGED), unless it was missing when it
// was stored too: that one is made now.
enum class StoredFolder { songs, skins };
Result<files::OpenedFolder> open_stored_folder(const InstallationRecord& installation,
                                               StoredFolder which);

}  // namespace quarn::library
