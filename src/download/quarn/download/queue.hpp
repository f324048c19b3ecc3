// The download queue object and the verified imports into a stable installation that are
// declared on it. The imports use none of its state; callers make one to reach them.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/common/result.hpp"

namespace quarn::queue {

// Advanced once for every temporary name an import takes.
inline std::atomic<std::uint64_t> IMPORT_SEQUENCE{0};

// A finished import. A temporary name that could not be removed after the import succeeded is
// reported here rather than as a failure: the imported item is in place.
struct ImportResult {
  std::filesystem::path path;
  std::optional<std::string> cleanup_warning;
};

class QueueManager {
 public:
  // Creates the folder, opens (creating) the database and its download_queue table, closes it.
  static Result<QueueManager> create(std::filesystem::path db_path);

  const std::filesystem::path& db_path() const { return db_path_; }

  // Extracts a verified .osz into a new folder "{stem}-{digest[0..8]}" of the Songs folder.
  Result<ImportResult> import_verified_beatmap(const std::filesystem::path& source,
                                               const std::filesystem::path& songs,
                                               const std::string& expected_sha256) const;

  // An .osz is copied into the folder under `import_name`; an .osk is extracted as a skin.
  Result<ImportResult> import_verified_archive(const std::filesystem::path& source,
                                               const std::filesystem::path& destination,
                                               const std::string& import_name,
                                               const std::string& expected_sha256) const;

 private:
  explicit QueueManager(std::filesystem::path db_path) : db_path_(std::move(db_path)) {}
  std::filesystem::path db_path_;
};

// 64 lower-case hexadecimal digits of the file's SHA-256.
Result<std::string> sha256_file(const std::filesystem::path& path);

// Extracts a verified .osk into a new folder "{stem}-{digest[0..8]}" of the Skins folder.
Result<ImportResult> extract_skin_archive(const std::filesystem::path& source,
                                          const std::filesystem::path& skins,
                                          const std::string& import_name,
                                          const std::string& expected_sha256);

// A stem made safe as a folder name: no control or reserved characters, at most 80 characters,
// no surrounding white space or dots.
std::string safe_folder_stem(std::string_view stem);

}  // namespace quarn::queue
