// Text rules shared by the readers of game files (.osu, skin.ini, osu!.*.cfg).
#pragma once

#include <string_view>
#include <vector>

namespace quarn::indexer::detail {

// Splits at line feeds, removing one carriage return before each; a last line without a line
// feed counts, an empty trailing piece after a final line feed does not.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace quarn::indexer::detail
