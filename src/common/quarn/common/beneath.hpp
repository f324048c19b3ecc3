// Lookups that cannot leave a folder: the path is resolved by the kernel relative to an open
// descriptor of the folder, so what was checked is what is opened, whatever a link or a
// renamed folder on the way says afterwards.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "quarn/common/files.hpp"

namespace quarn::files {

// The path with every link and "." and ".." taken out, following the path itself when it
// exists, else its nearest existing parent with the rest appended as written. Nothing when
// the path is not absolute, holds a NUL byte, or passes through /proc at any step: there one
// name means another file for every process that reads it.
std::optional<std::filesystem::path> resolve_path(const std::filesystem::path& path);

// Opens an absolute path that must hold no link in any component (a canonical path stored
// earlier, so a link put in its way since is refused rather than followed).
Result<Fd> open_without_links(const std::filesystem::path& absolute, int flags);

// Opens `relative` beneath the open folder `root`: no ".." or link may lead out of it and no
// /proc magic link is followed. Where the kernel lacks openat2, each component is opened in
// turn without following links. An empty path opens the folder itself.
Result<Fd> open_beneath(int root, const std::filesystem::path& relative, int flags);

// lstat() of what `relative` names beneath `root`, reached as open_beneath() reaches it: 0, or
// the errno of the failure.
int stat_beneath(int root, const std::filesystem::path& relative, struct stat& st);

// read_file() of the file `relative` names beneath `root`.
Result<std::string> read_file_beneath(int root, const std::filesystem::path& relative,
                                      std::uint64_t max_bytes);

// Opens the folder `relative` names beneath the open folder `root`, making each missing one on
// the way (mode 0777 less the mask). No component may be a link or "..": the names are taken
// as resolved already, so a link found among them was put there since.
Result<Fd> make_folders_beneath(int root, const std::filesystem::path& relative);

// A new file `relative` names beneath `root`, made after its folders as make_folders_beneath
// makes them; it must not exist yet, and no link is followed.
Result<Fd> create_file_beneath(int root, const std::filesystem::path& relative, int flags,
                               mode_t mode);

// The folder an absolute path names once its links are resolved, made where missing and opened
// with no link on the way.
Result<OpenedFolder> open_folder(const std::filesystem::path& path);

}  // namespace quarn::files
