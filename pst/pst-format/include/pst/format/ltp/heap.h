// Heap-on-node (MS-PST 2.3.1): the data blocks of one node seen as a heap of
// variable-sized allocations, each named by a 32-bit heap ID (HID). Every
// property context, table context and heap B-tree lives in one.
//
// Heap block n is data block n of the node, in data-tree order.
//
// Block 0 header (HNHDR), 12 bytes:
//   OFFSET SIZE DESCRIPTION
//   0      2    ibHnpm: offset of this block's page map
//   2      1    bSig: 0xEC
//   3      1    bClientSig: 0xBC property context, 0x7C table context (judged by the client)
//   4      4    hidUserRoot: HID of the client's root allocation
//   8      4    rgbFillLevel (not read)
//
// Block n > 0 header: 66 bytes (HNBITMAPHDR: ibHnpm, 64 bytes of fill levels)
// when n >= 8 and n mod 128 == 8, else 2 bytes (HNPAGEHDR: ibHnpm). Only
// ibHnpm is read from any header.
//
// Page map (HNPAGEMAP), at ibHnpm of its block:
//   OFFSET SIZE            DESCRIPTION
//   0      2               cAlloc: number of allocations
//   2      2               cFree: number of free allocations
//   4      2*(cAlloc + 1)  rgibAlloc: allocation offsets; allocation i (1-based)
//                          is [rgibAlloc[i-1], rgibAlloc[i]), possibly empty
//
// HID (u32): bits 0-4 type, must be 0. 512-byte layout: allocation index bits
// 5-15, block index bits 16-31. 4 KiB layout (`wide_hids`): allocation index
// bits 5-18, block index bits 19-31.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pst/format/result.h"

namespace pst {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Only `open_heap_on_node` makes one, after every page map has passed its
// checks, so each allocation a page map names lies inside its block.
class HeapOnNode {
 public:
  [[nodiscard]] const std::vector<Bytes>& blocks() const noexcept { return blocks_; }
  // Per block, its cAlloc + 1 allocation offsets.
  [[nodiscard]] const std::vector<std::vector<std::uint16_t>>& page_maps() const noexcept { return page_maps_; }
  // The layout's largest block data size (8,176 or 65,512); the table
  // context needs it to judge Row Matrix blocks.
  [[nodiscard]] std::uint16_t max_block_data() const noexcept { return max_block_data_; }
  [[nodiscard]] std::uint32_t user_root() const noexcept { return user_root_; }
  [[nodiscard]] bool wide_hids() const noexcept { return wide_hids_; }
  [[nodiscard]] std::uint8_t client_signature() const noexcept { return client_signature_; }

 private:
  friend Result<HeapOnNode> open_heap_on_node(std::vector<Bytes> blocks, std::uint16_t max_block_data, bool wide_hids);
  HeapOnNode() = default;

  std::vector<Bytes> blocks_;
  std::vector<std::vector<std::uint16_t>> page_maps_;
  std::uint16_t max_block_data_ = 0;
  std::uint32_t user_root_ = 0;
  bool wide_hids_ = false;
  std::uint8_t client_signature_ = 0;
};

inline constexpr std::uint8_t kHeapSignature = 0xEC;

// Takes the node's data blocks and checks the header of block 0 and the page
// map of every block; the first fault is PST-L001. Callers pass their file's
// `PageLayout` values.
[[nodiscard]] Result<HeapOnNode> open_heap_on_node(std::vector<Bytes> blocks, std::uint16_t max_block_data,
                                                   bool wide_hids);

// The cAlloc + 1 offsets of block n's page map; its first fault is PST-L001
// with the detail "block {n}: " and what is wrong.
[[nodiscard]] Result<std::vector<std::uint16_t>> read_heap_page_map(ByteView block, std::size_t n);

// The bytes of one allocation, a view into the heap valid as long as it is.
// A bad HID is PST-L002 and leaves the heap usable for others.
[[nodiscard]] Result<ByteView> resolve_hid(const HeapOnNode& heap, std::uint32_t hid);

}  // namespace pst
