// Archives written from local folders, and the export of local content to a chosen path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "quarn/common/result.hpp"

namespace quarn::archive {

inline constexpr std::size_t MAX_PACKAGED_FILES = 50'000;
inline constexpr std::size_t MAX_WALK_DEPTH = 16;

// Writes every file of the folder into a new archive of the kind ("osz" or "osk") under a
// temporary name beside the output, then renames it onto the output.
Status package_local_folder(const std::filesystem::path& source,
                            const std::filesystem::path& output, const std::string& kind);

// Copies a valid archive of the kind, or packages the folder of an .osu file or a folder and
// validates the result. Returns the path written, as text.
Result<std::string> export_local_content(const std::string& source_path,
                                         const std::string& destination_path,
                                         const std::string& kind);

struct HashedOsz {
  std::string sha256;
  std::string title;
  std::string artist;
  std::string creator;
  std::string version;
  std::uint64_t size = 0;
  bool valid = false;
};

// A light check of an .osz: its digest and the names of its entries. Failures carry the
// texts "IO error: {}", "ZIP error: {}", "Invalid archive: missing essential content" and
// "Dangerous file found: {}".
Result<HashedOsz> validate_and_hash_osz(const std::filesystem::path& path);

}  // namespace quarn::archive
