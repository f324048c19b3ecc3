#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include "indexer_text.hpp"
#include "quarn/common/beneath.hpp"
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

// The skin.ini of a skin folder, when it can be read as UTF-8; `skins` is the open Skins folder
// of a scan beneath a descriptor, else -1.
std::string skin_ini_text(int skins, const fs::path& folder) {
  if (skins >= 0) {
    if (files::beyond_path_max(folder / "skin.ini")) return {};
    auto bytes =
        files::read_file_beneath(skins, folder.filename() / "skin.ini", MAX_SKIN_INI_BYTES);
    return bytes && text::is_valid_utf8(*bytes) ? std::move(*bytes) : std::string();
  }
  const fs::path ini = folder / "skin.ini";
  struct stat st {};
  if (::stat(ini.c_str(), &st) == 0 &&
      static_cast<std::uint64_t>(st.st_size) <= MAX_SKIN_INI_BYTES) {
    if (auto bytes = files::read_file(ini, MAX_SKIN_INI_BYTES);
        bytes && text::is_valid_utf8(*bytes)) {
      return std::move(*bytes);
    }
  }
  return {};
}

SkinIni read_skin_ini(int skins, const fs::path& folder) {
  SkinIni found;
  const std::string content = skin_ini_text(skins, folder);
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
Result<std::uint64_t> count_skin_files(int skins, const fs::path& folder) {
  walker::Walker walk =
      skins >= 0 ? walker::Walker(skins, folder.filename(), folder, {.max_depth = SKIN_DEPTH})
                 : walker::Walker(folder, {.max_depth = SKIN_DEPTH});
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

// `dir` is the open Skins folder of a scan beneath a descriptor, else -1.
Result<SkinsScan> scan_skins(int dir, const fs::path& skins) {
  struct stat st {};
  const bool available =
      dir >= 0 ? ::fstat(dir, &st) == 0 && S_ISDIR(st.st_mode) : files::is_directory(skins);
  if (!available) return fail("Skin folder is unavailable: " + skins.string());
  SkinsScan scan;
  // One odd entry costs only itself. The reason is shown, so a name inside it that is not
  // UTF-8 is shown with replacement characters.
  const auto skip = [&scan](const fs::path& path, std::string_view reason) {
    scan.skipped.push_back({path.string(), text::decode_utf8_lossy(reason)});
  };
  walker::Walker listing = dir >= 0 ? walker::Walker(dir, "", skins, {.max_depth = 1})
                                    : walker::Walker(skins, {.max_depth = 1});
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
    // Beneath a descriptor a link is never followed, so only a real folder is a skin there.
    const bool is_folder = dir >= 0 ? step->value().is_directory() : files::is_directory(folder);
    if (step->value().depth == 0 || detail::is_hidden(folder) || !is_folder) continue;
    // The path crosses JSON and reaches other programs; a name that is not UTF-8 is left out.
    if (!text::is_valid_utf8(folder.string())) continue;
    SkinIni ini = read_skin_ini(dir, folder);
    auto file_count = count_skin_files(dir, folder);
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
    if (dir >= 0) {
      struct stat written {};
      const bool dated = ::fstatat(step->value().folder, folder.filename().c_str(), &written,
                                   AT_SYMLINK_NOFOLLOW) == 0 &&
                         written.st_mtim.tv_sec >= 0;
      scan.modified_unix.emplace(meta.path, dated ? written.st_mtim.tv_sec : 0);
    }
    scan.records.push_back(std::move(meta));
  }
  return scan;
}

}  // namespace

Result<SkinsScan> scan_local_skins_checked(const fs::path& skins) {
  return scan_skins(-1, skins);
}

Result<SkinsScan> scan_local_skins_checked(const files::OpenedFolder& skins) {
  return scan_skins(skins.fd.get(), skins.path);
}

std::vector<LocalSkinMeta> scan_local_skins_directory(const fs::path& skins) {
  auto scan = scan_local_skins_checked(skins);
  return scan ? std::move(scan->records) : std::vector<LocalSkinMeta>{};
}

}  // namespace quarn::indexer
