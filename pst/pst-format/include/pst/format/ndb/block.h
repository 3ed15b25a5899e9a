// Blocks (MS-PST 2.2.2.8): the unit in which the file stores node data.
//
// A block is found through its block index entry {bid, ib, cb}. Its
// allocation starts at ib and is a whole number of alignment units:
//
//   aligned_size = A x ceil((cb + T) / A)   A, T: 64, 16 (512-byte pages)
//                                                 512, 24 (4 KiB pages)
//
//   OFFSET           SIZE DESCRIPTION
//   0                cb   data as stored (encoded, or a zlib stream)
//   cb               ...  padding, not read
//   aligned_size - T T    BLOCKTRAILER
//
// BLOCKTRAILER (MS-PST 2.2.2.8.1); the 4 KiB layout adds the inflated size:
//
//   OFFSET SIZE DESCRIPTION
//        0    2 cb: data bytes as stored (compressed size of a compressed block)
//        2    2 wSig: low 16 bits of (x >> 16) ^ x, x = low 32 bits of ib ^ bid
//        4    4 dwCRC: pst_crc32 of the cb stored bytes
//        8    8 bid: the block's BID (bit 0 reserved, bit 1 set for internal blocks)
//       16    2 (4 KiB layout) not interpreted
//       18    2 (4 KiB layout) inflated size: bytes after inflation, cb when not compressed
//       20    4 (4 KiB layout) not interpreted
//
// External (data) blocks are decoded with the file's crypt method; internal
// blocks are returned as stored. A block whose inflated size differs from
// cb is a zlib stream, allowed only in files with no encoding.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pst/format/byte_source.h"
#include "pst/format/header.h"
#include "pst/format/page/btree_page.h"
#include "pst/format/result.h"

namespace pst {

class PstFile;

// Bit 1 of a BID marks an internal block (a data or subnode tree block).
[[nodiscard]] constexpr bool is_internal_bid(std::uint64_t bid) noexcept { return (bid & 2) != 0; }

// Bit 0 of a BID is reserved: ignored when blocks are looked up or compared.
[[nodiscard]] constexpr std::uint64_t block_key(std::uint64_t bid) noexcept { return bid & ~std::uint64_t{1}; }

// MS-PST 5.5, with the block's offset and its BID as the block index holds it.
[[nodiscard]] constexpr std::uint16_t block_signature(std::uint64_t ib, std::uint64_t bid) noexcept {
  const auto x = static_cast<std::uint32_t>(ib ^ bid);
  return static_cast<std::uint16_t>((x >> 16) ^ x);
}

// Reads, checks and decodes the block that `entry` of the block index names;
// `bid` is the BID the caller asked for, which every error names. The checks
// run in this order: trailer size, trailer BID (bit 0 ignored), signature,
// CRC of the stored bytes. Returns exactly cb plain bytes, or the inflated
// size for a compressed block, in one buffer of the block's allocation size.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_block_at(const ReadAt& source, const BlockEntry& entry,
                                                              const PageLayout& layout, std::uint8_t crypt_method,
                                                              std::uint64_t bid);

// The buffers check_block_at reuses from call to call; they only grow.
struct BlockScratch {
  std::vector<std::uint8_t> stored;    // the allocation as read
  std::vector<std::uint8_t> inflated;  // a compressed block's plain bytes
};

// A block that passed check_block_at, as the checks left it in the scratch.
struct CheckedBlock {
  std::span<const std::uint8_t> data;  // the inflated bytes, or the cb bytes as stored
  bool plain = false;                  // inflated; otherwise not yet decoded
};

// Every check of read_block_at, in the same order and with the same errors,
// for a caller that wants the verdict: the block's bytes stay in `scratch`
// until its next use. Decoding cannot fail, so it is left to a caller that
// wants the plain bytes of a block that is not compressed.
[[nodiscard]] Result<CheckedBlock> check_block_at(const ReadAt& source, const BlockEntry& entry,
                                                  const PageLayout& layout, std::uint8_t crypt_method,
                                                  std::uint64_t bid, BlockScratch& scratch);

// The same for a block's allocation already in hand (exactly its size),
// which is only read: a block that is not compressed is left there, and
// `data` lies within it.
[[nodiscard]] Result<CheckedBlock> check_block_bytes(std::span<const std::uint8_t> allocation, const BlockEntry& entry,
                                                     const PageLayout& layout, std::uint8_t crypt_method,
                                                     std::uint64_t bid, BlockScratch& scratch);

// The only way to a block's contents: looks `bid` up in the block index
// (bit 0 cleared) and reads it. Keeps no state; the file is not changed.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_block(const PstFile& file, std::uint64_t bid);

}  // namespace pst
