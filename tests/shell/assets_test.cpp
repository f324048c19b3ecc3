/*
 * Checks how a requested path becomes a stored asset: the path is decoded and matched to a key, a
 * content type is chosen, and the Brotli data is unpacked. Lookup runs on small hand-made tables,
 * and the decoder on streams compressed here, so nothing depends on the embedded page.
 */
#include "quarn/shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn::shell {
namespace {

TEST(AssetLookup, FallbackChain) {
  const AssetTable table = {{"/index.html", ""},          {"/assets/app.js", ""},
                            {"/docs.html", ""},           {"/guide/index.html", ""},
                            {"/name with space.txt", ""}, {"/caf\xc3\xa9.txt", ""}};
  struct Case {
    std::string path;
    std::string key;
  };
  // Slashes are evened out and escapes decoded before matching. A path without its own key may
  // still match with ".html" or "/index.html" added, as /docs and /guide do; whatever is left gets
  // the entry page.
  const std::vector<Case> cases = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"assets/app.js", "/assets/app.js"},
      {"/assets//app.js", "/assets/app.js"},
      {"//assets/app.js/", "/assets/app.js"},
      {"/assets/%61pp.js", "/assets/app.js"},
      {"/docs", "/docs.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/name%20with%20space.txt", "/name with space.txt"},
      {"/caf%C3%A9.txt", "/caf\xc3\xa9.txt"},
      {"/assets/missing.js", "/index.html"},
      {"/%FF", "/index.html"},
      {"/../index.html", "/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto key = find_asset_key(table, c.path);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, c.key);
  }
  // With no /index.html in the table there is nothing to fall back on, so an unknown path finds no
  // key, while an exact match still works.
  const AssetTable without_entry = {{"/assets/app.js", ""}};
  EXPECT_FALSE(find_asset_key(without_entry, "/assets/other.js").has_value());
  EXPECT_EQ(find_asset_key(without_entry, "/assets/app.js").value(), "/assets/app.js");
}

TEST(AssetLookup, PercentDecodingReplacesBrokenUtf8) {
  // "%2F" decodes to a slash; "%zz" is not hexadecimal and "%4" is cut short, so both stay as
  // written.
  EXPECT_EQ(percent_decode_lossy("a%2Fb%zz%4"), "a/b%zz%4");
  // The byte FF cannot occur in UTF-8 and becomes U+FFFD, three bytes long.
  EXPECT_EQ(percent_decode_lossy("%FFx"), "\xef\xbf\xbdx");
}

TEST(AssetLookup, ContentTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/index.html", "text/html"},
      {"/assets/index-BzlkvLB5.js", "text/javascript"},
      {"/assets/index-DN_iAvGl.css", "text/css"},
      {"/assets/NotoSansArabic-Regular-CnqoudJc.ttf", "font/ttf"},
      {"/assets/A.JS", "text/javascript"},
      {"/", "text/html"},  // from the content below
      {"/v1.2/blob", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) {
    SCOPED_TRACE(path);
    // Only "/" gets HTML-like content; the others get two bytes that suggest no type, so their
    // result must come from the extension. The dot in "/v1.2/blob" belongs to a directory and does
    // not count as one.
    EXPECT_EQ(content_type_for(path, path == "/" ? "  <html>" : "\x01\x02"), type);
  }
}

std::string compress(const std::string& bytes) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  std::string out(size, '\0');
  // size goes in as the room available and comes back as the length written, so the string is
  // trimmed to it afterwards.
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, bytes.size(),
                        reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

TEST(AssetLookup, BrotliStreamsDecodeWholeOrFail) {
  std::string big(300000, '\0');
  // Each byte is the previous one plus 138, modulo 251, so a lost or shifted piece would show in
  // the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  const std::string packed = compress(big);
  EXPECT_EQ(decode_brotli(packed).value(), big);
  EXPECT_EQ(decode_brotli(compress("")).value(), "");
  // A stream cut in half, one with a byte left over and plain text must each fail rather than
  // return partial output.
  EXPECT_FALSE(decode_brotli(packed.substr(0, packed.size() / 2)).has_value());
  EXPECT_FALSE(decode_brotli(packed + "x").has_value());
  EXPECT_FALSE(decode_brotli("not brotli at all").has_value());
}

}  // namespace
}  // namespace quarn::shell
