/*
 * Checks how single data blocks are read: allocation size, trailer checks, decoding and inflating.
 * HandBlock lays one block into a memory image, a test damages it through the trailer offset, and
 * read then runs the reading function and the checking functions over the same bytes and demands
 * the same verdict. So a case that reads a HandBlock also tests the paths that do not return the
 * plain data. The last tests go through a whole file image and its block index instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "images.h"
#include "pst/format/byte_source.h"
#include "pst/format/crc.h"
#include "pst/format/ndb/block.h"
#include "pst/format/ndb/crypt.h"
#include "zlib_stream.h"

namespace pst {
namespace {

using testing::Bytes;
using testing::put_u16;
using testing::put_u32;
using testing::put_u64;

constexpr const PageLayout& kSmall = kSmallPageLayout;
constexpr const PageLayout& kLarge = kLargePageLayout;

// One block laid out by hand at offset `ib` of a memory image, with a sound
// trailer; the test then damages what it needs through the trailer offset.
struct HandBlock {
  PageLayout layout;
  std::uint8_t crypt;
  BlockEntry where;
  std::vector<std::uint8_t> image;
  // Absolute offset into image, not relative to the block. From here the size is at +0, the
  // signature at +2, the CRC at +4 and the BID at +8.
  std::size_t trailer = 0;

  // The index entry and the trailer get the same BID, and cb is the length of the bytes as stored,
  // so a fresh block agrees with its entry. Pass inflated only for a compressed block of the large
  // layout.
  HandBlock(const PageLayout& l, std::uint8_t method, std::uint64_t bid, std::uint64_t ib,
            const std::vector<std::uint8_t>& stored, std::optional<std::uint16_t> inflated = std::nullopt)
      : layout(l), crypt(method), where{.bid = bid, .ib = ib, .cb = static_cast<std::uint16_t>(stored.size())} {
    // The image ends exactly where the allocation ends, so removing a single byte puts the read
    // out of bounds. The 0xEE fill keeps the bytes around the block from being zero by chance.
    image.assign(ib + block_allocation_size(where.cb, layout), 0xEE);
    trailer = testing::write_block(image, layout, bid, ib, stored, inflated);
  }

  // Every case here also holds for check_block_at, which must give the same
  // verdict (the same error, or the plain size) without keeping the data.
  Result<std::vector<std::uint8_t>> read(std::uint64_t bid) const {
    // Made anew for each read, so damage done to image between two reads is seen.
    const MemorySource source(image);
    auto read = read_block_at(source, where, layout, crypt, bid);
    // The scratch buffers start with junk of odd sizes, as if left by an earlier block, to show
    // that old content and length do not leak into the result.
    BlockScratch scratch{.stored = std::vector<std::uint8_t>(3, 0xAA), .inflated = std::vector<std::uint8_t>(5, 0xAA)};
    auto checked = check_block_at(source, where, layout, crypt, bid, scratch);
    EXPECT_EQ(read.has_value(), checked.has_value());
    // And for the block's allocation in hand, wherever the image ends.
    std::vector<std::uint8_t> in_hand(block_allocation_size(where.cb, layout), 0);
    // Fails when the allocation runs past the image. The in-hand check is then skipped, because
    // there are no complete bytes to give it.
    if (source.read_at(where.ib, in_hand)) {
      const std::vector<std::uint8_t> before = in_hand;
      BlockScratch own;
      auto there = check_block_bytes(in_hand, where, layout, crypt, bid, own);
      EXPECT_EQ(there.has_value(), checked.has_value());
      if (there && checked) {
        // The form of std::equal with both ends also compares the lengths, so a shorter result
        // cannot pass as a matching prefix.
        EXPECT_TRUE(std::equal(there->data.begin(), there->data.end(), checked->data.begin(), checked->data.end()));
      } else if (!there && !checked) {
        EXPECT_EQ(there.error().to_string(), checked.error().to_string());
      }
      EXPECT_EQ(in_hand, before) << "the bytes in hand are only read";
    }
    if (read && checked) {
      // What it leaves is the plain bytes once decoded.
      std::vector<std::uint8_t> data(checked->data.begin(), checked->data.end());
      // The checking path may leave external data encoded, and says so with plain == false.
      // Internal blocks are stored unencoded whatever the method, so decoding them here would
      // spoil the comparison.
      if (!checked->plain && !is_internal_bid(where.bid)) decode_block_data(crypt, where.bid, data);
      EXPECT_EQ(*read, data);
    } else if (!read && !checked) {
      EXPECT_EQ(read.error().to_string(), checked.error().to_string());
    }
    return read;
  }
  Result<std::vector<std::uint8_t>> read() const { return read(where.bid); }
};

std::vector<std::uint8_t> text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Block, AllocationSizesFollowTheAlignment) {
  // The trailer is added before rounding up. Small layout: 100 + 16 = 116, rounded to a multiple
  // of 64, is 128. Large layout: 488 + 24 fills 512 exactly, and one byte more takes a second unit
  // of 512.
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
  // The XOR is 0x10004. Folding in its upper half gives 0x10004 ^ 0x1 = 0x10005, of which the low
  // 16 bits remain.
  EXPECT_EQ(block_signature(0x0001'0000, 0x4), 0x0005);
}

TEST(Block, ExternalBlocksAreDecodedAndInternalOnesAreNot) {
  const auto plain = text_bytes("The quick brown fox jumps over the lazy dog, twice over.");
  for (const PageLayout& layout : {kSmall, kLarge}) {
    for (std::uint8_t method : {kCryptNone, kCryptPermute, kCryptCyclic}) {
      SCOPED_TRACE(::testing::Message() << "page size " << layout.page_size << ", method " << int(method));
      // Bit 1 of a BID tells internal from external: it is clear in 0x24 and set in 0x26 below.
      // This BID is also wider than 32 bits, so encoding and decoding must treat the high part
      // alike.
      const auto bid = 0x1'0000'0024ull;
      const HandBlock external(layout, method, bid, layout.block_alignment * 3,
                               testing::encode_block_data(method, bid, plain));
      auto r = external.read();
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, plain);

      // Stored as plain text under each of the three methods. If the reader decoded internal
      // blocks, the permute and cyclic rounds would return garbled bytes.
      const HandBlock internal(layout, method, 0x26, layout.block_alignment, plain);
      r = internal.read();
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, plain);
    }
  }
}

TEST(Block, EmptyBlockReadsOneAlignmentUnit) {
  for (const PageLayout& layout : {kSmall, kLarge}) {
    const HandBlock block(layout, kCryptNone, 0x4, 0, {});
    // Even with cb 0 the trailer needs room, so one whole alignment unit is allocated and read.
    ASSERT_EQ(block.image.size(), layout.block_alignment);
    auto r = block.read();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->empty());
  }
}

TEST(Block, Bit0OfTheBidIsIgnoredAndErrorsNameTheBidAsAsked) {
  // The index entry holds the even BID 0x24, while the request and the trailer use 0x25.
  HandBlock block(kSmall, kCryptNone, 0x24, 64, text_bytes("abc"));
  // The caller asks with bit 0 set; the trailer holds it set too.
  put_u64(block.image, block.trailer + 8, 0x25);
  auto r = block.read(0x25);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, text_bytes("abc"));

  // Spoils the CRC to get an error text. It must name 0x25, the BID the caller asked for, not the
  // 0x24 of the entry.
  put_u32(block.image, block.trailer + 4, 0);
  r = block.read(0x25);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "PST-N013: block 0x25: CRC mismatch");
}

// The order pinned here is bounds, size, BID, signature, CRC. Most cases break two neighbouring
// steps at once, so swapping two checks changes the reported text.
TEST(Block, ChecksRunInOrderAndTheFirstFailureIsReported) {
  struct Case {
    const char* name;
    void (*damage)(HandBlock&);
    std::string text;
  };
  const Case cases[] = {
      {"size and BID wrong: only the size is reported",
       [](HandBlock& b) {
         put_u16(b.image, b.trailer, 99);
         put_u64(b.image, b.trailer + 8, 0x88);
       },
       "PST-N014: block 0x24: trailer mismatch: size 99, block B-tree says 5"},
      {"BID wrong and signature wrong: the BID is reported",
       [](HandBlock& b) {
         put_u64(b.image, b.trailer + 8, 0x2C);
         put_u16(b.image, b.trailer + 2, 0);
       },
       "PST-N014: block 0x24: trailer mismatch: BID 0x2C"},
      {"signature wrong and CRC wrong: the signature is reported",
       [](HandBlock& b) {
         put_u16(b.image, b.trailer + 2, 0x1234);
         put_u32(b.image, b.trailer + 4, 0x1);
       },
       "PST-N014: block 0x24: trailer mismatch: signature"},
      {"a stored byte changed", [](HandBlock& b) { b.image[b.where.ib] ^= 1; }, "PST-N013: block 0x24: CRC mismatch"},
      {"the allocation runs past the end of the file, before any trailer check",
       [](HandBlock& b) {
         // "hello" at 128 takes 5 + 16 bytes, rounded to 64, so the image is 192 bytes and drops
         // to 191. The trailer's size field lies in front of the lost byte and can still be
         // overwritten.
         b.image.pop_back();
         put_u16(b.image, b.trailer, 99);
       },
       "PST-N001: read of 64 bytes at offset 128 is outside the file (191 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandBlock block(kSmall, kCryptNone, 0x24, 128, text_bytes("hello"));
    c.damage(block);
    auto r = block.read();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(Block, TheCrcCoversTheBytesAsStored) {
  // A permute-encoded block: the CRC is of the encoded bytes.
  const auto plain = text_bytes("crc before decoding");
  const auto stored = testing::encode_block_data(kCryptPermute, 0x4, plain);
  HandBlock block(kSmall, kCryptPermute, 0x4, 0, stored);
  ASSERT_TRUE(block.read());
  // Replaces the CRC with that of the decoded text. A reader that decoded first and checked
  // afterwards would accept this block.
  put_u32(block.image, block.trailer + 4, pst_crc32(plain));
  auto r = block.read();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<err::BlockCrcMismatch>());
}

std::vector<std::uint8_t> compressible(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // Repeats a nine-byte cycle, so the result shrinks well under deflate. The modulo also keeps the
  // index off the literal's terminating zero.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>("abcabcabd"[i % 9]);
  return v;
}

TEST(Block, CompressedBlocksOfLargePagesAreInflated) {
  // Large enough to compress clearly, yet below 65,536, because the trailer holds the inflated
  // size in 16 bits.
  const auto plain = compressible(60'000);
  const auto stream = testing_zlib::deflate_stream(plain);
  // An inflated size different from cb is what marks a block as compressed, so the stream has to
  // be really shorter for the test to mean anything.
  ASSERT_LT(stream.size(), plain.size());
  const HandBlock block(kLarge, kCryptNone, 0x8, 512, stream, static_cast<std::uint16_t>(plain.size()));
  auto r = block.read();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, plain);
}

TEST(Block, WhenABlockIsCompressed) {
  const auto stream = testing_zlib::deflate_stream(compressible(500));
  // Small pages have no inflated size: a zlib stream there is plain data.
  auto r = HandBlock(kSmall, kCryptNone, 0x8, 0, stream).read();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, stream);
  // Large pages with the inflated size equal to cb: not compressed either.
  r = HandBlock(kLarge, kCryptNone, 0x8, 0, stream).read();
  // Without an explicit inflated size the trailer does not mark the block as compressed, so the
  // zlib stream comes back byte for byte.
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, stream);
}

TEST(Block, CompressedBlockFaults) {
  const auto plain = compressible(500);
  const auto stream = testing_zlib::deflate_stream(plain);
  auto adler_broken = stream;
  // A zlib stream ends with its Adler-32, so this breaks the checksum and leaves the compressed
  // data intact.
  adler_broken.back() ^= 0x40;
  auto bad_header = stream;
  // The low four bits of the first zlib byte name the method, and deflate is 8. With 0x77 they are
  // 7, so the header is refused.
  bad_header[0] = 0x77;
  struct Case {
    const char* name;
    std::uint8_t crypt;
    std::vector<std::uint8_t> stored;
    std::uint16_t inflated;
    std::string text;
  };
  const std::string prefix = "PST-N020: block 0x8: compressed data is damaged: ";
  // The good stream inflates to 500 bytes, so trailer sizes of 501 and 499 sit one on either side.
  // The cut of 6 bytes removes the four of the Adler-32 and two before them.
  const Case cases[] = {
      {"in a permute-encoded file", kCryptPermute, stream, 500,
       "compressed block in an encrypted file is not supported"},
      {"in a cyclic-encoded file", kCryptCyclic, stream, 500, "compressed block in an encrypted file is not supported"},
      {"inflates to fewer bytes", kCryptNone, stream, 501, "500 bytes, trailer says 501"},
      {"inflates to more bytes", kCryptNone, stream, 499, "HasMoreOutput"},
      {"stream cut short", kCryptNone, std::vector(stream.begin(), stream.end() - 6), 500, "FailedCannotMakeProgress"},
      {"Adler-32 wrong", kCryptNone, adler_broken, 500, "Adler32Mismatch"},
      {"not a zlib stream", kCryptNone, bad_header, 500, "Failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = HandBlock(kLarge, c.crypt, 0x8, 0, c.stored, c.inflated).read();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), prefix + c.text);
  }
}

TEST(Block, ReadThroughTheBlockIndex) {
  testing::NdbImage image(23, kCryptPermute);
  // The image chooses the BID and returns it, so the look-up below does not depend on a fixed
  // number.
  const auto bid = image.data(text_bytes("indexed"));
  auto file = image.open();
  ASSERT_TRUE(file) << file.error();
  auto r = read_block(*file, bid);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, text_bytes("indexed"));
  // Bit 0 is ignored in the look-up.
  r = read_block(*file, bid | 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, text_bytes("indexed"));
  EXPECT_EQ(read_block(*file, 0x1234).error().to_string(), "PST-N012: block 0x1234 not in block B-tree");
}

TEST(Block, AnEmptyBlockIndexFindsNothing) {
  // No block is added, so the look-up must report the BID as missing rather than fail on an empty
  // tree.
  testing::NdbImage image;
  auto file = image.open();
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(read_block(*file, 0x4).error().to_string(), "PST-N012: block 0x4 not in block B-tree");
}

}  // namespace
}  // namespace pst
