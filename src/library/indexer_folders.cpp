/*
 * Works out where a stable installation keeps its songs and skins, and derives display names from
 * paths. The song folder comes from the BeatmapDirectory entry of the installation's osu!.*.cfg
 * files, tried with the current user's first, and falls back to Songs inside the installation.
 * Windows drive paths found there are translated to their place in the surrounding Wine prefix.
 * The same search runs either by path or beneath an open folder descriptor. The installation may
 * also be given as its Songs or Skins folder, and the folders returned are not checked for
 * existence.
 */
#include "quarn/library/indexer_folders.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "indexer_text.hpp"
#include "quarn/common/beneath.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/text.hpp"
#include "quarn/common/walker.hpp"

namespace quarn::indexer {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MAX_CONFIG_BYTES = 2'097'152;

// The last normal component, ignoring trailing separators and "." components, as the game's
// own path rules see it; ".." and a bare root have none.
std::optional<std::string> last_component(const fs::path& path) {
  std::optional<std::string> last;
  for (const auto& part : path) {
    const std::string text = part.string();
    // A trailing slash shows up as an empty last component, so /a/Songs/ and /a/Songs/. both give
    // Songs.
    if (text.empty() || text == "." || text == "/") continue;
    last = text;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

// Ignores ASCII case, so a folder called songs counts as Songs; a path without a last component
// matches nothing.
bool last_component_is(const fs::path& path, std::string_view name) {
  const auto last = last_component(path);
  return last && text::is_valid_utf8(*last) && text::ascii_iequals(*last, name);
}

// Needed before parent_path, which for /a/Songs/ would give /a/Songs rather than /a. A lone / is
// kept.
fs::path without_trailing_separators(const fs::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

// /a/Songs/ gives /a, while / and the bare relative name Songs have no parent to go to and give
// themselves.
fs::path parent_or_self(const fs::path& path) {
  const fs::path trimmed = without_trailing_separators(path);
  const fs::path parent = trimmed.parent_path();
  return parent.empty() || parent == trimmed ? trimmed : parent;
}

std::string current_user_name() {
  for (const char* variable : {"USERNAME", "USER"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0' && text::is_valid_utf8(value)) return value;
  }
  return {};
}

// A drive path such as D:\Songs seen from inside a Wine prefix: the nearest ancestor of the
// installation named drive_{letter}, else the drive's link in a prefix's dosdevices folder.
std::optional<fs::path> map_drive_path(const fs::path& installation, std::string_view value) {
  // The caller has checked that the value has at least three characters, drive, colon and slash,
  // which substr(3) relies on. D:\Songs\new leaves Songs/new, to be looked for under drive_d or
  // d:.
  const char letter = value[0];
  std::string rest(value.substr(3));
  std::replace(rest.begin(), rest.end(), '\\', '/');
  const std::string drive = "drive_" + text::ascii_lower(std::string_view(&letter, 1));
  const std::string device = text::ascii_lower(std::string_view(&letter, 1)) + ":";
  fs::path folder = without_trailing_separators(installation);
  // For an installation in /w/drive_c/osu!, C:\Songs stops at the ancestor drive_c and gives
  // /w/drive_c/Songs. D:\Songs matches no ancestor, climbs to /w and, if the link there leads to a
  // folder, gives /w/dosdevices/d:/Songs.
  for (;;) {
    const auto name = last_component(folder);
    if (name && text::ascii_iequals(*name, drive)) return rest.empty() ? folder : folder / rest;
    const fs::path dosdevice = folder / "dosdevices" / device;
    if (files::is_directory(dosdevice)) return rest.empty() ? dosdevice : dosdevice / rest;
    const fs::path parent = folder.parent_path();
    // The root is its own parent and a relative path ends in an empty one; without both tests the
    // loop would not end.
    if (parent.empty() || parent == folder) return std::nullopt;
    folder = parent;
  }
}

// One configuration file's verdict: a folder, or nothing (which moves the search on to the
// next file).
// `dir` is the installation folder's descriptor when it is read beneath it, else -1.
std::optional<fs::path> beatmap_directory_of(int dir, const fs::path& installation,
                                             const fs::path& cfg) {
  // The listing goes one level deep, so the file name alone is the path relative to the
  // descriptor.
  auto bytes = dir >= 0 ? files::read_file_beneath(dir, cfg.filename(), MAX_CONFIG_BYTES)
                        : files::read_file(cfg, MAX_CONFIG_BYTES);
  if (!bytes) return std::nullopt;
  const std::string content = text::decode_utf8_lossy(*bytes);
  for (const std::string_view line : detail::split_lines(content)) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!text::ascii_iequals(text::trim(line.substr(0, eq)), "BeatmapDirectory")) {
      continue;
    }
    std::string_view value = text::trim(line.substr(eq + 1));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    // Spaces inside the quotes appear only once the quotes are gone, hence the second trim.
    value = text::trim(value);
    // An empty value lets a later line of the same file still decide, whereas any other value
    // settles this file's verdict.
    if (value.empty()) continue;
    if (value.starts_with('/')) return fs::path(value);
    // D:Songs, without a slash after the colon, is no absolute path and falls through to the
    // relative case.
    if (value.size() >= 3 && static_cast<unsigned char>(value[0]) < 0x80 && value[1] == ':' &&
        (value[2] == '\\' || value[2] == '/')) {
      return map_drive_path(installation, value);
    }
    // A relative value: this file names no usable folder.
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<fs::path> beatmap_directory(int dir, const fs::path& installation_folder) {
  std::vector<fs::path> configs;
  walker::Walker listing = dir >= 0 ? walker::Walker(dir, "", installation_folder, {.max_depth = 1})
                                    : walker::Walker(installation_folder, {.max_depth = 1});
  while (auto step = listing.next()) {
    if (!*step || step->value().depth == 0) continue;
    const std::string name = step->value().path.filename().string();
    if (!text::is_valid_utf8(name)) continue;
    const std::string lower = text::ascii_lower(name);
    // The two tests may share the dot, so a plain osu!.cfg is accepted as well as osu!.ann.cfg.
    if (lower.starts_with("osu!.") && lower.ends_with(".cfg"))
      configs.push_back(step->value().path);
  }
  const std::string user = current_user_name();
  // Moves the files that carry the current user's name to the front; being stable, the sort leaves
  // the rest in listing order.
  std::stable_sort(configs.begin(), configs.end(), [&user](const fs::path& a, const fs::path& b) {
    const auto mine = [&user](const fs::path& p) {
      // An empty name would be found in every file name, so it is made to match none.
      return !user.empty() && p.filename().string().find(user) != std::string::npos;
    };
    return mine(a) && !mine(b);
  });
  for (const fs::path& cfg : configs) {
    if (auto folder = beatmap_directory_of(dir, installation_folder, cfg)) return folder;
  }
  return std::nullopt;
}

}  // namespace

// For a file, only the last extension goes: My.Song.osu gives My.Song, and .osu stays whole
// because its dot comes first. A folder such as v1.5 keeps its full name.
std::string display_name(const fs::path& path, NameKind kind) {
  const auto last = last_component(path);
  if (!last) return "Unknown";
  const std::size_t dot = kind == NameKind::file ? last->rfind('.') : std::string::npos;
  const std::string name = dot == std::string::npos || dot == 0 ? *last : last->substr(0, dot);
  if (!text::is_valid_utf8(name)) return "Unknown";
  return name;
}

// Gives nothing when no configuration names a usable folder, unlike stable_songs_directory, which
// then supplies the default.
std::optional<fs::path> stable_beatmap_directory(const fs::path& installation_folder) {
  return beatmap_directory(-1, installation_folder);
}

fs::path stable_songs_directory(const fs::path& installation) {
  if (last_component_is(installation, "Songs")) return installation;
  // Given /g/osu!/Skins, the configuration is looked for in /g/osu!, and the default becomes
  // /g/osu!/Songs.
  const fs::path folder =
      last_component_is(installation, "Skins") ? parent_or_self(installation) : installation;
  if (auto moved = stable_beatmap_directory(folder)) return *moved;
  return folder / "Songs";
}

fs::path stable_songs_directory(const files::OpenedFolder& installation) {
  const fs::path& path = installation.path;
  if (last_component_is(path, "Songs")) return path;
  if (!last_component_is(path, "Skins")) {
    // The installation's own descriptor serves here because the configuration lies directly in
    // that folder.
    return beatmap_directory(installation.fd.get(), path).value_or(path / "Songs");
  }
  // Registered as its Skins folder: the configuration is in the folder above.
  const fs::path folder = parent_or_self(path);
  // The given descriptor is for Skins, so the folder above needs one of its own; it must stay open
  // until the search returns. If it cannot be opened, the configuration is not consulted and the
  // default is used.
  const auto above = files::open_without_links(folder, O_PATH | O_DIRECTORY);
  if (!above) return folder / "Songs";
  return beatmap_directory(above->get(), folder).value_or(folder / "Songs");
}

// Decided from the path alone, with no configuration read: /g/osu!/Songs gives its sibling
// /g/osu!/Skins.
fs::path stable_skins_directory(const fs::path& installation) {
  if (last_component_is(installation, "Skins")) return installation;
  if (last_component_is(installation, "Songs")) return parent_or_self(installation) / "Skins";
  return installation / "Skins";
}

}  // namespace quarn::indexer
