/*
 * Opens a heap spread over a node's data blocks and finds single allocations in it by heap ID.
 * open_heap_on_node checks the first block's header and validates the page map of every block up
 * front, keeping the offsets beside the blocks. resolve_hid can therefore slice a block straight
 * from those offsets, checking only the ID itself.
 */
#include "pst/format/ltp/heap.h"

#include <algorithm>

#include "pst/format/cursor.h"
#include "pst/format/le.h"
#include "pst/format/text.h"

namespace pst {
namespace {

using text::cat;

constexpr std::size_t kFirstHeaderSize = 12;   // HNHDR
constexpr std::size_t kBitmapHeaderSize = 66;  // HNBITMAPHDR
constexpr std::size_t kPageHeaderSize = 2;     // HNPAGEHDR

std::size_t header_size(std::size_t n) {
  if (n == 0) return kFirstHeaderSize;
  // Blocks 8, 136, 264 and so on, every 128th from 8, carry the larger bitmap header.
  if (n >= 8 && n % 128 == 8) return kBitmapHeaderSize;
  return kPageHeaderSize;
}

PstError heap_invalid(std::string detail) { return err::HeapInvalid{std::move(detail)}; }

}  // namespace

Result<std::vector<std::uint16_t>> read_heap_page_map(ByteView block, std::size_t n) {
  const auto invalid = [n](std::string detail) { return fail(err::HeapInvalid{cat("block ", n, ": ", detail)}); };
  const std::size_t h = header_size(n);
  const std::size_t length = block.size();
  if (length < h) return invalid(cat(length, " bytes, header needs ", h));

  // HNPAGEMAP: cAlloc, cFree, then cAlloc + 1 offsets.
  const std::size_t ib = read_u16_le(block, 0);
  ByteCursor map(block);
  if (ib % 2 != 0 || ib < h || !map.seek(ib) || map.remaining() < 4) {
    return invalid(cat("page map offset ", ib, " invalid for ", length, " bytes"));
  }
  const std::size_t c_alloc = *map.read_u16_le();
  const std::size_t c_free = *map.read_u16_le();
  // Each allocation ends where the next begins, so n allocations need n + 1 offsets of two bytes
  // each.
  if (map.remaining() / 2 < c_alloc + 1) return invalid(cat(c_alloc, " allocations overrun the block"));
  if (c_free > c_alloc) return invalid(cat(c_free, " free of ", c_alloc, " allocations"));

  std::vector<std::uint16_t> offsets(c_alloc + 1);
  for (std::uint16_t& offset : offsets) offset = *map.read_u16_le();
  // Equal neighbours make an empty allocation, which is valid.
  if (offsets.front() < h || offsets.back() > ib || !std::is_sorted(offsets.begin(), offsets.end())) {
    return invalid("allocation offsets out of order or overlap header/page map");
  }
  return offsets;
}

Result<HeapOnNode> open_heap_on_node(std::vector<Bytes> blocks, std::uint16_t max_block_data, bool wide_hids) {
  if (blocks.empty()) return fail(heap_invalid("no data blocks"));
  const Bytes& first = blocks.front();
  if (first.size() < kFirstHeaderSize) {
    return fail(heap_invalid(cat("first block is only ", first.size(), " bytes")));
  }
  if (first[2] != kHeapSignature) {
    return fail(heap_invalid(cat("signature 0x", text::Hex{first[2], 2}, ", expected 0xEC")));
  }

  HeapOnNode heap;
  heap.client_signature_ = first[3];
  heap.user_root_ = read_u32_le(first, 4);
  heap.page_maps_.reserve(blocks.size());
  for (std::size_t n = 0; n < blocks.size(); ++n) {
    auto page_map = read_heap_page_map(blocks[n], n);
    if (!page_map) return fail(std::move(page_map.error()));
    heap.page_maps_.push_back(std::move(*page_map));
  }
  // Moved only after the loop, which still reads the blocks.
  heap.blocks_ = std::move(blocks);
  heap.max_block_data_ = max_block_data;
  heap.wide_hids_ = wide_hids;
  return heap;
}

Result<ByteView> resolve_hid(const HeapOnNode& heap, std::uint32_t hid) {
  const auto invalid = [hid](std::string detail) { return fail(err::HeapIdInvalid{hid, std::move(detail)}); };
  if (const std::uint32_t type = hid & 0x1F; type != 0) return invalid(cat("type ", type, " is not a heap ID"));

  // The same ID splits differently by width: 0x00010040 is index 2 in block 1 when narrow, but
  // index 2050 in block 0 when wide.
  const std::uint32_t index = heap.wide_hids() ? (hid >> 5) & 0x3FFF : (hid >> 5) & 0x7FF;
  const std::uint32_t block = heap.wide_hids() ? hid >> 19 : hid >> 16;
  const auto& maps = heap.page_maps();
  if (block >= maps.size()) return invalid(cat("block ", block, " does not exist (", maps.size(), " blocks)"));

  const auto& offsets = maps[block];
  const std::size_t c_alloc = offsets.size() - 1;
  // Indices start at 1, so a block with no allocations refuses every index.
  if (index == 0 || index > c_alloc) return invalid(cat("index ", index, " outside 1..", c_alloc));

  const ByteView bytes(heap.blocks()[block]);
  // With offsets 12, 20, 36, index 2 gives the 16 bytes from 20. The view points into the heap's
  // own blocks and must not outlive them.
  return bytes.subspan(offsets[index - 1], offsets[index] - offsets[index - 1]);
}

}  // namespace pst
