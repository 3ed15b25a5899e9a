/*
 * Packs small allocations into heap blocks and builds B-trees inside such a heap. Heap collects
 * raw data and end offsets per block, and only blocks() adds the headers and page maps, so
 * contents may still be changed through at() until then. An allocation is named by a HID made of
 * its block number and its position in that block. write_bth works through the same interface: it
 * reserves its header, stores the records level by level from the leaves up, and fills the header
 * once the root is known.
 */
#include "pstb/heap.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace pstb {

namespace {

[[noreturn]] void misuse(const std::string& what) { throw std::invalid_argument("pstb: " + what); }

// Keys are little-endian numbers: the last byte weighs most.
bool key_less(const Bytes& a, const Bytes& b) {
  // Comparing from the last byte gives numeric order: 0x00FF, stored as FF 00, sorts before
  // 0x0100, stored as 00 01.
  return std::lexicographical_compare(a.rbegin(), a.rend(), b.rbegin(), b.rend());
}

}  // namespace

Heap::Heap(Layout layout, std::uint8_t client_signature, std::size_t block_limit)
    : client_(client_signature), wide_(layout_info(layout).wide_hids) {
  max_ = layout_info(layout).max_block_data;
  // A limit of 0 means the layout's maximum, and a larger wish is cut down to it.
  limit_ = block_limit ? std::min(block_limit, max_) : max_;
  // There is always at least one block, so allocate() can use back() without a check.
  blocks_.emplace_back();
}

// The header size depends on the block's number: 12 bytes for block 0, 66 for blocks 8, 136, 264
// and so on, and 2 for the others.
std::size_t heap_header_size(std::size_t n) {
  if (n == 0) return 12;
  if (n >= 8 && n % 128 == 8) return 66;
  return 2;
}

// The index counts from 1. Block 1, index 2 gives 0x80040 with wide HIDs and 0x10040 otherwise.
std::uint32_t make_hid(std::uint32_t block, std::uint32_t index, bool wide_hids) {
  return wide_hids ? (block << 19) | (index << 5) : (block << 16) | (index << 5);
}

Bytes heap_block_bytes(std::size_t n, std::uint8_t client_signature, std::uint32_t root, ByteView data,
                       std::span<const std::uint16_t> ends) {
  const std::size_t h = heap_header_size(n);
  Bytes b(h, 0);
  append(b, data);
  // The pad byte belongs to no allocation, as the offsets below come from ends. In block 0, five
  // data bytes end at 17, the map starts at 18, and its offsets are 12 and 17.
  if (b.size() % 2) b.push_back(0);
  const auto ibHnpm = static_cast<std::uint16_t>(b.size());
  put_u16(b, 0, ibHnpm);
  if (n == 0) {
    b[2] = 0xEC;
    b[3] = client_signature;
    put_u32(b, 4, root);
  }
  append_u16(b, static_cast<std::uint16_t>(ends.size()));
  append_u16(b, 0);
  append_u16(b, static_cast<std::uint16_t>(h));
  for (auto end : ends) append_u16(b, static_cast<std::uint16_t>(h + end));
  return b;
}

bool Heap::fits(const Block& block, std::size_t n, std::size_t size, std::size_t limit) const {
  const std::size_t count = block.ends.size() + 1;
  const std::size_t max_index = wide_ ? 0x3FFF : 0x7FF;
  std::size_t used = heap_header_size(n) + block.data.size() + size;
  used += used % 2;  // the page map starts at an even offset
  // The page map takes 4 bytes plus one offset more than there are allocations. Five bytes in an
  // empty block 1 need 2 + 5, rounded to 8, then 4 + 4, so 16 in all.
  return count <= max_index && used + 4 + 2 * (count + 1) <= limit;
}

std::uint32_t Heap::allocate(ByteView bytes) {
  std::size_t n = blocks_.size() - 1;
  if (!fits(blocks_.back(), n, bytes.size(), limit_)) {
    // A new block is started only when the last one holds something, so no empty block is left
    // behind. The second test uses the layout's maximum, which lets one large allocation exceed
    // the chosen limit in a block it starts.
    if (!blocks_.back().ends.empty()) {
      blocks_.emplace_back();
      ++n;
    }
    if (!fits(blocks_.back(), n, bytes.size(), max_))
      misuse("heap allocation of " + std::to_string(bytes.size()) + " bytes does not fit a block");
  }
  const std::size_t max_blocks = wide_ ? 0x2000 : 0x10000;
  if (blocks_.size() > max_blocks) misuse("heap has more blocks than a HID can name");
  Block& block = blocks_.back();
  append(block.data, bytes);
  block.ends.push_back(static_cast<std::uint16_t>(block.data.size()));
  const auto index = static_cast<std::uint32_t>(block.ends.size());
  const auto b = static_cast<std::uint32_t>(n);
  return make_hid(b, index, wide_);
}

std::uint32_t Heap::reserve(std::size_t size) { return allocate(Bytes(size, 0)); }

// The span is good only until the next allocation, which may move the data. Index 0, an index past
// the last allocation and nonzero low bits are refused.
std::span<std::uint8_t> Heap::at(std::uint32_t hid) {
  const std::uint32_t index = wide_ ? (hid >> 5) & 0x3FFF : (hid >> 5) & 0x7FF;
  const std::uint32_t b = wide_ ? hid >> 19 : hid >> 16;
  if ((hid & 0x1F) != 0 || b >= blocks_.size() || index == 0 || index > blocks_[b].ends.size())
    misuse("no heap allocation " + std::to_string(hid));
  Block& block = blocks_[b];
  const std::size_t begin = index == 1 ? 0 : block.ends[index - 2];
  return std::span(block.data).subspan(begin, block.ends[index - 1] - begin);
}

std::vector<Bytes> Heap::blocks() const {
  std::vector<Bytes> out;
  out.reserve(blocks_.size());
  for (std::size_t n = 0; n < blocks_.size(); ++n)
    out.push_back(heap_block_bytes(n, client_, root_, blocks_[n].data, blocks_[n].ends));
  return out;
}

std::uint32_t write_bth(Heap& heap, std::uint8_t key_size, std::uint8_t entry_size, std::vector<BthRecord> records,
                        BthShape shape) {
  for (const auto& r : records)
    if (r.key.size() != key_size || r.data.size() != entry_size) misuse("BTH record of the wrong size");
  std::stable_sort(records.begin(), records.end(),
                   [](const BthRecord& a, const BthRecord& b) { return key_less(a.key, b.key); });
  // After sorting, equal keys are neighbours, so comparing pairs finds any repeat. Wanted repeats
  // come from shape and are added later, in pack.
  for (std::size_t i = 1; i < records.size(); ++i)
    if (!key_less(records[i - 1].key, records[i].key)) misuse("BTH key repeated");

  const std::uint32_t header = heap.reserve(8);
  const bool repeated = shape.order == KeyOrder::Repeated || shape.order == KeyOrder::RepeatedDiffering;
  auto capacity = [&](std::size_t wanted, std::size_t record) {
    // When keys are to be repeated, one place per allocation is held back for the extra record.
    const std::size_t most = kMaxHeapAllocation / record - (repeated ? 1 : 0);
    return wanted ? std::min(wanted, most) : most;
  };

  // One level of the tree: allocations of up to `cap` records each, and for
  // the level above one (first key, HID) record per allocation.
  auto pack = [&](const std::vector<BthRecord>& items, std::size_t cap, bool leaves) {
    std::vector<BthRecord> up;
    for (std::size_t i = 0; i < items.size(); i += cap) {
      const std::size_t end = std::min(items.size(), i + cap);
      Bytes node;
      for (std::size_t k = i; k < end; ++k) {
        // Reversal stays within one allocation: for items 0 to 2 the order is 2, 1, 0. The level
        // above still gets the smallest key, from items[i].
        const std::size_t j = shape.order == KeyOrder::Reversed ? end - 1 - (k - i) : k;
        append(node, items[j].key);
        append(node, items[j].data);
      }
      if (repeated && leaves) {
        Bytes data = items[end - 1].data;
        if (shape.order == KeyOrder::RepeatedDiffering) data[0] ^= 0xFF;
        append(node, items[end - 1].key);
        append(node, data);
      }
      up.push_back({items[i].key, le32(heap.allocate(node))});
    }
    return up;
  };
  std::vector<BthRecord> level = pack(records, capacity(shape.leaf_records, key_size + entry_size), true);
  std::uint8_t levels = 0;
  // Levels are added until one allocation is left. Ten records at four to a leaf make three
  // leaves, and one index allocation over them gives levels = 1.
  for (; level.size() > 1; ++levels) level = pack(level, capacity(shape.index_records, key_size + 4u), false);

  // Fetched only now, because the allocations made by pack could have invalidated an earlier span.
  auto h = heap.at(header);
  h[0] = 0xB5;
  h[1] = key_size;
  h[2] = entry_size;
  h[3] = levels;
  // With no records there is no allocation to point at, so the root is 0 and the level count stays
  // 0.
  put_u32(h, 4, level.empty() ? 0 : get_u32(level.front().data, 0));
  return header;
}

}  // namespace pstb
