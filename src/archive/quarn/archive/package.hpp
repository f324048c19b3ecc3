// Archives written from local folders, and the export of local content to a chosen path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "quarn/common/files.hpp"
#include "quarn/common/limits.hpp"
#include "quarn/common/result.hpp"

namespace quarn::archive {

inline constexpr std::size_t MAX_PACKAGED_FILES = limits::MAX_PACKAGED_FILES;
inline constexpr std::size_t MAX_WALK_DEPTH = limits::MAX_PACKAGE_DEPTH;

// Writes every file of the folder into a new archive of the kind ("osz" or "osk") under a
// temporary name beside the output, then renames it onto the output.
Status package_local_folder(const std::filesystem::path& source,
                            const std::filesystem::path& output, const std::string& kind);

// Copies a valid archive of the kind, or packages the folder of an .osu file or a folder and
// validates the result. Returns the path written, as text.
Result<std::string> export_local_content(const std::string& source_path,
                                         const std::string& destination_path,
                                         const std::string& kind);
// The same into the file `name` of an open folder, whatever the folder's path names meanwhile.
Result<std::string> export_local_content(const std::string& source_path,
                                         const files::OpenedFolder& folder, const std::string& name,
                                         const std::string& kind);

// A source opened already, by the lookup that checked it: an archive file of the kind, or a
// folder, which is walked through its descriptor with each file opened beneath it and
// compared with the file the walk listed. `path` names it in messages and checks.
struct OpenedSource {
  files::Fd fd;
  std::filesystem::path path;
};
Result<std::string> export_local_content(const OpenedSource& source,
                                         const files::OpenedFolder& folder, const std::string& name,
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

// The failure of validate_and_hash_osz: which check failed, with what it carries.
struct ArchiveError {
  struct Io {
    std::string error;  // the file system's text
  };
  struct Zip {
    std::string error;  // the ZIP reader's text
  };
  struct InvalidArchive {};
  struct DangerousFile {
    std::string name;  // the lower-cased entry name
  };
  std::variant<Io, Zip, InvalidArchive, DangerousFile> variant;

  // "IO error: {}", "ZIP error: {}", "Invalid archive: missing essential content" or
  // "Dangerous file found: {}".
  [[nodiscard]] std::string message() const;

  friend bool operator==(const ArchiveError& error, std::string_view text) {
    return error.message() == text;
  }
  friend std::ostream& operator<<(std::ostream& out, const ArchiveError& error) {
    return out << error.message();
  }
};

// A light check of an .osz: its digest and the names of its entries.
[[nodiscard]] std::expected<HashedOsz, ArchiveError> validate_and_hash_osz(
    const std::filesystem::path& path);

}  // namespace quarn::archive
