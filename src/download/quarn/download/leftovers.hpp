// The sweep of temporary files and folders that a copy of the program left behind when it ended
// in the middle of an import or a download. Each such name carries the process id of its
// maker; an entry is removed only when that process is gone, so the work of a running copy
// (this one included) is never touched. Links are never followed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace quarn::leftovers {

// The hidden copy made in a lazer "Imports" folder: ".quarn-{pid}-{seq}.part".
inline constexpr std::string_view IMPORT_COPY_PREFIX = ".quarn-";
inline constexpr std::string_view IMPORT_COPY_SUFFIX = ".part";

// The kinds of folder a sweep looks in; each holds its own kinds of names.
enum class Place {
  // Songs and Skins of a stable installation: ".tolvek-map-{pid}-{seq}" and
  // ".quarn-skin-{pid}-{seq}" folders.
  stable_content,
  // The system temporary folder: the staging folders of share and catalog imports.
  temp_folder,
  // A download destination: ".tolvek-{id}-{pid}-{ns}-{seq}.osz|osk" files.
  download_folder,
  // A lazer "Imports" folder: the hidden copies, also in the older form
  // ".{name}.{pid}.{seq}.tmp".
  lazer_imports,
};

// The maker's process id when `name` is one of the program's own temporary names for `place`;
// `folder` says whether the entry is a folder.
std::optional<std::uint64_t> owner_of(std::string_view name, Place place, bool folder);

using AliveTest = std::function<bool(std::uint64_t)>;

// Removes the entries of `folder` that belong to `place` and whose maker is not alive; returns
// how many were removed. A folder that cannot be listed is passed over.
std::size_t sweep_folder(const std::filesystem::path& folder, Place place, const AliveTest& alive);

// Sweeps the Songs and Skins folders of every registered stable installation, the "Imports"
// folder of every registered lazer installation, the system temporary folder and the folders
// of the destinations recorded in the download queue. Nothing fails: what cannot be read is
// passed over.
void sweep_all();
void sweep_all(const AliveTest& alive);

}  // namespace quarn::leftovers
