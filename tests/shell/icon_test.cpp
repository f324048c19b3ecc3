#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "quarn/shell/assets.hpp"

namespace quarn::shell {
namespace {

std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Windows take the icon at 256 x 256 with an alpha channel, 32 bits a pixel.
TEST(Icon, IsOne256By256PngWithAlpha) {
  const std::string_view png = embedded_icon_png();
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(big_endian(png, 16), 256u);
  EXPECT_EQ(big_endian(png, 20), 256u);
  EXPECT_EQ(static_cast<unsigned char>(png[24]), 8u);  // bits per channel
  EXPECT_EQ(static_cast<unsigned char>(png[25]), 6u);  // RGBA
}

}  // namespace
}  // namespace quarn::shell
