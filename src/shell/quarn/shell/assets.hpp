// The page's embedded files: a table of Brotli streams keyed by their path on the page's own
// origin, and the lookup the page scheme answers requests with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/common/result.hpp"

namespace quarn::shell {

struct EmbeddedAsset {
  std::string_view key;     // "/index.html", "/assets/..."
  std::string_view brotli;  // one raw Brotli stream
};

using AssetTable = std::vector<EmbeddedAsset>;

// The table and the script hashes the build computed over it.
const AssetTable& embedded_assets();
const std::vector<std::string>& embedded_script_hashes();
// The program's icon: one 256 x 256 PNG with an alpha channel.
std::string_view embedded_icon_png();

// Percent-decoding; bytes that do not form UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// The key a request path is answered from: the path, then with ".html", then with
// "/index.html", then the entry page; none when even that is missing.
std::optional<std::string_view> find_asset_key(const AssetTable& table, std::string_view path);

Result<std::string> decode_brotli(std::string_view stream);

// From the requested path's extension, else from the content.
std::string content_type_for(std::string_view path, std::string_view content);

}  // namespace quarn::shell
