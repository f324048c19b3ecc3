// The archives in a lazer installation's exports folder that pass the archive gate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quarn/common/json.hpp"
#include "quarn/common/result.hpp"

namespace quarn::share_download {

struct LazerExportItem {
  std::string path;
  std::string filename;
  std::string content_type;  // "beatmap" or "skin"
  std::uint64_t file_size = 0;
  std::string sha256;
  std::string title;
};

ordered_json to_json(const LazerExportItem& item);

// Lists the valid .osz and .osk files directly inside "exports" (else "Exports") of the
// installation's root, sorted by file name bytes. Archives the gate refuses, and entries that
// cannot be read while the folder is listed, are left out.
Result<std::vector<LazerExportItem>> scan_lazer_exports_directory(
    const std::filesystem::path& root);

}  // namespace quarn::share_download
