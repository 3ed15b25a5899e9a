/*
 * Provides the separate pieces of heaps, property lists and tables, so a caller can combine them
 * by hand and choose ids, offsets and tree shapes. A HeapWriter collects allocations in blocks;
 * write_bth and write_pc put trees on it, and finish renders the blocks with the root known at
 * that moment, so the root must be set first. TableLayout computes cell positions that
 * encode_tcinfo and encode_row both follow. store_blocks then hands finished blocks to an NdbImage
 * and returns the id a node can refer to.
 */
#include "pstb/ltp_parts.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "pstb/ltp.h"

namespace pstb {

// Code units pass through unchanged, unpaired surrogates included, and no terminator is added.
Bytes utf16le(std::u16string_view units) {
  Bytes b;
  for (char16_t u : units) append_u16(b, u);
  return b;
}

// width may be at most 8, as the value has no more bytes to shift out. The value 0x1234 with width
// 3 gives 34 12 00.
Bytes le_bytes(std::uint64_t value, std::size_t width) {
  Bytes out;
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}

// Starts with one empty block, so blocks_.back() is valid from the first allocation on.
HeapWriter::HeapWriter(std::uint8_t client_signature, bool wide_hids, std::uint16_t max_block_data)
    : client_signature_(client_signature), wide_hids_(wide_hids), max_block_data_(max_block_data), blocks_(1) {}

// Size the block would have if finished now: header and data rounded up to even, then a map of 4
// bytes plus one 2-byte offset more than there are allocations. Header and data of 17 bytes with
// one allocation give 18 + 4 + 4 = 26.
std::size_t HeapWriter::used(std::size_t block) const {
  std::size_t size = heap_header_size(block) + blocks_[block].data.size();
  size += size % 2;
  return size + 4 + 2 * (blocks_[block].ends.size() + 1);
}

void HeapWriter::next_block() { blocks_.emplace_back(); }

// The 2 extra bytes pay for the new entry in the offset map. An empty block accepts the allocation
// whatever its size, so an oversized value does not leave an empty block behind it. Indexes in the
// returned id count from 1, since the end offset is already pushed when the count is taken.
std::uint32_t HeapWriter::allocate(ByteView bytes) {
  const std::size_t per_block = wide_hids_ ? 0x3FFF : 0x7FF;
  const bool full =
      blocks_.back().ends.size() >= per_block || used(blocks_.size() - 1) + bytes.size() + 2 > max_block_data_;
  if (!blocks_.back().ends.empty() && full) next_block();
  Block& block = blocks_.back();
  append(block.data, bytes);
  block.ends.push_back(static_cast<std::uint16_t>(block.data.size()));
  return make_hid(static_cast<std::uint32_t>(blocks_.size() - 1), static_cast<std::uint32_t>(block.ends.size()),
                  wide_hids_);
}

std::vector<Bytes> HeapWriter::finish() const {
  std::vector<Bytes> out;
  for (std::size_t n = 0; n < blocks_.size(); ++n)
    out.push_back(heap_block_bytes(n, client_signature_, user_root_, blocks_[n].data, blocks_[n].ends));
  return out;
}

// Builds the tree from the leaves up and returns the id of its header, not of its root. The
// records must already be sorted by key, as nothing here sorts them, and per_allocation must not
// be 0. Five records at 2 per allocation give 3 leaves, then 2 index allocations, then 1, so
// levels ends at 2. No records give a header with root 0.
std::uint32_t write_bth(HeapWriter& heap, std::uint8_t key_size, std::uint8_t entry_size,
                        const std::vector<std::pair<Bytes, Bytes>>& records, std::size_t per_allocation) {
  // (first key, HID) of each allocation of the level being built.
  std::vector<std::pair<Bytes, std::uint32_t>> level;
  for (std::size_t i = 0; i < records.size(); i += per_allocation) {
    Bytes leaf;
    for (std::size_t j = i; j < std::min(records.size(), i + per_allocation); ++j) {
      append(leaf, records[j].first);
      append(leaf, records[j].second);
    }
    level.emplace_back(records[i].first, heap.allocate(leaf));
  }
  std::uint8_t levels = 0;
  // At least 2, because index allocations with a single entry would never shrink the level and the
  // loop would not end.
  const std::size_t fan_out = std::max<std::size_t>(per_allocation, 2);
  while (level.size() > 1) {
    std::vector<std::pair<Bytes, std::uint32_t>> above;
    for (std::size_t i = 0; i < level.size(); i += fan_out) {
      Bytes index;
      for (std::size_t j = i; j < std::min(level.size(), i + fan_out); ++j) {
        append(index, level[j].first);
        append_u32(index, level[j].second);
      }
      above.emplace_back(level[i].first, heap.allocate(index));
    }
    level = std::move(above);
    ++levels;
  }
  Bytes header{0xB5, key_size, entry_size, levels};
  append_u32(header, level.empty() ? 0 : level.front().second);
  return heap.allocate(header);
}

// The values go into the records as given, so a caller with a long value has to allocate it first
// and pass its id. The tree also becomes the heap's root.
std::uint32_t write_pc(HeapWriter& heap, const std::vector<PcValue>& entries, std::size_t per_allocation) {
  std::vector<std::pair<Bytes, Bytes>> records;
  for (const PcValue& e : entries) {
    Bytes data = le16(e.prop_type);
    append_u32(data, e.value);
    records.emplace_back(le16(e.prop_id), std::move(data));
  }
  const std::uint32_t hid = write_bth(heap, 2, 6, records, per_allocation);
  heap.set_user_root(hid);
  return hid;
}

// Uses just the tags given and adds no row columns. The row id always keeps bytes 0 to 3, but
// without a row version the cells start at 4 and bit 1 goes to another column. Row id, one kLong
// and one kBoolean give offsets 0, 4 and 8, bits 0, 1 and 2, and a 10-byte row.
TableLayout TableLayout::for_tags(std::vector<std::uint32_t> tags) {
  std::sort(tags.begin(), tags.end());
  TableLayout layout;
  const bool has_row_ver = std::find(tags.begin(), tags.end(), kTagRowVer) != tags.end();
  std::vector<bool> bits(tags.size() + 2);
  for (std::uint32_t tag : tags) {
    if (tag == kTagRowId) bits[0] = true;
    if (tag == kTagRowVer) bits[1] = true;
  }
  std::size_t next_bit = 0;
  std::size_t offset = has_row_ver ? 8 : 4;
  for (std::uint32_t tag : tags) layout.columns.push_back({.tag = tag});
  for (std::size_t width : {8, 4, 2, 1}) {
    for (ColumnSpec& c : layout.columns) {
      if (cell_width(static_cast<std::uint16_t>(c.tag)) != width) continue;
      c.width = static_cast<std::uint8_t>(width);
      if (c.tag == kTagRowId) {
        c.offset = 0;
        c.ceb_bit = 0;
      } else if (c.tag == kTagRowVer) {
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
  layout.end_bm = static_cast<std::uint16_t>(layout.end_1b + (tags.size() + 7) / 8);
  return layout;
}

// The position is in tag order, which is also the index encode_row expects for the column's cell.
std::size_t TableLayout::column(std::uint32_t tag) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].tag == tag) return i;
  }
  throw std::out_of_range("no such column");
}

Bytes encode_tcinfo(const TableLayout& layout, std::uint32_t hid_row_index, std::uint32_t hnid_rows) {
  Bytes out{0x7C, static_cast<std::uint8_t>(layout.columns.size())};
  for (std::uint16_t end : {layout.end_4b, layout.end_2b, layout.end_1b, layout.end_bm}) append_u16(out, end);
  append_u32(out, hid_row_index);
  append_u32(out, hnid_rows);
  append_u32(out, 0);
  for (const ColumnSpec& c : layout.columns) {
    append_u32(out, c.tag);
    append_u16(out, c.offset);
    append_u8(out, c.width);
    append_u8(out, c.ceb_bit);
  }
  return out;
}

// cells runs parallel to layout.columns; a missing or empty optional leaves zeros and a clear bit.
// row_id is written regardless, but its presence bit is set only if that column gets a cell as
// well. Unlike TableBuilder, a cell of the wrong width is refused.
Bytes encode_row(const TableLayout& layout, std::uint32_t row_id, const std::vector<std::optional<Bytes>>& cells) {
  Bytes row(layout.end_bm, 0);
  put_u32(row, 0, row_id);
  for (std::size_t i = 0; i < layout.columns.size() && i < cells.size(); ++i) {
    if (!cells[i]) continue;
    const ColumnSpec& c = layout.columns[i];
    if (cells[i]->size() != c.width)
      throw std::invalid_argument("pstb: cell of column " + std::to_string(i) + " is " +
                                  std::to_string(cells[i]->size()) + " bytes, not " + std::to_string(c.width));
    std::copy_n(cells[i]->begin(), c.width, row.begin() + c.offset);
    row[layout.end_1b + c.ceb_bit / 8] |= static_cast<std::uint8_t>(0x80 >> (c.ceb_bit % 8));
  }
  return row;
}

// A block is padded to full size only when the next row does not fit, so the last one keeps its
// own length. No rows give one empty block.
std::vector<Bytes> row_matrix_blocks(const std::vector<Bytes>& rows, std::uint16_t max_block_data) {
  std::vector<Bytes> blocks(1);
  for (const Bytes& row : rows) {
    if (blocks.back().size() + row.size() > max_block_data) {
      blocks.back().resize(max_block_data);
      blocks.emplace_back();
    }
    append(blocks.back(), row);
  }
  return blocks;
}

// One block is stored directly; otherwise an XBLOCK lists the blocks in order, with the sum of
// their plain sizes.
std::uint64_t store_blocks(NdbImage& image, const std::vector<Bytes>& blocks) {
  if (blocks.size() == 1) return image.data(blocks.front());
  std::vector<std::uint64_t> children;
  std::uint32_t total = 0;
  for (const Bytes& block : blocks) {
    children.push_back(image.data(block));
    total += static_cast<std::uint32_t>(block.size());
  }
  return image.xblock(1, total, children);
}

HeapWriter heap_for(const NdbImage& image, std::uint8_t client_signature) {
  return HeapWriter(client_signature, image.layout().wide_hids, image.layout().max_block_data);
}

}  // namespace pstb
