#include "ltp/contexts.h"

#include <algorithm>
#include <string>

#include "ltp/heap.h"
#include "pst/format/ltp/property_context.h"
#include "pst/format/ltp/table_context.h"

namespace pst::writer {
namespace {

constexpr std::uint32_t kValueNidType = 0x1F;

tl::unexpected<WriterError> invalid(std::string detail) {
  return tl::unexpected(WriterError(writer_err::InvalidInput{std::move(detail)}));
}

// Where a node's referenced values go: nowhere when empty (HNID 0), the heap
// when they fit an allocation, else a subnode of their own.
class Values {
 public:
  Values(HeapBuilder& heap, BlockWriter& blocks, NodeImage& image) : heap_(heap), blocks_(blocks), image_(image) {}

  tl::expected<std::uint32_t, WriterError> put(std::span<const std::uint8_t> value) {
    if (value.empty()) return 0;
    if (value.size() <= kMaxAllocation) return heap_.allocate(value);
    auto bid = blocks_.stream(value);
    if (!bid) return tl::unexpected(bid.error());
    return subnode(*bid);
  }

  tl::expected<std::uint32_t, WriterError> put_blocks(std::span<const Bytes> data) {
    auto bid = blocks_.blocks(data);
    if (!bid) return tl::unexpected(bid.error());
    return subnode(*bid);
  }

 private:
  tl::expected<std::uint32_t, WriterError> subnode(std::uint64_t bid) {
    if (image_.subnodes.size() >= kMaxSubnodes) {
      return tl::unexpected(WriterError(writer_err::TooManySubnodes{image_.subnodes.size() + 1}));
    }
    const auto nid = static_cast<std::uint32_t>(((image_.subnodes.size() + 1) << 5) | kValueNidType);
    image_.subnodes.push_back({nid, bid, 0});
    return nid;
  }

  HeapBuilder& heap_;
  BlockWriter& blocks_;
  NodeImage& image_;
};

std::string hex(std::uint32_t v) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "0x";
  bool started = false;
  for (int shift = 28; shift >= 0; shift -= 4) {
    const unsigned d = (v >> shift) & 0xF;
    if (d != 0 || started || shift == 0) {
      out.push_back(kDigits[d]);
      started = true;
    }
  }
  return out;
}

}  // namespace

tl::expected<NodeImage, WriterError> build_property_context(const logical::Properties& properties,
                                                            BlockWriter& blocks) {
  NodeImage image;
  HeapBuilder heap(kPropertyContextSignature);
  Values values(heap, blocks, image);
  Bytes records;
  records.reserve(8 * properties.properties.size());
  std::optional<std::uint16_t> previous;
  for (const LogicalProperty& p : properties.properties) {
    if (previous && *previous >= p.prop_id) return invalid("property " + hex(p.prop_id) + " out of order or repeated");
    previous = p.prop_id;
    std::uint32_t value = 0;
    if (const std::size_t width = inline_value_width(p.prop_type); width != 0) {
      if (p.value.size() != width) {
        return invalid("property " + hex(p.prop_id) + " of type " + hex(p.prop_type) + " holds " +
                       std::to_string(p.value.size()) + " bytes");
      }
      for (std::size_t i = 0; i < width; ++i) value |= std::uint32_t{p.value[i]} << (8 * i);
    } else {
      auto hnid = values.put(p.value);
      if (!hnid) return tl::unexpected(hnid.error());
      value = *hnid;
    }
    append_le(records, p.prop_id, 2);
    append_le(records, p.prop_type, 2);
    append_le(records, value, 4);
  }
  auto root = build_bth(heap, 2, 6, records);
  if (!root) return tl::unexpected(root.error());
  heap.set_root(*root);
  image.blocks = heap.finish();
  return image;
}

tl::expected<NodeImage, WriterError> build_table_context(const logical::Table& table, BlockWriter& blocks) {
  const std::size_t n = table.columns.size();
  if (n > 0xFF) return invalid(std::to_string(n) + " columns in one table");
  for (std::size_t i = 1; i < n; ++i) {
    if (table.columns[i - 1] >= table.columns[i]) return invalid("table columns not ascending");
  }

  // The row: dwRowID, the row version when listed, then cells by width
  // (8 and 4 bytes, 2, 1) in column order, then the existence bitmap.
  std::vector<ColumnDesc> columns(n);
  const bool has_version = std::find(table.columns.begin(), table.columns.end(), kTagLtpRowVer) != table.columns.end();
  std::uint16_t at = has_version ? 8 : 4;
  std::vector<bool> bit_used(8 * ((n + 7) / 8), false);
  for (std::size_t i = 0; i < n; ++i) {
    columns[i].tag = table.columns[i];
    columns[i].width = static_cast<std::uint8_t>(required_cell_width(static_cast<std::uint16_t>(table.columns[i])));
    if (table.columns[i] == kTagLtpRowId) bit_used[0] = true;
    if (table.columns[i] == kTagLtpRowVer) bit_used[1] = true;
  }
  std::uint16_t ends[4] = {};
  std::size_t next_bit = 0;
  auto take_bit = [&] {
    while (bit_used[next_bit]) ++next_bit;
    bit_used[next_bit] = true;
    return static_cast<std::uint8_t>(next_bit);
  };
  for (std::size_t pass = 0; pass < 4; ++pass) {
    static constexpr std::uint8_t kWidths[] = {8, 4, 2, 1};
    for (ColumnDesc& c : columns) {
      if (c.width != kWidths[pass]) continue;
      if (c.tag == kTagLtpRowId) {
        c.offset = 0;
        c.ceb_bit = 0;
      } else if (c.tag == kTagLtpRowVer) {
        c.offset = 4;
        c.ceb_bit = 1;
      } else {
        c.offset = at;
        c.ceb_bit = take_bit();
        at = static_cast<std::uint16_t>(at + c.width);
      }
    }
    if (pass >= 1) ends[pass - 1] = at;
  }
  ends[3] = static_cast<std::uint16_t>(ends[2] + (n + 7) / 8);
  const std::size_t row_size = ends[3];

  NodeImage image;
  HeapBuilder heap(kTableContextSignature);
  Values values(heap, blocks, image);
  Bytes matrix(row_size * table.rows.size(), 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> index;  // (row ID, row index)
  index.reserve(table.rows.size());
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const LogicalRow& row = table.rows[r];
    if (row.cells.size() != n) return invalid("row " + hex(row.row_id) + " has a cell count unlike its columns");
    auto bytes = std::span(matrix).subspan(r * row_size, row_size);
    put_u32(bytes, 0, row.row_id);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& cell = row.cells[i];
      if (!cell) continue;
      const ColumnDesc& c = columns[i];
      const auto type = static_cast<std::uint16_t>(c.tag);
      if (is_fixed_width_type(type)) {
        if (cell->size() != c.width) {
          return invalid("cell " + hex(c.tag) + " of row " + hex(row.row_id) + " holds " +
                         std::to_string(cell->size()) + " bytes");
        }
        if (c.tag == kTagLtpRowId && read_u32_le(*cell, 0) != row.row_id) {
          return invalid("row " + hex(row.row_id) + " lists another row ID in its cell");
        }
        std::copy(cell->begin(), cell->end(), bytes.begin() + c.offset);
      } else {
        auto hnid = values.put(*cell);
        if (!hnid) return tl::unexpected(hnid.error());
        put_u32(bytes, c.offset, *hnid);
      }
      bytes[ends[2] + c.ceb_bit / 8] |= static_cast<std::uint8_t>(0x80 >> (c.ceb_bit % 8));
    }
    index.emplace_back(row.row_id, static_cast<std::uint32_t>(r));
  }
  std::sort(index.begin(), index.end());
  Bytes records;
  records.reserve(8 * index.size());
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (i > 0 && index[i - 1].first == index[i].first) return invalid("row " + hex(index[i].first) + " listed twice");
    append_le(records, index[i].first, 4);
    append_le(records, index[i].second, 4);
  }
  auto row_index = build_bth(heap, 4, 4, records);
  if (!row_index) return tl::unexpected(row_index.error());

  std::uint32_t hnid_rows = 0;
  if (matrix.size() > kMaxAllocation) {
    // Every Row Matrix block but the last is full, whole rows from its start.
    const std::size_t per_block = kMaxBlockData / row_size * row_size;
    std::vector<Bytes> parts;
    for (std::size_t i = 0; i < matrix.size(); i += per_block) {
      const std::size_t len = std::min(per_block, matrix.size() - i);
      Bytes part(matrix.begin() + static_cast<std::ptrdiff_t>(i), matrix.begin() + static_cast<std::ptrdiff_t>(i + len));
      if (i + len < matrix.size()) part.resize(kMaxBlockData, 0);
      parts.push_back(std::move(part));
    }
    auto nid = values.put_blocks(parts);
    if (!nid) return tl::unexpected(nid.error());
    hnid_rows = *nid;
  } else if (!matrix.empty()) {
    auto hid = heap.allocate(matrix);
    if (!hid) return tl::unexpected(hid.error());
    hnid_rows = *hid;
  }

  Bytes info(22 + 8 * n, 0);
  info[0] = kTableContextSignature;
  info[1] = static_cast<std::uint8_t>(n);
  for (int i = 0; i < 4; ++i) put_u16(info, 2 + 2 * i, ends[i]);
  put_u32(info, 10, *row_index);
  put_u32(info, 14, hnid_rows);
  for (std::size_t i = 0; i < n; ++i) {
    put_u32(info, 22 + 8 * i, columns[i].tag);
    put_u16(info, 26 + 8 * i, columns[i].offset);
    info[28 + 8 * i] = columns[i].width;
    info[29 + 8 * i] = columns[i].ceb_bit;
  }
  auto tcinfo = heap.allocate(info);
  if (!tcinfo) return tl::unexpected(tcinfo.error());
  heap.set_root(*tcinfo);
  image.blocks = heap.finish();
  return image;
}

}  // namespace pst::writer
