/*
 * Checks the lowest layer of the format code: little-endian reads, the CRC, text formatting,
 * overflow-checked addition and bounded reads from memory. The tests share no state and can run in
 * any order. Expected values are constants, except that the CRC is also compared with a slow table
 * method kept here, both in one piece and split in two.
 */
#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <random>
#include <string_view>

#include "pst/format/byte_source.h"
#include "pst/format/checked.h"
#include "pst/format/crc.h"
#include "pst/format/le.h"
#include "pst/format/text.h"

namespace pst {
namespace {

// The span borrows the characters, so the text must outlive it. The terminating zero of a literal
// is left out: "abc" gives three bytes.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Le, ReadsLittleEndianIntegersAtAPosition) {
  // The leading 0xFF puts the wider reads at odd position 1, so they cannot depend on alignment.
  const std::uint8_t b[] = {0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(read_u8(b, 0), 0xFF);
  EXPECT_EQ(read_u16_le(b, 1), 0x0201);
  EXPECT_EQ(read_u32_le(b, 1), 0x04030201u);
  EXPECT_EQ(read_u64_le(b, 1), 0x0807060504030201ull);
  EXPECT_EQ(read_u64_le(b, 0), 0x07060504030201FFull);
}

TEST(Crc, MatchesTheFormatsCheckValues) {
  EXPECT_EQ(pst_crc32(bytes_of("abc")), 0xCA6598D0u);
  EXPECT_EQ(pst_crc32({}), 0u);
  // Not the common CRC-32 (start ~0, final inversion), which gives 0x352441C2.
  EXPECT_NE(pst_crc32(bytes_of("abc")), 0x352441C2u);
  // Without a final inversion, the CRC of "ab" is also the state from which "c" continues.
  EXPECT_EQ(pst_crc32_update(pst_crc32(bytes_of("ab")), bytes_of("c")), 0xCA6598D0u);
}

// The format's own description of its CRC: the byte-wise method over the
// reflected table of 0xEDB88320, start 0, no final inversion.
std::uint32_t reference_crc(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0) {
  std::uint32_t table[256];
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // Eight shifts, one per bit; the polynomial is mixed in whenever the bit shifted out was 1.
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  EXPECT_EQ(table[1], 0x77073096u);
  for (std::uint8_t b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc;
}

TEST(Crc, AgreesWithTheByteWiseTableMethod) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> bytes(70000);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  const std::span<const std::uint8_t> all(bytes);
  // Sizes on both sides of 8 and 16 also exercise the leftover bytes of a method that takes
  // several at a time.
  for (std::size_t size : {1, 3, 7, 8, 15, 16, 471, 496, 516, 4072, 65536, 70000}) {
    SCOPED_TRACE(size);
    const std::uint32_t expected = reference_crc(all.first(size));
    EXPECT_EQ(pst_crc32(all.first(size)), expected);
    // For size 1 the half is 0, so an empty first part is covered too.
    const std::size_t half = size / 2;
    EXPECT_EQ(pst_crc32_update(pst_crc32(all.first(half)), all.subspan(half, size - half)), expected);
  }
  EXPECT_EQ(pst_crc32_update(0x12345678, {}), 0x12345678u);
}

TEST(Text, FormatsDecimalAndHex) {
  using text::Hex;
  // An 8-bit integer must print as a number, not as a character.
  EXPECT_EQ(text::cat(std::uint8_t{200}, " ", std::uint64_t{18446744073709551615ull}), "200 18446744073709551615");
  EXPECT_EQ(text::cat("0x", Hex{0}), "0x0");
  EXPECT_EQ(text::cat("0x", Hex{0xabcdef}), "0xABCDEF");
  EXPECT_EQ(text::cat("0x", Hex{0x1, 8}), "0x00000001");
  // The width is a minimum: nine digits are not cut to eight.
  EXPECT_EQ(text::cat("0x", Hex{0x123456789, 8}), "0x123456789");
  EXPECT_EQ(text::cat(-5), "-5");
}

TEST(CheckedAdd, ReportsOverflow) {
  std::uint64_t sum = 0;
  EXPECT_TRUE(checked_add(1, 2, sum));
  EXPECT_EQ(sum, 3u);
  // The true sum is 2^64 + 8, which would wrap to 8.
  EXPECT_FALSE(checked_add(std::numeric_limits<std::uint64_t>::max() - 7, 16, sum));
}

struct RangeCase {
  std::uint64_t offset;
  std::uint64_t size;
  bool ok;
};

TEST(MemorySource, ExactReadsAndTheirBounds) {
  std::vector<std::uint8_t> data(100);
  // Byte i holds i, so a read from the wrong offset shows up in the values.
  std::iota(data.begin(), data.end(), 0);
  const MemorySource source(data);
  ASSERT_EQ(source.len(), 100u);

  // In the last case offset plus size wraps to 8, which a plain comparison with the length of 100
  // would accept.
  const RangeCase cases[] = {
      {0, 100, true},  {99, 1, true},
      {100, 0, true},  // a read ending exactly at len
      {101, 0, false}, {0, 101, false},
      {99, 2, false},  {std::numeric_limits<std::uint64_t>::max() - 7, 16, false},  // the sum overflows
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.size);
    std::vector<std::uint8_t> buffer(c.size);
    auto r = source.read_at(c.offset, buffer);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      for (std::size_t i = 0; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], data[c.offset + i]);
    } else {
      const auto* e = r.error().as<err::ReadOutOfBounds>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->offset, c.offset);
      EXPECT_EQ(e->size, c.size);
      EXPECT_EQ(e->file_len, 100u);
    }
  }
}

TEST(MemorySource, EmptySourceReadsNothing) {
  const MemorySource empty;
  EXPECT_TRUE(empty.read_at(0, {}).has_value());
  std::uint8_t one[1];
  auto r = empty.read_at(0, one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "PST-N001: read of 1 bytes at offset 0 is outside the file (0 bytes)");
}

}  // namespace
}  // namespace pst
