#include "pst/ndb/block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "pst/ndb/crypt.h"
#include "zlib_stream.h"

namespace pst {
namespace {

constexpr BlockFormat kSmall{.alignment = 64, .trailer_size = 16, .trailer_has_inflated_size = false};
constexpr BlockFormat kLarge{.alignment = 512, .trailer_size = 24, .trailer_has_inflated_size = true};

BlockFormat with_crypt(BlockFormat f, std::uint8_t method) {
  f.crypt_method = method;
  return f;
}

// Encoding is the inverse of decoding; for cyclic the two are one function.
std::vector<std::uint8_t> encode(std::uint8_t method, std::uint64_t bid, std::vector<std::uint8_t> plain) {
  if (method == kCryptPermute) {
    std::vector<std::uint8_t> table(256);
    for (int i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>(i);
    decode_block_data(kCryptPermute, 0, table);
    std::vector<std::uint8_t> inverse(256);
    for (int i = 0; i < 256; ++i) inverse[table[i]] = static_cast<std::uint8_t>(i);
    for (auto& b : plain) b = inverse[b];
  } else if (method == kCryptCyclic) {
    decode_block_data(kCryptCyclic, bid, plain);
  }
  return plain;
}

void put16(std::vector<std::uint8_t>& v, std::size_t at, std::uint16_t x) {
  for (int i = 0; i < 2; ++i) v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
}
void put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
}
void put64(std::vector<std::uint8_t>& v, std::size_t at, std::uint64_t x) {
  for (int i = 0; i < 8; ++i) v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
}

// One block laid out by hand at offset `ib` of a memory image, with a sound
// trailer; the test then damages what it needs through the trailer offset.
struct HandBlock {
  BlockFormat format;
  BlockLocation where;
  std::vector<std::uint8_t> image;
  std::size_t trailer = 0;

  HandBlock(BlockFormat f, std::uint64_t bid, std::uint64_t ib, const std::vector<std::uint8_t>& stored,
            std::optional<std::uint16_t> inflated = std::nullopt)
      : format(f), where{bid, ib, static_cast<std::uint16_t>(stored.size())} {
    const std::uint64_t size = block_allocation_size(where.cb, format);
    image.assign(ib + size, 0xEE);
    std::copy(stored.begin(), stored.end(), image.begin() + static_cast<std::ptrdiff_t>(ib));
    trailer = ib + size - format.trailer_size;
    put16(image, trailer, where.cb);
    put16(image, trailer + 2, block_signature(ib, bid));
    put32(image, trailer + 4, pst_crc32(stored));
    put64(image, trailer + 8, bid);
    if (format.trailer_has_inflated_size) put16(image, trailer + 18, inflated.value_or(where.cb));
  }

  Result<std::vector<std::uint8_t>> read(std::uint64_t bid) const {
    const MemorySource source(image);
    return read_block_at(source, where, format, bid);
  }
  Result<std::vector<std::uint8_t>> read() const { return read(where.bid); }
};

std::vector<std::uint8_t> text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Block, AllocationSizesFollowTheAlignment) {
  EXPECT_EQ(block_allocation_size(100, kSmall), 128u);
  EXPECT_EQ(block_allocation_size(8176, kSmall), 8192u);
  EXPECT_EQ(block_allocation_size(0, kSmall), 64u);
  EXPECT_EQ(block_allocation_size(0, kLarge), 512u);
  EXPECT_EQ(block_allocation_size(488, kLarge), 512u);
  EXPECT_EQ(block_allocation_size(489, kLarge), 1024u);
  EXPECT_EQ(block_allocation_size(65512, kLarge), 65536u);
}

TEST(Block, SignatureOfTheFormat) {
  // x = 0x4400 ^ 0x24 = 0x4424; (x >> 16) ^ x = 0x4424.
  EXPECT_EQ(block_signature(0x4400, 0x24), 0x4424);
  // Only the low 32 bits of ib ^ bid count.
  EXPECT_EQ(block_signature(0x1'0001'0000ull, 0x4), block_signature(0x0001'0000, 0x4));
  EXPECT_EQ(block_signature(0x0001'0000, 0x4), 0x0005);
}

TEST(Block, ExternalBlocksAreDecodedAndInternalOnesAreNot) {
  const auto plain = text_bytes("The quick brown fox jumps over the lazy dog, twice over.");
  for (BlockFormat base : {kSmall, kLarge}) {
    for (std::uint8_t method : {kCryptNone, kCryptPermute, kCryptCyclic}) {
      SCOPED_TRACE(testing::Message() << "alignment " << base.alignment << ", method " << int(method));
      const BlockFormat f = with_crypt(base, method);
      const HandBlock external(f, 0x1'0000'0024ull, base.alignment * 3, encode(method, 0x1'0000'0024ull, plain));
      auto r = external.read();
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, plain);

      const HandBlock internal(f, 0x26, base.alignment, plain);
      r = internal.read();
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, plain);
    }
  }
}

TEST(Block, EmptyBlockReadsOneAlignmentUnit) {
  for (BlockFormat f : {kSmall, kLarge}) {
    const HandBlock block(f, 0x4, 0, {});
    ASSERT_EQ(block.image.size(), f.alignment);
    auto r = block.read();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->empty());
  }
}

TEST(Block, Bit0OfTheBidIsIgnoredAndErrorsNameTheBidAsAsked) {
  HandBlock block(kSmall, 0x24, 64, text_bytes("abc"));
  // The caller asks with bit 0 set; the trailer holds it set too.
  put64(block.image, block.trailer + 8, 0x25);
  auto r = block.read(0x25);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, text_bytes("abc"));

  put32(block.image, block.trailer + 4, 0);
  r = block.read(0x25);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "PST-N013: block 0x25: CRC mismatch");
}

TEST(Block, ChecksRunInOrderAndTheFirstFailureIsReported) {
  struct Case {
    const char* name;
    void (*damage)(HandBlock&);
    std::string text;
  };
  const Case cases[] = {
      {"size and BID wrong: only the size is reported",
       [](HandBlock& b) {
         put16(b.image, b.trailer, 99);
         put64(b.image, b.trailer + 8, 0x88);
       },
       "PST-N014: block 0x24: trailer mismatch: size 99, block B-tree says 5"},
      {"BID wrong and signature wrong: the BID is reported",
       [](HandBlock& b) {
         put64(b.image, b.trailer + 8, 0x2C);
         put16(b.image, b.trailer + 2, 0);
       },
       "PST-N014: block 0x24: trailer mismatch: BID 0x2C"},
      {"signature wrong and CRC wrong: the signature is reported",
       [](HandBlock& b) {
         put16(b.image, b.trailer + 2, 0x1234);
         put32(b.image, b.trailer + 4, 0x1);
       },
       "PST-N014: block 0x24: trailer mismatch: signature"},
      {"a stored byte changed", [](HandBlock& b) { b.image[b.where.ib] ^= 1; }, "PST-N013: block 0x24: CRC mismatch"},
      {"the allocation runs past the end of the file, before any trailer check",
       [](HandBlock& b) {
         b.image.pop_back();
         put16(b.image, b.trailer, 99);
       },
       "PST-N001: read of 64 bytes at offset 128 is outside the file (191 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandBlock block(kSmall, 0x24, 128, text_bytes("hello"));
    c.damage(block);
    auto r = block.read();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(Block, TheCrcCoversTheBytesAsStored) {
  // A permute-encoded block: the CRC is of the encoded bytes.
  const auto plain = text_bytes("crc before decoding");
  const auto stored = encode(kCryptPermute, 0x4, plain);
  HandBlock block(with_crypt(kSmall, kCryptPermute), 0x4, 0, stored);
  ASSERT_TRUE(block.read());
  put32(block.image, block.trailer + 4, pst_crc32(plain));
  auto r = block.read();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<err::BlockCrcMismatch>());
}

std::vector<std::uint8_t> compressible(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>("abcabcabd"[i % 9]);
  return v;
}

TEST(Block, CompressedBlocksOfLargePagesAreInflated) {
  const auto plain = compressible(60'000);
  const auto stream = testing_zlib::deflate_stream(plain);
  ASSERT_LT(stream.size(), plain.size());
  const HandBlock block(kLarge, 0x8, 512, stream, static_cast<std::uint16_t>(plain.size()));
  auto r = block.read();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, plain);
}

TEST(Block, WhenABlockIsCompressed) {
  const auto stream = testing_zlib::deflate_stream(compressible(500));
  // Small pages have no inflated size: a zlib stream there is plain data.
  auto r = HandBlock(kSmall, 0x8, 0, stream).read();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, stream);
  // Large pages with the inflated size equal to cb: not compressed either.
  r = HandBlock(kLarge, 0x8, 0, stream).read();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, stream);
}

TEST(Block, CompressedBlockFaults) {
  const auto plain = compressible(500);
  const auto stream = testing_zlib::deflate_stream(plain);
  auto adler_broken = stream;
  adler_broken.back() ^= 0x40;
  auto bad_header = stream;
  bad_header[0] = 0x77;
  struct Case {
    const char* name;
    std::uint8_t crypt;
    std::vector<std::uint8_t> stored;
    std::uint16_t inflated;
    std::string text;
  };
  const std::string prefix = "PST-N020: block 0x8: compressed data is damaged: ";
  const Case cases[] = {
      {"in a permute-encoded file", kCryptPermute, stream, 500,
       "compressed block in an encrypted file is not supported"},
      {"in a cyclic-encoded file", kCryptCyclic, stream, 500,
       "compressed block in an encrypted file is not supported"},
      {"inflates to fewer bytes", kCryptNone, stream, 501, "500 bytes, trailer says 501"},
      {"inflates to more bytes", kCryptNone, stream, 499, "HasMoreOutput"},
      {"stream cut short", kCryptNone, std::vector(stream.begin(), stream.end() - 6), 500,
       "FailedCannotMakeProgress"},
      {"Adler-32 wrong", kCryptNone, adler_broken, 500, "Adler32Mismatch"},
      {"not a zlib stream", kCryptNone, bad_header, 500, "Failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = HandBlock(with_crypt(kLarge, c.crypt), 0x8, 0, c.stored, c.inflated).read();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), prefix + c.text);
  }
}

}  // namespace
}  // namespace pst
