/*
 * Finds embedded files for request paths, unpacks them and names their content type. A path goes
 * through find_asset_key, which decodes it and tries several spellings against the table.
 * decode_brotli and content_type_for are separate steps that share no state with it or with each
 * other. The content type rests on the extension, and on the content only when the extension is
 * not known.
 */
#include "quarn/shell/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <cctype>
#include <utility>

#include "quarn/common/text.hpp"

namespace quarn::shell {

namespace {

// The -1 for anything but a hex digit is what lets percent_decode_lossy leave a malformed escape
// as it stands.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "/" and the path's non-empty components joined by "/", so a doubled separator counts once.
std::string key_of(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  // After the last component start becomes size + 1, which ends the loop. "a//b.js" gives
  // "/a/b.js", and ".." is not resolved but kept as an ordinary component.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) {
      key += '/';
      key.append(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

const EmbeddedAsset* find(const AssetTable& table, std::string_view key) {
  for (const auto& asset : table) {
    if (asset.key == key) return &asset;
  }
  return nullptr;
}

std::string_view extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name, so "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be there, so a "%4" at the end is copied as it is. Decoding happens once:
    // "a%20b" gives "a b", and "%2541" gives "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  return text::decode_utf8_lossy(bytes);
}

// For "/about" the keys tried are "/about", "/about.html", "/about/index.html" and last
// "/index.html", so an unknown path falls back to the start page. There is no result only when
// that page is missing too. The key returned is the table entry's, not one of the local strings,
// which end with this call.
std::optional<std::string_view> find_asset_key(const AssetTable& table, std::string_view path) {
  std::string decoded = percent_decode_lossy(path);
  if (decoded.empty()) {
    decoded = "index.html";
  } else if (decoded.front() == '/') {
    decoded.erase(0, 1);
  }
  const std::array<std::string, 4> tries = {key_of(decoded), key_of(decoded + ".html"),
                                            key_of(decoded + "/index.html"), key_of("index.html")};
  for (const auto& key : tries) {
    if (const auto* asset = find(table, key)) return asset->key;
  }
  return std::nullopt;
}

Result<std::string> decode_brotli(std::string_view stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return fail("Brotli decoder could not be created");
  std::string out;
  std::array<std::uint8_t, 65536> buffer{};
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::size_t available_in = stream.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // All the input is given at once, so a decoder asking for more input means a truncated stream.
  // That ends the loop and counts as a failure below.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = buffer.data();
    std::size_t available_out = buffer.size();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Bytes left over after a finished stream are refused as well, so the input must be exactly one
  // stream.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
    return fail("embedded asset is not a complete Brotli stream");
  }
  return out;
}

std::string content_type_for(std::string_view path, std::string_view content) {
  static const std::array<std::pair<std::string_view, std::string_view>, 14> TYPES = {{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"ttf", "font/ttf"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"ico", "image/vnd.microsoft.icon"},
      {"txt", "text/plain"},
  }};
  std::string ext(extension_of(path));
  // The table is in lower case, so "LOGO.PNG" has to be lowered to match "png".
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, type] : TYPES) {
    if (ext == e) return std::string(type);
  }
  // With an unknown or absent extension, content whose first non-space character is '<' is taken
  // for HTML. Empty or blank content is served as plain bytes.
  std::size_t i = 0;
  while (i < content.size() && std::isspace(static_cast<unsigned char>(content[i]))) ++i;
  if (i < content.size() && content[i] == '<') return "text/html";
  return "application/octet-stream";
}

}  // namespace quarn::shell
