#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <vector>

#include "pst/format/ndb/byte_table.h"
#include "pst/format/ndb/crypt.h"

namespace pst {
namespace {

std::vector<std::uint8_t> every_byte() {
  std::vector<std::uint8_t> all(256);
  std::iota(all.begin(), all.end(), std::uint8_t{0});
  return all;
}

// The lookup goes 64 bytes at a time where it can: every length around
// that width, in place or into another buffer, gives each byte's entry.
TEST(Crypt, TableLookupGivesEachBytesEntryAtEveryLength) {
  std::array<std::uint8_t, 256> table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(i * 167 + 13);
  for (std::size_t size : {0, 1, 63, 64, 65, 127, 128, 200, 511, 8180}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> in(size);
    for (std::size_t i = 0; i < size; ++i) in[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
    std::vector<std::uint8_t> want(size);
    for (std::size_t i = 0; i < size; ++i) want[i] = table[in[i]];
    std::vector<std::uint8_t> out(size + 1, 0xEE);
    look_up_bytes(table, in, out.data());
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end() - 1), want);
    EXPECT_EQ(out.back(), 0xEE);  // nothing past the end
    look_up_bytes(table, in, in.data());
    EXPECT_EQ(in, want);
  }
}

TEST(Crypt, NoneLeavesTheBytes) {
  auto data = every_byte();
  decode_block_data(kCryptNone, 0x1234, data);
  EXPECT_EQ(data, every_byte());
}

TEST(Crypt, PermuteIsABijectionWithTheTablesOfTheFormat) {
  auto data = every_byte();
  decode_block_data(kCryptPermute, 0, data);
  auto sorted = data;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, every_byte());
  // I = the inverse of R: I[0x41] = 0 since R[0] = 65; R[0xFF] = 61 gives I[61] = 0xFF.
  EXPECT_EQ(data[0], 71);
  EXPECT_EQ(data[65], 0);
  EXPECT_EQ(data[61], 255);
  EXPECT_EQ(data[255], 236);
}

TEST(Crypt, PermuteIgnoresTheBid) {
  auto a = every_byte();
  auto b = every_byte();
  decode_block_data(kCryptPermute, 4, a);
  decode_block_data(kCryptPermute, 0xFFFF'FFFF'0000'0004ull, b);
  EXPECT_EQ(a, b);
}

TEST(Crypt, CyclicIsItsOwnInverseAndKeyedByTheLow32BitsOfTheBid) {
  std::vector<std::uint8_t> data(70'000);  // past a 16-bit wrap of the running key
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const auto plain = data;
  for (std::uint64_t bid : {0x0ull, 0x4ull, 0x1'0000'0024ull, 0xFFFF'FFFFull}) {
    SCOPED_TRACE(bid);
    auto coded = plain;
    decode_block_data(kCryptCyclic, bid, coded);
    EXPECT_NE(coded, plain);
    auto back = coded;
    decode_block_data(kCryptCyclic, bid, back);
    EXPECT_EQ(back, plain);
  }
  auto low = plain;
  auto high = plain;
  decode_block_data(kCryptCyclic, 0x24, low);
  decode_block_data(kCryptCyclic, 0x7'0000'0024ull, high);
  EXPECT_EQ(low, high);
  auto other = plain;
  decode_block_data(kCryptCyclic, 0x28, other);
  EXPECT_NE(low, other);
}

TEST(Crypt, CyclicFollowsTheFormatsSteps) {
  // MS-PST 5.2 for the key 0x10004 (w = 0x0005), first byte 0:
  // R[5] = 33, S[33] = 164, I[164] = 173, 173 - 5 = 168.
  std::array<std::uint8_t, 1> one{0};
  decode_block_data(kCryptCyclic, 0x10004, one);
  EXPECT_EQ(one[0], 168);
}

}  // namespace
}  // namespace pst
