// Where a stable installation keeps its content, and the naming rule for its folders and files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "quarn/common/files.hpp"

namespace quarn::indexer {

enum class NameKind { file, folder };

// The name to show for a path's last component: a folder's whole name ("1 Mr. Smith" stays
// whole), a file's stem (the name without its last extension; a name whose only dot is its
// first character stays whole). "Unknown" when there is no last component, it is "..", or the
// name is not valid UTF-8.
std::string display_name(const std::filesystem::path& path, NameKind kind);

// The Songs folder of the installation at the registered path: the path itself when it is a
// Songs folder, else the BeatmapDirectory of the osu!.*.cfg files (the current user's first),
// else "Songs" in the installation folder. Never fails and tests no existence.
std::filesystem::path stable_songs_directory(const std::filesystem::path& installation);
// The same for the installation folder opened already, whose configuration is read beneath its
// descriptor.
std::filesystem::path stable_songs_directory(const files::OpenedFolder& installation);

// The Skins folder: the path itself when it is a Skins folder, else "Skins" beside a Songs
// path or inside the installation folder. Reads no configuration.
std::filesystem::path stable_skins_directory(const std::filesystem::path& installation);

// The folder named by the first usable BeatmapDirectory value of the installation folder's
// osu!.*.cfg files, or nothing.
std::optional<std::filesystem::path> stable_beatmap_directory(
    const std::filesystem::path& installation_folder);

}  // namespace quarn::indexer
