// Lookups that cannot leave a folder: the path is resolved by the kernel relative to an open
// descriptor of the folder, so what was checked is what is opened, whatever a link or a
// renamed folder on the way says afterwards.
#pragma once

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

}  // namespace quarn::files
