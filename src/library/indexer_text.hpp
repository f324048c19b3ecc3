// Text rules shared by the readers of game files (.osu, skin.ini, osu!.*.cfg) and the walks of
// the Songs and Skins folders.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace quarn::indexer::detail {

// Splits at line feeds, removing one carriage return before each; a last line without a line
// feed counts, an empty trailing piece after a final line feed does not.
std::vector<std::string_view> split_lines(std::string_view text);

// A name starting with ".". Sets and skins being imported are extracted under such temporary
// names and renamed when whole, so a hidden entry of the Songs or Skins folder is never part of
// the library, and a half-extracted one must not become part of it.
inline bool is_hidden(const std::filesystem::path& path) {
  return path.filename().string().starts_with('.');
}

}  // namespace quarn::indexer::detail
