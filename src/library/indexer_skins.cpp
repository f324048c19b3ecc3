#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Where a scan beneath a descriptor reads one skin folder: `inside` names it beneath the open
// folder `base` (empty for `base` itself). `base` is -1 for a scan by path.
struct SkinPlace {
  int base = -1;
  fs::path inside;
};

// The skin.ini of a skin folder, when it can be read as UTF-8.
std::string skin_ini_text(const SkinPlace& place, const fs::path& folder) {
  if (place.base >= 0) {
    if (files::beyond_path_max(folder / "skin.ini")) return {};
    auto bytes =
        files::read_file_beneath(place.base, place.inside / "skin.ini", MAX_SKIN_INI_BYTES);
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

SkinIni read_skin_ini(const SkinPlace& place, const fs::path& folder) {
  SkinIni found;
  const std::string content = skin_ini_text(place, folder);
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
Result<std::uint64_t> count_skin_files(const SkinPlace& place, const fs::path& folder) {
  walker::Walker walk =
      place.base >= 0 ? walker::Walker(place.base, place.inside, folder, {.max_depth = SKIN_DEPTH})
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

// The folder a skin folder that is a link leads to, opened beneath the open installation
// folder; none when it leads to no folder. OUTSIDE when it leads out of the installation.
constexpr std::string_view OUTSIDE = "Skin folder is a link to a place outside the installation: ";

Result<std::optional<files::Fd>> follow_skin_link(int holder, const fs::path& link,
                                                  const files::OpenedFolder& installation) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length =
      ::readlinkat(holder, link.filename().c_str(), target.data(), target.size());
  if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
    return std::optional<files::Fd>();
  }
  target.resize(static_cast<std::size_t>(length));
  const auto resolved = files::resolve_path(link.parent_path() / target);
  if (!resolved || !files::is_within(*resolved, installation.path)) {
    return fail(std::string(OUTSIDE) + link.string());
  }
  // Whatever the links on the way say by the time it is opened, it is opened beneath the
  // installation folder.
  auto fd = files::open_beneath(
      installation.fd.get(), resolved->lexically_relative(installation.path), O_PATH | O_DIRECTORY);
  if (!fd) return std::optional<files::Fd>();
  return std::optional<files::Fd>(std::move(*fd));
}

// `dir` is the open Skins folder of a scan beneath a descriptor, else -1; `installation` the
// open installation folder that skin folders which are links may lead into, when known.
Result<SkinsScan> scan_skins(int dir, const fs::path& skins,
                             const files::OpenedFolder* installation) {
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
    if (step->value().depth == 0 || detail::is_hidden(folder)) continue;
    // The path crosses JSON and reaches other programs; a name that is not UTF-8 is left out.
    if (!text::is_valid_utf8(folder.string())) continue;
    SkinPlace place{dir, folder.filename()};
    // Beneath a descriptor a link is followed only beneath the installation folder.
    std::optional<files::Fd> linked;
    if (dir >= 0 && installation != nullptr && step->value().is_symlink()) {
      auto followed = follow_skin_link(step->value().folder, folder, *installation);
      if (!followed) {
        skip(folder, followed.error().message());
        continue;
      }
      if (!*followed) continue;
      linked = std::move(*followed);
      place = {linked->get(), ""};
    } else if (dir >= 0 ? !step->value().is_directory() : !files::is_directory(folder)) {
      continue;
    }
    SkinIni ini = read_skin_ini(place, folder);
    auto file_count = count_skin_files(place, folder);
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
      const bool dated = ::fstatat(place.base, place.inside.c_str(), &written,
                                   AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH) == 0 &&
                         written.st_mtim.tv_sec >= 0;
      scan.modified_unix.emplace(meta.path, dated ? written.st_mtim.tv_sec : 0);
    }
    scan.records.push_back(std::move(meta));
  }
  return scan;
}

}  // namespace

Result<SkinsScan> scan_local_skins_checked(const fs::path& skins) {
  return scan_skins(-1, skins, nullptr);
}

Result<SkinsScan> scan_local_skins_checked(const files::OpenedFolder& skins) {
  return scan_skins(skins.fd.get(), skins.path, nullptr);
}

Result<SkinsScan> scan_local_skins_checked(const files::OpenedFolder& skins,
                                           const files::OpenedFolder& installation) {
  return scan_skins(skins.fd.get(), skins.path, &installation);
}

std::vector<LocalSkinMeta> scan_local_skins_directory(const fs::path& skins) {
  auto scan = scan_local_skins_checked(skins);
  return scan ? std::move(scan->records) : std::vector<LocalSkinMeta>{};
}

}  // namespace quarn::indexer
