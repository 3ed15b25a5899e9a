/*
 * Walks every embedded icon chunk by chunk and checks it against the PNG format and the expected
 * size at its place in the list.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "main/icons.h"

namespace quellbox {
namespace {

// Each byte is widened before the shift, since a byte of 0x80 or more moved up by 24 would not fit
// an int. The caller makes sure that four bytes are there.
std::uint32_t big_endian(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 | std::uint32_t(bytes[at + 2]) << 8 |
         bytes[at + 3];
}

// Each icon is a whole PNG: signature, an RGBA header of its size, chunks
// whose CRCs hold, and the end chunk last.
TEST(Icons, AreWholePngsOfTheUsualSizes) {
  const std::uint32_t sizes[] = {16, 24, 32, 48, 64, 128, 256};
  const auto icons = app_icons();
  ASSERT_EQ(icons.size(), std::size(sizes));
  for (std::size_t i = 0; i < icons.size(); ++i) {
    const auto png = icons[i];
    // The signature (8) and the header chunk (25) make 33 bytes, so the fixed offsets below exist.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(std::vector<std::uint8_t>(png.begin(), png.begin() + 8),
              (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
    EXPECT_EQ(big_endian(png, 16), sizes[i]);
    EXPECT_EQ(big_endian(png, 20), sizes[i]);
    EXPECT_EQ(png[25], 6);  // RGBA
    // A chunk is its length, type, data and CRC, so 12 bytes plus the data. The CRC covers type
    // and data.
    std::size_t at = 8;
    std::string last;
    while (at + 12 <= png.size()) {
      const std::uint32_t length = big_endian(png, at);
      ASSERT_LE(at + 12 + length, png.size());
      const auto crc = crc32(0, png.data() + at + 4, length + 4);
      EXPECT_EQ(big_endian(png, at + 8 + length), crc);
      last.assign(png.begin() + at + 4, png.begin() + at + 8);
      at += 12 + length;
    }
    // No stray bytes may follow the last chunk.
    EXPECT_EQ(at, png.size());
    EXPECT_EQ(last, "IEND");
  }
}

}  // namespace
}  // namespace quellbox
