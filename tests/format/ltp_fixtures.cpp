/*
 * Lays out heaps, heap B-trees, property contexts and table contexts as bytes for tests.
 * HeapWriter collects allocations by block and returns an HID for each at once; trees are stored
 * through it from the leaves up, because a parent holds its children's HIDs. Headers and page maps
 * are written only in finish, so the user root must be set before that. For tables, one
 * TableLayout feeds both encode_tcinfo and encode_row, which keeps descriptors and rows in
 * agreement.
 */
#include "ltp_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace pst::fixtures {
namespace {

// Block 0 has the 12-byte header, blocks 8, 136, 264 and so on have 66 bytes, and the others 2.
std::size_t heap_header_size(std::size_t n) {
  if (n == 0) return 12;
  return n >= 8 && n % 128 == 8 ? 66 : 2;
}

void put(Bytes& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Overwrites in place, unlike put, so the bytes must already exist.
void poke(Bytes& out, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

// The index counts from 1 and the low five bits stay 0. Block 1, index 2 gives 0x10040, or 0x80040
// with wide HIDs.
std::uint32_t make_hid(std::uint32_t block, std::uint32_t index, bool wide_hids) {
  return wide_hids ? (block << 19) | (index << 5) : (block << 16) | (index << 5);
}

Bytes le_bytes(std::uint64_t value, std::size_t width) {
  Bytes out;
  put(out, value, width);
  return out;
}

// Starting with one empty block keeps blocks_.back() valid from the first allocation.
HeapWriter::HeapWriter(std::uint8_t client_signature, bool wide_hids, std::uint16_t max_block_data)
    : client_signature_(client_signature), wide_hids_(wide_hids), max_block_data_(max_block_data), blocks_(1) {}

// Must count what finish writes: header, data, padding to an even size, two counts, and one offset
// more than there are allocations. One 5-byte allocation in block 0 takes 12 + 5 + 1 + 4 + 4 = 26
// bytes.
std::size_t HeapWriter::used(std::size_t block) const {
  std::size_t size = heap_header_size(block);
  for (const Bytes& a : blocks_[block]) size += a.size();
  size += size % 2;
  return size + 4 + 2 * (blocks_[block].size() + 1);
}

void HeapWriter::next_block() { blocks_.emplace_back(); }

std::uint32_t HeapWriter::allocate(ByteView bytes) {
  // The largest index that fits its field: 14 bits in a wide HID, 11 in a narrow one.
  const std::size_t per_block = wide_hids_ ? 0x3FFF : 0x7FF;
  // The extra 2 bytes are the new allocation's entry in the page map.
  const bool full = blocks_.back().size() >= per_block || used(blocks_.size() - 1) + bytes.size() + 2 > max_block_data_;
  // An empty block takes the allocation whatever its size, so an oversized one does not leave an
  // empty block behind.
  if (!blocks_.back().empty() && full) next_block();
  blocks_.back().emplace_back(bytes.begin(), bytes.end());
  return make_hid(static_cast<std::uint32_t>(blocks_.size() - 1), static_cast<std::uint32_t>(blocks_.back().size()),
                  wide_hids_);
}

std::vector<Bytes> HeapWriter::finish() const {
  std::vector<Bytes> out;
  for (std::size_t n = 0; n < blocks_.size(); ++n) {
    Bytes block(heap_header_size(n), 0);
    // Holds the start of the first allocation, then the end of each: sizes 5 and 3 in block 0 give
    // 12, 17, 20.
    std::vector<std::uint16_t> offsets{static_cast<std::uint16_t>(block.size())};
    for (const Bytes& a : blocks_[n]) {
      block.insert(block.end(), a.begin(), a.end());
      offsets.push_back(static_cast<std::uint16_t>(block.size()));
    }
    // Padding comes after the last offset is recorded, so it does not lengthen the last
    // allocation.
    if (block.size() % 2 != 0) block.push_back(0);
    // The size at this moment is where the page map begins, so this must precede the counts.
    poke(block, 0, block.size(), 2);
    put(block, blocks_[n].size(), 2);  // cAlloc
    put(block, 0, 2);                  // cFree
    for (std::uint16_t o : offsets) put(block, o, 2);
    if (n == 0) {
      block[2] = kHeapSignature;
      block[3] = client_signature_;
      poke(block, 4, user_root_, 4);
    }
    out.push_back(std::move(block));
  }
  return out;
}

HeapOnNode HeapWriter::open() const {
  auto heap = open_heap_on_node(finish(), max_block_data_, wide_hids_);
  if (!heap) throw std::runtime_error(heap.error().to_string());
  return std::move(*heap);
}

// Records are stored in the order given, so they must be sorted by key, and per_allocation must be
// at least 1. Five records at 2 per allocation give 3 leaves, then 2 index allocations, then 1, so
// the header says 2 levels.
std::uint32_t write_bth(HeapWriter& heap, std::uint8_t key_size, std::uint8_t entry_size,
                        const std::vector<std::pair<Bytes, Bytes>>& records, std::size_t per_allocation) {
  // (first key, HID) of each allocation of the level being built.
  std::vector<std::pair<Bytes, std::uint32_t>> level;
  for (std::size_t i = 0; i < records.size(); i += per_allocation) {
    Bytes leaf;
    for (std::size_t j = i; j < std::min(records.size(), i + per_allocation); ++j) {
      leaf.insert(leaf.end(), records[j].first.begin(), records[j].first.end());
      leaf.insert(leaf.end(), records[j].second.begin(), records[j].second.end());
    }
    level.emplace_back(records[i].first, heap.allocate(leaf));
  }
  std::uint8_t levels = 0;
  // With a fan-out of 1 a level would never shrink and the loop would not end.
  const std::size_t fan_out = std::max<std::size_t>(per_allocation, 2);
  while (level.size() > 1) {
    std::vector<std::pair<Bytes, std::uint32_t>> above;
    for (std::size_t i = 0; i < level.size(); i += fan_out) {
      Bytes index;
      for (std::size_t j = i; j < std::min(level.size(), i + fan_out); ++j) {
        index.insert(index.end(), level[j].first.begin(), level[j].first.end());
        put(index, level[j].second, 4);
      }
      above.emplace_back(level[i].first, heap.allocate(index));
    }
    level = std::move(above);
    ++levels;
  }
  Bytes header{0xB5, key_size, entry_size, levels};
  put(header, level.empty() ? 0 : level.front().second, 4);
  return heap.allocate(header);
}

std::uint32_t write_pc(HeapWriter& heap, const std::vector<PcValue>& entries) {
  std::vector<std::pair<Bytes, Bytes>> records;
  for (const PcValue& e : entries) {
    Bytes data = le_bytes(e.prop_type, 2);
    put(data, e.value, 4);
    records.emplace_back(le_bytes(e.prop_id, 2), std::move(data));
  }
  // Each record is 8 bytes: a 2-byte ID as key, then type and value. A full leaf of 1000 records
  // is 8000 bytes, which fits a block of 8176.
  const std::uint32_t hid = write_bth(heap, 2, 6, records);
  heap.set_user_root(hid);
  return hid;
}

TableLayout TableLayout::for_tags(std::vector<std::uint32_t> tags) {
  std::sort(tags.begin(), tags.end());
  TableLayout layout;
  const bool has_row_ver = std::find(tags.begin(), tags.end(), kTagLtpRowVer) != tags.end();
  // The two spare places keep bits 0 and 1 in range even for a single tag.
  std::vector<bool> bits(tags.size() + 2);
  for (std::uint32_t tag : tags) {
    if (tag == kTagLtpRowId) bits[0] = true;
    if (tag == kTagLtpRowVer) bits[1] = true;
  }
  std::size_t next_bit = 0;
  // Bytes 0-3 are kept for the row ID even when its column is not listed.
  std::size_t offset = has_row_ver ? 8 : 4;
  for (std::uint32_t tag : tags) layout.columns.push_back({.tag = tag});
  // Columns stay in tag order; only their offsets follow the widths, largest first. Row ID, row
  // version, a 2-byte and a 1-byte column give the ends 8, 10, 11 and 12.
  for (std::size_t width : {8, 4, 2, 1}) {
    for (ColumnDesc& c : layout.columns) {
      if (required_cell_width(static_cast<std::uint16_t>(c.tag)) != width) continue;
      c.width = static_cast<std::uint8_t>(width);
      if (c.tag == kTagLtpRowId) {
        c.offset = 0;
        c.ceb_bit = 0;
      } else if (c.tag == kTagLtpRowVer) {
        c.offset = 4;
        c.ceb_bit = 1;
      } else {
        c.offset = static_cast<std::uint16_t>(offset);
        offset += width;
        while (bits[next_bit]) ++next_bit;
        bits[next_bit] = true;
        c.ceb_bit = static_cast<std::uint8_t>(next_bit);
      }
    }
    const auto end = static_cast<std::uint16_t>(offset);
    if (width == 4) layout.end_4b = end;
    if (width == 2) layout.end_2b = end;
    if (width == 1) layout.end_1b = end;
  }
  // One existence bit per column, rounded up to whole bytes: 9 columns need 2.
  layout.end_bm = static_cast<std::uint16_t>(layout.end_1b + (tags.size() + 7) / 8);
  return layout;
}

std::size_t TableLayout::column(std::uint32_t tag) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].tag == tag) return i;
  }
  throw std::out_of_range("no such column");
}

// The result is 22 bytes plus 8 per column. The column count is a single byte, so a layout can
// describe at most 255.
Bytes encode_tcinfo(const TableLayout& layout, std::uint32_t hid_row_index, std::uint32_t hnid_rows) {
  Bytes out{kTableContextSignature, static_cast<std::uint8_t>(layout.columns.size())};
  for (std::uint16_t end : {layout.end_4b, layout.end_2b, layout.end_1b, layout.end_bm}) put(out, end, 2);
  put(out, hid_row_index, 4);
  put(out, hnid_rows, 4);
  put(out, 0, 4);
  for (const ColumnDesc& c : layout.columns) {
    put(out, c.tag, 4);
    put(out, c.offset, 2);
    put(out, c.width, 1);
    put(out, c.ceb_bit, 1);
  }
  return out;
}

// An absent cell leaves zero bytes and a clear existence bit, which tells it from a present cell
// of value zero. The row ID is written regardless, but its bit is set only if its cell is given.
Bytes encode_row(const TableLayout& layout, std::uint32_t row_id, const std::vector<std::optional<Bytes>>& cells) {
  Bytes row(layout.end_bm, 0);
  poke(row, 0, row_id, 4);
  for (std::size_t i = 0; i < layout.columns.size() && i < cells.size(); ++i) {
    if (!cells[i]) continue;
    const ColumnDesc& c = layout.columns[i];
    EXPECT_EQ(cells[i]->size(), c.width) << "cell of column " << i;
    // A cell of the wrong size fails the test but does not stop it, so the copy is limited to the
    // column's width to spare the neighbouring cells.
    std::copy_n(cells[i]->begin(), std::min<std::size_t>(c.width, cells[i]->size()), row.begin() + c.offset);
    // Bits count from the top of each byte: bit 10 is mask 0x20 in the second byte.
    row[layout.end_1b + c.ceb_bit / 8] |= static_cast<std::uint8_t>(0x80 >> (c.ceb_bit % 8));
  }
  return row;
}

}  // namespace pst::fixtures
