// Small in-memory encoders for heaps, heap B-trees, property contexts and
// table contexts, for the unit tests of those layers: they lay out sound
// structures, and a test damages the bytes it wants to see refused.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "pst/format/ltp/heap.h"
#include "pst/format/ltp/property_context.h"
#include "pst/format/ltp/table_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace pst::fixtures {

inline constexpr std::uint16_t kMaxBlockData512 = 8176;
inline constexpr std::uint16_t kMaxBlockData4k = 65512;

// The text of a result's error, or "ok": safe on a result that holds a value.
template <class R>
[[nodiscard]] std::string outcome(const R& result) {
  return result ? std::string("ok") : result.error().to_string();
}

// Little-endian UTF-16 code units, as string properties hold them.
[[nodiscard]] inline Bytes utf16le(std::u16string_view units) {
  Bytes b;
  for (char16_t u : units) {
    b.push_back(static_cast<std::uint8_t>(u));
    b.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return b;
}

[[nodiscard]] std::uint32_t make_hid(std::uint32_t block, std::uint32_t index, bool wide_hids);

// Packs allocations into heap blocks in the order they are made, opening a
// new block when one would overflow; `finish` writes headers and page maps.
class HeapWriter {
 public:
  explicit HeapWriter(std::uint8_t client_signature, bool wide_hids = false,
                      std::uint16_t max_block_data = kMaxBlockData512);

  std::uint32_t allocate(ByteView bytes);
  std::uint32_t allocate(const Bytes& bytes) { return allocate(ByteView(bytes)); }
  // Puts the next allocation into a block of its own.
  void next_block();
  void set_user_root(std::uint32_t hid) { user_root_ = hid; }
  [[nodiscard]] bool wide_hids() const { return wide_hids_; }
  [[nodiscard]] std::uint16_t max_block_data() const { return max_block_data_; }
  [[nodiscard]] std::size_t block_count() const { return blocks_.size(); }

  [[nodiscard]] std::vector<Bytes> finish() const;
  // `finish` then `open_heap_on_node`, which must succeed.
  [[nodiscard]] HeapOnNode open() const;

 private:
  [[nodiscard]] std::size_t used(std::size_t block) const;

  std::uint8_t client_signature_;
  bool wide_hids_;
  std::uint16_t max_block_data_;
  std::uint32_t user_root_ = 0;
  std::vector<std::vector<Bytes>> blocks_;  // per block, its allocations
};

// The allocations of a heap B-tree: leaves of at most `per_allocation`
// records, index levels of as many (at least 2) above them until one
// allocation is left. Returns
// the HID of its header. No records gives a tree with hidRoot 0.
std::uint32_t write_bth(HeapWriter& heap, std::uint8_t key_size, std::uint8_t entry_size,
                        const std::vector<std::pair<Bytes, Bytes>>& records, std::size_t per_allocation = 1000);

[[nodiscard]] Bytes le_bytes(std::uint64_t value, std::size_t width);

// A whole property context; the entries must be in ascending ID order.
struct PcValue {
  std::uint16_t prop_id;
  std::uint16_t prop_type;
  std::uint32_t value;  // inline value or HNID
};
std::uint32_t write_pc(HeapWriter& heap, const std::vector<PcValue>& entries, std::size_t per_allocation = 1000);

// The row layout a writer would choose for `tags`: 8- and 4-byte cells, then
// 2-byte, then 1-byte cells, then the existence bitmap; PidTagLtpRowId at 0
// (bit 0) and PidTagLtpRowVer at 4 (bit 1) when listed.
struct TableLayout {
  std::vector<ColumnDesc> columns;
  std::uint16_t end_4b = 4, end_2b = 4, end_1b = 4, end_bm = 4;

  static TableLayout for_tags(std::vector<std::uint32_t> tags);
  [[nodiscard]] std::size_t column(std::uint32_t tag) const;
};

[[nodiscard]] Bytes encode_tcinfo(const TableLayout& layout, std::uint32_t hid_row_index, std::uint32_t hnid_rows);

// One row: its ID in bytes 0-3 and each present cell with its existence bit;
// `cells` has one element per column of the layout.
[[nodiscard]] Bytes encode_row(const TableLayout& layout, std::uint32_t row_id,
                               const std::vector<std::optional<Bytes>>& cells);

// A Row Matrix of `rows` in blocks of the layout's largest size, the last one
// shorter: no row crosses a block, as the format requires.
[[nodiscard]] inline std::vector<Bytes> row_matrix_blocks(const std::vector<Bytes>& rows, std::uint16_t max_block_data) {
  std::vector<Bytes> blocks(1);
  for (const Bytes& row : rows) {
    if (blocks.back().size() + row.size() > max_block_data) {
      blocks.back().resize(max_block_data);
      blocks.emplace_back();
    }
    blocks.back().insert(blocks.back().end(), row.begin(), row.end());
  }
  return blocks;
}

// Definitions.

namespace detail {

inline std::size_t heap_header_size(std::size_t n) {
  if (n == 0) return 12;
  return n >= 8 && n % 128 == 8 ? 66 : 2;
}

inline void put(Bytes& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline void poke(Bytes& out, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace detail

inline std::uint32_t make_hid(std::uint32_t block, std::uint32_t index, bool wide_hids) {
  return wide_hids ? (block << 19) | (index << 5) : (block << 16) | (index << 5);
}

inline Bytes le_bytes(std::uint64_t value, std::size_t width) {
  Bytes out;
  detail::put(out, value, width);
  return out;
}

inline HeapWriter::HeapWriter(std::uint8_t client_signature, bool wide_hids, std::uint16_t max_block_data)
    : client_signature_(client_signature), wide_hids_(wide_hids), max_block_data_(max_block_data), blocks_(1) {}

inline std::size_t HeapWriter::used(std::size_t block) const {
  std::size_t size = detail::heap_header_size(block);
  for (const Bytes& a : blocks_[block]) size += a.size();
  size += size % 2;
  return size + 4 + 2 * (blocks_[block].size() + 1);
}

inline void HeapWriter::next_block() { blocks_.emplace_back(); }

inline std::uint32_t HeapWriter::allocate(ByteView bytes) {
  const std::size_t per_block = wide_hids_ ? 0x3FFF : 0x7FF;
  const bool full = blocks_.back().size() >= per_block || used(blocks_.size() - 1) + bytes.size() + 2 > max_block_data_;
  if (!blocks_.back().empty() && full) next_block();
  blocks_.back().emplace_back(bytes.begin(), bytes.end());
  return make_hid(static_cast<std::uint32_t>(blocks_.size() - 1), static_cast<std::uint32_t>(blocks_.back().size()),
                  wide_hids_);
}

inline std::vector<Bytes> HeapWriter::finish() const {
  std::vector<Bytes> out;
  for (std::size_t n = 0; n < blocks_.size(); ++n) {
    Bytes block(detail::heap_header_size(n), 0);
    std::vector<std::uint16_t> offsets{static_cast<std::uint16_t>(block.size())};
    for (const Bytes& a : blocks_[n]) {
      block.insert(block.end(), a.begin(), a.end());
      offsets.push_back(static_cast<std::uint16_t>(block.size()));
    }
    if (block.size() % 2 != 0) block.push_back(0);
    detail::poke(block, 0, block.size(), 2);
    detail::put(block, blocks_[n].size(), 2);  // cAlloc
    detail::put(block, 0, 2);                  // cFree
    for (std::uint16_t o : offsets) detail::put(block, o, 2);
    if (n == 0) {
      block[2] = kHeapSignature;
      block[3] = client_signature_;
      detail::poke(block, 4, user_root_, 4);
    }
    out.push_back(std::move(block));
  }
  return out;
}

inline HeapOnNode HeapWriter::open() const {
  auto heap = open_heap_on_node(finish(), max_block_data_, wide_hids_);
  if (!heap) throw std::runtime_error(heap.error().to_string());
  return std::move(*heap);
}

inline std::uint32_t write_bth(HeapWriter& heap, std::uint8_t key_size, std::uint8_t entry_size,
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
  const std::size_t fan_out = std::max<std::size_t>(per_allocation, 2);
  while (level.size() > 1) {
    std::vector<std::pair<Bytes, std::uint32_t>> above;
    for (std::size_t i = 0; i < level.size(); i += fan_out) {
      Bytes index;
      for (std::size_t j = i; j < std::min(level.size(), i + fan_out); ++j) {
        index.insert(index.end(), level[j].first.begin(), level[j].first.end());
        detail::put(index, level[j].second, 4);
      }
      above.emplace_back(level[i].first, heap.allocate(index));
    }
    level = std::move(above);
    ++levels;
  }
  Bytes header{0xB5, key_size, entry_size, levels};
  detail::put(header, level.empty() ? 0 : level.front().second, 4);
  return heap.allocate(header);
}

inline std::uint32_t write_pc(HeapWriter& heap, const std::vector<PcValue>& entries, std::size_t per_allocation) {
  std::vector<std::pair<Bytes, Bytes>> records;
  for (const PcValue& e : entries) {
    Bytes data = le_bytes(e.prop_type, 2);
    detail::put(data, e.value, 4);
    records.emplace_back(le_bytes(e.prop_id, 2), std::move(data));
  }
  const std::uint32_t hid = write_bth(heap, 2, 6, records, per_allocation);
  heap.set_user_root(hid);
  return hid;
}

inline TableLayout TableLayout::for_tags(std::vector<std::uint32_t> tags) {
  std::sort(tags.begin(), tags.end());
  TableLayout layout;
  const bool has_row_ver = std::find(tags.begin(), tags.end(), kTagLtpRowVer) != tags.end();
  std::vector<bool> bits(tags.size() + 2);
  for (std::uint32_t tag : tags) {
    if (tag == kTagLtpRowId) bits[0] = true;
    if (tag == kTagLtpRowVer) bits[1] = true;
  }
  std::size_t next_bit = 0;
  std::size_t offset = has_row_ver ? 8 : 4;
  for (std::uint32_t tag : tags) layout.columns.push_back({.tag = tag});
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
  layout.end_bm = static_cast<std::uint16_t>(layout.end_1b + (tags.size() + 7) / 8);
  return layout;
}

inline std::size_t TableLayout::column(std::uint32_t tag) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].tag == tag) return i;
  }
  throw std::out_of_range("no such column");
}

inline Bytes encode_tcinfo(const TableLayout& layout, std::uint32_t hid_row_index, std::uint32_t hnid_rows) {
  Bytes out{kTableContextSignature, static_cast<std::uint8_t>(layout.columns.size())};
  for (std::uint16_t end : {layout.end_4b, layout.end_2b, layout.end_1b, layout.end_bm}) detail::put(out, end, 2);
  detail::put(out, hid_row_index, 4);
  detail::put(out, hnid_rows, 4);
  detail::put(out, 0, 4);
  for (const ColumnDesc& c : layout.columns) {
    detail::put(out, c.tag, 4);
    detail::put(out, c.offset, 2);
    detail::put(out, c.width, 1);
    detail::put(out, c.ceb_bit, 1);
  }
  return out;
}

inline Bytes encode_row(const TableLayout& layout, std::uint32_t row_id, const std::vector<std::optional<Bytes>>& cells) {
  Bytes row(layout.end_bm, 0);
  detail::poke(row, 0, row_id, 4);
  for (std::size_t i = 0; i < layout.columns.size() && i < cells.size(); ++i) {
    if (!cells[i]) continue;
    const ColumnDesc& c = layout.columns[i];
    EXPECT_EQ(cells[i]->size(), c.width) << "cell of column " << i;
    std::copy_n(cells[i]->begin(), std::min<std::size_t>(c.width, cells[i]->size()), row.begin() + c.offset);
    row[layout.end_1b + c.ceb_bit / 8] |= static_cast<std::uint8_t>(0x80 >> (c.ceb_bit % 8));
  }
  return row;
}

}  // namespace pst::fixtures
