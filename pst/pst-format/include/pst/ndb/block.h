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
#include <vector>

#include "pst/le.h"
#include "pst/result.h"

namespace pst {

// Bit 1 of a BID marks an internal block (a data or subnode tree block).
[[nodiscard]] constexpr bool is_internal_bid(std::uint64_t bid) noexcept { return (bid & 2) != 0; }

// Bit 0 of a BID is reserved: ignored when blocks are looked up or compared.
[[nodiscard]] constexpr std::uint64_t block_key(std::uint64_t bid) noexcept { return bid & ~std::uint64_t{1}; }

// MS-PST 5.5, with the block's offset and its BID as the block index holds it.
[[nodiscard]] constexpr std::uint16_t block_signature(std::uint64_t ib, std::uint64_t bid) noexcept {
  const auto x = static_cast<std::uint32_t>(ib ^ bid);
  return static_cast<std::uint16_t>((x >> 16) ^ x);
}

// How a file lays out its blocks: taken from its page layout and header.
struct BlockFormat {
  std::uint64_t alignment = 64;
  std::uint64_t trailer_size = 16;
  bool trailer_has_inflated_size = false;
  std::uint8_t crypt_method = 0;
};

// Where one block lies: the fields of its block index entry.
struct BlockLocation {
  std::uint64_t bid = 0;  // as the index holds it, bit 0 included
  std::uint64_t ib = 0;
  std::uint16_t cb = 0;
};

[[nodiscard]] constexpr std::uint64_t block_allocation_size(std::uint16_t cb, const BlockFormat& format) noexcept {
  const std::uint64_t units = (cb + format.trailer_size + format.alignment - 1) / format.alignment;
  return units * format.alignment;
}

// Reads, checks and decodes the block at `where`; `bid` is the BID the caller
// asked for, which every error names. The checks run in this order: trailer
// size, trailer BID (bit 0 ignored), signature, CRC of the stored bytes.
// Returns exactly cb plain bytes, or the inflated size for a compressed block.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_block_at(const ReadAt& source, const BlockLocation& where,
                                                              const BlockFormat& format, std::uint64_t bid);

}  // namespace pst
