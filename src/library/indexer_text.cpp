/*
 * Cuts text into lines as views into the caller's buffer, which must outlive them.
 */
#include "indexer_text.hpp"

#include <cstdint>

namespace quarn::indexer::detail {
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // At npos, lf + 1 would wrap to 0 and the loop would never end.
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace quarn::indexer::detail
