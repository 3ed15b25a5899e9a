// The builder's own arithmetic: checksums, signatures, the encodings and text.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "pstb/bytes.h"
#include "pstb/crypt.h"

namespace pstb {
namespace {

TEST(Checksums, CrcMatchesTheFormatsCheckValues) {
  EXPECT_EQ(pst_crc(bytes_of("abc")), 0xCA6598D0u);
  EXPECT_EQ(pst_crc({}), 0u);
  // Start 0 and no final inversion: not the common CRC-32 of "abc".
  EXPECT_NE(pst_crc(bytes_of("abc")), 0x352441C2u);
}

TEST(Checksums, SignatureFoldsOffsetAndBid) {
  // A node B-tree page of a real Outlook file: ib 0xE1400, bid 0x331A, wSig 0x2714.
  EXPECT_EQ(pst_signature(0xE1400, 0x331A), 0x2714);
  EXPECT_EQ(pst_signature(0x4400, 0x4400), 0);
  // Only the low 32 bits of ib XOR bid count.
  EXPECT_EQ(pst_signature(0x1'0000'4400ull, 0x4400), 0);
}

TEST(Crypt, TablesArePermutationsWithTheirPublishedRelations) {
  auto t = crypt_table();
  auto r = t.subspan<0, 256>(), s = t.subspan<256, 256>(), i = t.subspan<512, 256>();
  for (auto table : {r, s, i}) {
    std::vector<std::uint8_t> sorted(table.begin(), table.end());
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::uint8_t> all(256);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(sorted, all);
  }
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(i[r[b]], b) << "I inverts R";
    EXPECT_EQ(s[s[b]], b) << "S inverts itself";
  }
  EXPECT_EQ(r[0], 65);  // MS-PST 5.1 begins 65, 54, 19, 98
  EXPECT_EQ(i[0], 71);
}

TEST(Crypt, DecodeUndoesEncodeForEveryMethod) {
  Bytes plain(1000);
  for (std::size_t k = 0; k < plain.size(); ++k) plain[k] = static_cast<std::uint8_t>(k * 31 + k / 7);
  for (Crypt method : {Crypt::None, Crypt::Permute, Crypt::Cyclic}) {
    for (std::uint64_t bid : {0x4ull, 0x12345678ull, 0xFFFF'FFFF'0001'0004ull}) {
      Bytes data = plain;
      encode(method, bid, data);
      if (method != Crypt::None) {
        EXPECT_NE(data, plain);
      }
      decode(method, bid, data);
      EXPECT_EQ(data, plain) << static_cast<int>(method) << " " << bid;
    }
  }
}

TEST(Crypt, PermuteIsBytewiseAndCyclicIsKeyedByTheLowBidBits) {
  Bytes a = {0x00, 0x00}, b = a, c = a;
  encode(Crypt::Permute, 1, a);
  EXPECT_EQ(a, (Bytes{65, 65}));
  encode(Crypt::Cyclic, 0x0000'0001'0000'0008ull, b);
  encode(Crypt::Cyclic, 0x8, c);
  EXPECT_EQ(b, c);
  EXPECT_NE(b[0], b[1]);  // the key steps per byte
}

TEST(Text, Utf16KeepsSurrogatesAndRefusesBadUtf8) {
  EXPECT_EQ(utf16("A\xC3\xA9"), (Bytes{0x41, 0x00, 0xE9, 0x00}));
  EXPECT_EQ(utf16("\xF0\x9F\x98\x80"), (Bytes{0x3D, 0xD8, 0x00, 0xDE}));  // U+1F600
  EXPECT_TRUE(utf16("").empty());
  EXPECT_THROW(utf16("\xC3"), std::invalid_argument);
}

TEST(Fields, WritersRefuseToLeaveTheirBuffer) {
  Bytes b(4);
  put_u32(b, 0, 0x04030201);
  EXPECT_EQ(b, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(get_u16(b, 2), 0x0403);
  EXPECT_THROW(put_u16(b, 3, 0), std::out_of_range);
  EXPECT_THROW(get_u64(b, 0), std::out_of_range);
  EXPECT_EQ(align_up(100 + 16, 64), 128u);
}

}  // namespace
}  // namespace pstb
