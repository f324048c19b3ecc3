// The sweep of temporary files and folders that a copy of the program left behind when it ended
// in the middle of an import or a download. Only names of the program's own forms are looked
// at, and such an entry is removed only when no process holds its lock: its maker holds it for
// as long as the entry is its work, and the system lets go of it when the maker ends, however
// it ends. The work of a running copy (this one included) is never touched, whatever process
// ids the names carry. Links are never followed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "quarn/common/files.hpp"

namespace quarn::leftovers {

// The kinds of folder a sweep looks in; each holds its own kinds of names.
enum class Place {
  // Songs and Skins of a stable installation: ".tolvek-map-{pid}-{seq}" and
  // ".quarn-skin-{pid}-{seq}" folders, and the copies an archive import makes.
  stable_content,
  // The system temporary folder: the staging folders of share and catalog imports.
  temp_folder,
  // A download destination: ".tolvek-{id}-{pid}-{ns}-{seq}.osz|osk" files, the difficulty
  // subsets cut from them, and the copies an archive import makes.
  download_folder,
  // A lazer "Imports" folder: the hidden copies, also in the older form
  // ".{name}.{pid}.{seq}.tmp".
  lazer_imports,
  // The folder of a file a save dialog returned: the packages and settings backups written
  // beside it before they take its name.
  saved_file_folder,
};

// The maker's process id when `name` is one of the program's own temporary names for `place`;
// `folder` says whether the entry is a folder.
std::optional<std::uint64_t> owner_of(std::string_view name, Place place, bool folder);

// Removes the entries of `folder` that belong to `place` and whose lock no one holds; returns
// how many were removed. A folder that cannot be listed is passed over.
std::size_t sweep_folder(const std::filesystem::path& folder, Place place);
// The same in a folder already open (O_PATH will do), known by its path.
std::size_t sweep_folder(const files::OpenedFolder& folder, Place place);

// Sweeps the Songs and Skins folders of every registered stable installation, the "Imports"
// folder of every registered lazer installation, the system temporary folder and the folders
// of the (absolute) destinations recorded in the download queue. Nothing fails: what cannot be
// read is passed over.
void sweep_all();

}  // namespace quarn::leftovers
