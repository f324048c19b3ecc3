#include <sys/stat.h>

#include <string>
#include <utility>

#include "indexer_text.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/text.hpp"
#include "quarn/common/walker.hpp"
#include "quarn/library/indexer.hpp"

namespace quarn::indexer {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MAX_SKIN_INI_BYTES = 2'097'152;
constexpr std::size_t SKIN_DEPTH = 8;
// Entries below one skin folder; the folder itself makes one more.
constexpr std::size_t MAX_SKIN_ENTRIES = 100'000;

struct SkinIni {
  std::string name;
  std::string creator;
};

SkinIni read_skin_ini(const fs::path& folder) {
  SkinIni found;
  const fs::path ini = folder / "skin.ini";
  struct stat st {};
  std::string content;
  if (::stat(ini.c_str(), &st) == 0 &&
      static_cast<std::uint64_t>(st.st_size) <= MAX_SKIN_INI_BYTES) {
    if (auto bytes = files::read_file(ini, MAX_SKIN_INI_BYTES);
        bytes && text::is_valid_utf8(*bytes)) {
      content = std::move(*bytes);
    }
  }
  std::string section;
  bool has_section = false;
  // Editors on Windows save skin.ini with a byte-order mark, which would hide a [General]
  // header on the first line.
  for (const std::string_view raw : detail::split_lines(text::strip_bom(content))) {
    const std::string_view line = text::trim(raw);
    if (!line.empty() && line.front() == '[' && line.back() == ']') {
      section = text::ascii_lower(line.substr(1, line.size() - 2));
      has_section = true;
      continue;
    }
    std::size_t split = line.find(':');
    if (split == std::string_view::npos) split = line.find('=');
    if (split == std::string_view::npos || !has_section || section != "general") continue;
    const std::string key = text::ascii_lower(text::trim(line.substr(0, split)));
    const std::string_view value = text::trim(line.substr(split + 1));
    if (key == "name") {
      found.name = value;
    } else if (key == "author") {
      found.creator = value;
    }
  }
  if (found.name.empty()) found.name = display_name(folder, NameKind::folder);
  return found;
}

// Plain files within the depth limit, links neither followed nor counted.
Result<std::uint64_t> count_skin_files(const fs::path& folder) {
  walker::Walker walk(folder, {.max_depth = SKIN_DEPTH});
  std::size_t entries = 0;
  std::uint64_t files = 0;
  while (auto step = walk.next()) {
    if (++entries > MAX_SKIN_ENTRIES + 1) {
      return fail("Skin scan exceeded the file safety limit: " + folder.string());
    }
    if (!*step) return fail("Could not read skin contents", step->error().describe());
    // The folder itself may be a link to a folder; it is walked but is not a file.
    if (step->value().depth > 0 && step->value().is_file()) ++files;
  }
  return files;
}

}  // namespace

Result<SkinsScan> scan_local_skins_checked(const fs::path& skins) {
  if (!files::is_directory(skins)) return fail("Skin folder is unavailable: " + skins.string());
  SkinsScan scan;
  // One odd entry costs only itself. The reason is shown, so a name inside it that is not
  // UTF-8 is shown with replacement characters.
  const auto skip = [&scan](const fs::path& path, std::string_view reason) {
    scan.skipped.push_back({path.string(), text::decode_utf8_lossy(reason)});
  };
  walker::Walker listing(skins, {.max_depth = 1});
  while (auto step = listing.next()) {
    if (!*step) {
      const walker::WalkError& error = step->error();
      if (error.path == skins) return fail("Could not read skin folder", error.describe());
      if (!detail::is_hidden(error.path) && text::is_valid_utf8(error.path.string())) {
        skip(error.path, "Could not read skin entry: " + error.describe());
      }
      continue;
    }
    const fs::path& folder = step->value().path;
    if (step->value().depth == 0 || detail::is_hidden(folder) || !files::is_directory(folder))
      continue;
    // The path crosses JSON and reaches other programs; a name that is not UTF-8 is left out.
    if (!text::is_valid_utf8(folder.string())) continue;
    SkinIni ini = read_skin_ini(folder);
    auto file_count = count_skin_files(folder);
    if (!file_count) {
      skip(folder, file_count.error().message());
      continue;
    }
    if (*file_count == 0) continue;
    LocalSkinMeta meta;
    meta.name = std::move(ini.name);
    meta.creator = std::move(ini.creator);
    meta.path = folder.string();
    meta.file_count = *file_count;
    meta.source = "stable";
    scan.records.push_back(std::move(meta));
  }
  return scan;
}

std::vector<LocalSkinMeta> scan_local_skins_directory(const fs::path& skins) {
  auto scan = scan_local_skins_checked(skins);
  return scan ? std::move(scan->records) : std::vector<LocalSkinMeta>{};
}

}  // namespace quarn::indexer
