// The difficulties inside a beatmap set archive, and new archives that keep only some of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/common/files.hpp"
#include "quarn/common/result.hpp"

namespace quarn::archive {

inline constexpr std::uint64_t MAX_DIFFICULTY_SIZE = 2'097'152;
inline constexpr std::size_t MAX_SELECTED_DIFFICULTIES = 500;

struct BeatmapDifficulty {
  std::string path;     // the entry's name as decoded, unchanged
  std::string version;  // the difficulty name
  std::string md5;      // of the entry's content
};

// Validates the archive and lists its difficulty entries in central-directory order; the list
// is never empty.
Result<std::vector<BeatmapDifficulty>> list_beatmap_difficulties(const std::filesystem::path& path);

// The same for a beatmap archive already open, read from its descriptor.
Result<std::vector<BeatmapDifficulty>> list_open_beatmap_difficulties(int fd);

// Writes a new .osz at a path that must not exist yet, holding every entry of the source except
// directory entries and the difficulty entries not selected. The output appears only once the
// complete archive has validated. The descriptor returned holds the output's lock: while it
// lives, a sweep takes a temporary output name for this process's work.
Result<files::Fd> package_selected_difficulties(const std::filesystem::path& source,
                                                const std::filesystem::path& output,
                                                const std::vector<std::string>& selected);

// The same for a beatmap archive already open (read from its descriptor by positioned reads)
// and an output that is one name in an open folder: the output is made beneath the folder's
// descriptor, no link followed and nothing replaced, and the cut is validated through its own
// descriptor.
Result<files::Fd> package_selected_difficulties(int source, const files::OpenedFolder& folder,
                                                const std::filesystem::path& output,
                                                const std::vector<std::string>& selected);

// The "Version" of a difficulty's [Metadata] section, else the entry name's stem, else
// "Unknown difficulty".
std::string difficulty_version(std::string_view content, std::string_view entry_name);

}  // namespace quarn::archive
