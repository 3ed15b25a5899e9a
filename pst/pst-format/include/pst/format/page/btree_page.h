// B-tree pages of the node and block B-trees (MS-PST 2.2.2.7.7).
//
// A page is page_size bytes (512 or 4096, `PageLayout`):
//
//   OFFSET            SIZE DESCRIPTION
//   0                 cEnt x cbEnt  entries; entry i at i x cbEnt
//   btree_entry_area  4 or 6 counts (small pages: u8 each; large pages: u16 cEnt, cEntMax):
//                        small: cEnt +0, cEntMax +1, cbEnt +2, cLevel +3
//                        large: cEnt +0 (u16), cEntMax +2 (u16), cbEnt +4, cLevel +5
//   page_data_size    16 or 24 page trailer (MS-PST 2.2.2.7.1 PAGETRAILER):
//                        ptype +0, ptypeRepeat +1, wSig +2 (u16), dwCRC +4 (u32), bid +8 (u64);
//                        the large trailer's 8 further bytes are not read
//
// Entries (bytes past those listed are not read):
//   intermediate (BTENTRY, both trees, cbEnt >= 24): key u64 +0, child bid u64 +8, child ib u64 +16
//   node leaf (NBTENTRY, cbEnt >= 32): nid u64 +0 (low 32 bits), bidData u64 +8, bidSub u64 +16, nidParent u32 +24
//   block leaf (BBTENTRY, cbEnt >= 24): bid u64 +0, ib u64 +8, cb u16 +16, cRef u16 +18
//
// The key of an entry is its first u64; on node B-tree pages only its low
// 32 bits count, since a NID is 32 bits wide.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pst/format/header.h"
#include "pst/format/result.h"

namespace pst {

inline constexpr std::uint8_t kNodeBTreePage = 0x81;   // ptypeNBT
inline constexpr std::uint8_t kBlockBTreePage = 0x80;  // ptypeBBT

// A checked page: its counts fit the entry area and its trailer is sound.
struct BTreePage {
  std::vector<std::uint8_t> bytes;  // the whole page
  std::uint64_t offset = 0;
  std::uint16_t entry_count = 0;  // cEnt
  std::uint8_t entry_size = 0;    // cbEnt
  std::uint8_t level = 0;         // cLevel

  // The bytes of entry i < entry_count.
  [[nodiscard]] std::span<const std::uint8_t> entry(std::size_t i) const {
    return std::span<const std::uint8_t>(bytes).subspan(i * entry_size, entry_size);
  }
};

struct NodeEntry {
  std::uint64_t bid_data = 0;
  std::uint64_t bid_sub = 0;
  std::uint32_t nid = 0;
  std::uint32_t nid_parent = 0;

  friend bool operator==(const NodeEntry&, const NodeEntry&) = default;
};

struct BlockEntry {
  std::uint64_t bid = 0;  // as stored, bit 0 included
  std::uint64_t ib = 0;
  std::uint16_t cb = 0;
  std::uint16_t ref_count = 0;

  friend bool operator==(const BlockEntry&, const BlockEntry&) = default;
};

// An intermediate entry: the smallest key below the child and the child itself.
struct ChildRef {
  std::uint64_t key = 0;
  Bref child;
};

// The page signature of MS-PST 5.5: x = offset ^ bid; ((x >> 16) ^ x) & 0xFFFF.
[[nodiscard]] constexpr std::uint16_t page_signature(std::uint64_t offset, std::uint64_t bid) noexcept {
  const std::uint64_t x = offset ^ bid;
  return static_cast<std::uint16_t>(((x >> 16) ^ x) & 0xFFFF);
}

// The bytes a block of cb stored bytes takes in the file, its trailer included.
[[nodiscard]] constexpr std::uint64_t block_allocation_size(std::uint16_t cb, const PageLayout& layout) noexcept {
  const std::uint64_t units = (cb + layout.trailer_size + layout.block_alignment - 1) / layout.block_alignment;
  return units * layout.block_alignment;
}

// Checks one page read at `offset` through a reference naming `expected_bid`:
// size, CRC, type, BID, signature, entry size and counts, in that order.
[[nodiscard]] Result<BTreePage> parse_btree_page(std::vector<std::uint8_t> bytes, std::uint64_t offset,
                                                 std::uint64_t expected_bid, std::uint8_t page_type,
                                                 const PageLayout& layout);

// The keys of entries [first, end), cut to 32 bits on node B-tree pages.
[[nodiscard]] std::vector<std::uint64_t> btree_page_keys(const BTreePage& page, std::uint8_t page_type,
                                                         std::size_t first, std::size_t end);

[[nodiscard]] ChildRef parse_child_ref(std::span<const std::uint8_t> entry);
[[nodiscard]] NodeEntry parse_node_entry(std::span<const std::uint8_t> entry);

// Also checks that the block's aligned allocation lies inside [0, file_eof).
[[nodiscard]] Result<BlockEntry> parse_block_entry(std::span<const std::uint8_t> entry, std::uint64_t file_eof,
                                                   const PageLayout& layout);

}  // namespace pst
