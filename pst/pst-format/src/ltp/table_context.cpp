#include "pst/format/ltp/table_context.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "pst/format/le.h"
#include "pst/format/ltp/bth.h"
#include "pst/format/ltp/property_context.h"
#include "pst/format/text.h"

namespace pst {
namespace {

using text::cat;
using text::Hex;

constexpr std::size_t kTcInfoSize = 22;
constexpr std::size_t kColumnDescSize = 8;

tl::unexpected<PstError> tc_invalid(std::string detail) { return fail(err::TableContextInvalid{std::move(detail)}); }

struct RowLayout {
  std::uint16_t end_4b, end_2b, end_1b, end_bm;
};

// The Row Matrix as a list of blocks, each holding floor(size / row size)
// rows from its start; `first_row[k]` is the number of rows before block k.
struct RowMatrix {
  std::vector<Bytes> owned;  // blocks read from a subnode
  std::vector<ByteView> blocks;
  std::vector<std::uint64_t> first_row;
  std::uint64_t row_count = 0;

  void count_rows(std::size_t row_size) {
    for (ByteView block : blocks) {
      first_row.push_back(row_count);
      row_count += block.size() / row_size;
    }
  }
  // `index` < row_count.
  [[nodiscard]] ByteView row(std::uint64_t index, std::size_t row_size) const {
    const auto k =
        static_cast<std::size_t>(std::upper_bound(first_row.begin(), first_row.end(), index) - first_row.begin() - 1);
    return blocks[k].subspan(static_cast<std::size_t>(index - first_row[k]) * row_size, row_size);
  }
};

Result<RowMatrix> read_row_matrix(const HeapOnNode& heap, std::uint32_t hnid_rows, const SubnodeBlocksReader& reader) {
  RowMatrix matrix;
  if (hnid_rows == 0) return matrix;
  if (hnid_is_subnode(hnid_rows)) {
    auto blocks = reader(hnid_rows);
    if (!blocks) return fail(std::move(blocks.error()));
    matrix.owned = std::move(*blocks);
    for (std::size_t k = 0; k + 1 < matrix.owned.size(); ++k) {
      if (matrix.owned[k].size() != heap.max_block_data()) {
        return tc_invalid("a Row Matrix block other than the last is not full");
      }
    }
    matrix.blocks.assign(matrix.owned.begin(), matrix.owned.end());
    return matrix;
  }
  auto allocation = resolve_hid(heap, hnid_rows);
  if (!allocation) return fail(std::move(allocation.error()));
  matrix.blocks.push_back(*allocation);
  return matrix;
}

// A fixed-width column whose cell is wider than its type: some writers give
// a 4-byte integer an 8-byte cell. The value is the cell's first bytes, as
// little-endian values are, and is whole when the rest is what widening it
// would give; each row is judged when it is read.
bool widened(const ColumnDesc& column) {
  const auto type = static_cast<std::uint16_t>(column.tag & 0xFFFF);
  return is_fixed_width_type(type) && column.width > required_cell_width(type);
}

Result<void> check_column(const ColumnDesc& column, const RowLayout& layout, std::size_t bitmap_bits) {
  const auto type = static_cast<std::uint16_t>(column.tag & 0xFFFF);
  if (column.width == 0 || std::size_t{column.offset} + column.width > layout.end_1b || column.ceb_bit >= bitmap_bits) {
    return tc_invalid(cat("column 0x", Hex{column.tag, 8}, " outside the row layout"));
  }
  if (const std::size_t needed = required_cell_width(type); column.width != needed && !widened(column)) {
    return tc_invalid(cat("column 0x", Hex{column.tag, 8}, " is ", column.width, " bytes wide, type needs ", needed));
  }
  if ((column.tag == kTagLtpRowId && (column.offset != 0 || column.ceb_bit != 0)) ||
      (column.tag == kTagLtpRowVer && (column.offset != 4 || column.ceb_bit != 1))) {
    return tc_invalid(cat("column 0x", Hex{column.tag, 8}, " not at its required position"));
  }
  return {};
}

bool signed_integer(std::uint16_t type) { return type == 0x0002 || type == 0x0003 || type == 0x0006 || type == 0x0014; }

// Whether the widened cell of `column` in `row` holds only its type's value:
// the bytes past it zero (the value copied into a cleared cell) or, for a
// negative signed integer, copies of its sign (the value widened). Anything
// else could be part of a wider value, and the cell is not whole. A cell
// whose existence bit is clear holds nothing to judge.
bool wide_cell_whole(std::uint16_t ceb_offset, ByteView row, const ColumnDesc& column) {
  if ((row[ceb_offset + column.ceb_bit / 8] & (0x80 >> (column.ceb_bit % 8))) == 0) return true;
  const auto type = static_cast<std::uint16_t>(column.tag & 0xFFFF);
  const std::size_t needed = required_cell_width(type);
  const ByteView cell = row.subspan(column.offset, column.width);
  const ByteView rest = cell.subspan(needed);
  const auto all = [rest](std::uint8_t fill) {
    return std::all_of(rest.begin(), rest.end(), [fill](std::uint8_t b) { return b == fill; });
  };
  const bool negative = signed_integer(type) && (cell[needed - 1] & 0x80) != 0;
  return all(0x00) || (negative && all(0xFF));
}

constexpr std::string_view kHoldsMore = " holds more than its ";

PstError wide_cell_not_whole(const ColumnDesc& column, std::uint32_t row_id) {
  const std::size_t needed = required_cell_width(static_cast<std::uint16_t>(column.tag & 0xFFFF));
  return err::TableContextInvalid{cat("column 0x", Hex{column.tag, 8}, " is ", column.width, " bytes wide, type needs ",
                                      needed, "; row 0x", Hex{row_id}, kHoldsMore, needed, " bytes")};
}

PstError too_many_rows(std::uint64_t max_rows) { return err::TooMany{max_rows, "table rows"}; }

}  // namespace

std::size_t required_cell_width(std::uint16_t prop_type) noexcept {
  switch (prop_type) {
    case 0x0002: return 2;
    case 0x0003:
    case 0x0004:
    case 0x000A: return 4;
    case 0x0005:
    case 0x0006:
    case 0x0007:
    case 0x0014:
    case 0x0040: return 8;
    case 0x000B: return 1;
    default: return 4;  // an HNID
  }
}

bool is_fixed_width_type(std::uint16_t prop_type) noexcept {
  return (prop_type >= 0x0002 && prop_type <= 0x0007) || prop_type == 0x000A || prop_type == 0x000B ||
         prop_type == 0x0014 || prop_type == 0x0040;
}

namespace {

// Everything of a table but its Row Matrix, checked: the columns in tag
// order and every record of the row index.
struct TableLayout {
  std::vector<ColumnDesc> columns;  // a widened column as wide as its type
  std::vector<ColumnDesc> widened;  // widened columns as the file has them
  std::uint16_t ceb_offset = 0;     // TCI_1b
  std::size_t row_size = 0;         // TCI_bm, at least 4
  std::uint32_t hnid_rows = 0;
  Bth row_index{4, 4};
};

Result<TableLayout> open_table_layout(const HeapOnNode& heap, std::uint64_t max_rows) {
  if (heap.client_signature() != kTableContextSignature) {
    return tc_invalid(cat("heap client signature 0x", Hex{heap.client_signature(), 2}, ", expected 0x7C"));
  }
  auto tcinfo_view = resolve_hid(heap, heap.user_root());
  if (!tcinfo_view) return fail(std::move(tcinfo_view.error()));
  const ByteView info = *tcinfo_view;
  if (info.size() < kTcInfoSize || info[0] != kTableContextSignature) {
    return tc_invalid(cat("TCINFO of ", info.size(), " bytes is invalid"));
  }
  const std::size_t column_count = info[1];
  if (info.size() != kTcInfoSize + kColumnDescSize * column_count) {
    return tc_invalid(cat("TCINFO is ", info.size(), " bytes for ", column_count, " columns"));
  }

  const RowLayout layout{read_u16_le(info, 2), read_u16_le(info, 4), read_u16_le(info, 6), read_u16_le(info, 8)};
  const std::size_t bitmap_bytes = (column_count + 7) / 8;
  if (layout.end_4b < 4 || layout.end_4b > layout.end_2b || layout.end_2b > layout.end_1b ||
      layout.end_1b > layout.end_bm || std::size_t{layout.end_bm} - layout.end_1b != bitmap_bytes) {
    return tc_invalid(cat("row layout offsets [", layout.end_4b, ", ", layout.end_2b, ", ", layout.end_1b, ", ",
                          layout.end_bm, "] invalid for ", column_count, " columns"));
  }
  const std::uint32_t hid_row_index = read_u32_le(info, 10);

  TableLayout table;
  table.ceb_offset = layout.end_1b;
  table.row_size = layout.end_bm;
  table.hnid_rows = read_u32_le(info, 14);
  table.columns.reserve(column_count);
  for (std::size_t i = 0; i < column_count; ++i) {
    const std::size_t at = kTcInfoSize + kColumnDescSize * i;
    table.columns.push_back({.tag = read_u32_le(info, at),
                             .offset = read_u16_le(info, at + 4),
                             .width = read_u8(info, at + 6),
                             .ceb_bit = read_u8(info, at + 7)});
  }
  // Some writers list the descriptors in the order of their cells rather
  // than of their tags. Each descriptor names its own cell, so the order
  // carries nothing: taking them in tag order reads the table as it was
  // meant, and leaves every lookup by tag with one sorted list. Only a tag
  // named twice is left ambiguous.
  std::sort(table.columns.begin(), table.columns.end(),
            [](const ColumnDesc& a, const ColumnDesc& b) { return a.tag < b.tag; });
  for (std::size_t i = 1; i < column_count; ++i) {
    if (table.columns[i - 1].tag == table.columns[i].tag) return tc_invalid("columns not sorted by tag");
  }
  for (const ColumnDesc& column : table.columns) {
    if (auto checked = check_column(column, layout, 8 * bitmap_bytes); !checked) {
      return fail(std::move(checked.error()));
    }
  }
  for (ColumnDesc& column : table.columns) {
    if (!widened(column)) continue;
    table.widened.push_back(column);
    column.width = static_cast<std::uint8_t>(required_cell_width(static_cast<std::uint16_t>(column.tag & 0xFFFF)));
  }

  auto row_index = open_bth(heap, hid_row_index, max_rows);
  if (!row_index) {
    if (row_index.error().is<err::TooMany>()) return fail(too_many_rows(max_rows));
    return fail(std::move(row_index.error()));
  }
  if (row_index->key_size() != 4 || row_index->entry_size() != 4) {
    return tc_invalid("row index BTH must have 4-byte keys and entries");
  }
  if (row_index->size() > max_rows) return fail(too_many_rows(max_rows));
  table.row_index = std::move(*row_index);
  return table;
}

// Each record of the row index must name a row of its own, and that row
// must begin with the record's row ID; `stored_id(index)` reads it. The
// records are judged in key order, so the first fault is always the same.
// `used` ends with a bit set for every row named; `take` may still refuse
// the row.
template <class StoredId, class Take>
Result<void> match_row_index(const Bth& row_index, std::uint64_t row_count, std::vector<bool>& used,
                             const StoredId& stored_id, const Take& take) {
  used.assign(static_cast<std::size_t>(row_count), false);
  for (std::size_t i = 0; i < row_index.size(); ++i) {
    const BthRecord record = row_index[i];
    const std::uint32_t row_id = read_u32_le(record.key, 0);
    const std::uint32_t index = read_u32_le(record.data, 0);
    if (index >= row_count || used[index]) {
      return tc_invalid(
          cat("row 0x", Hex{row_id}, " has invalid or repeated index ", index, " (", row_count, " rows)"));
    }
    used[index] = true;
    if (const std::uint32_t stored = stored_id(index); stored != row_id) {
      return tc_invalid(cat("row index says 0x", Hex{row_id}, ", row data says 0x", Hex{stored}));
    }
    if (auto taken = take(row_id, index); !taken) return taken;
  }
  return {};
}

}  // namespace

Result<TableContext> open_table_context(const HeapOnNode& heap, std::uint64_t max_rows,
                                        const SubnodeBlocksReader& reader) {
  auto layout = open_table_layout(heap, max_rows);
  if (!layout) return fail(std::move(layout.error()));
  TableContext table;
  table.columns = std::move(layout->columns);
  table.ceb_offset = layout->ceb_offset;

  auto matrix = read_row_matrix(heap, layout->hnid_rows, reader);
  if (!matrix) return fail(std::move(matrix.error()));
  const std::size_t row_size = layout->row_size;
  matrix->count_rows(row_size);

  // At most one bit per row of the matrix, which is already in memory.
  std::vector<bool> used;
  table.rows.reserve(layout->row_index.size());
  auto matched = match_row_index(
      layout->row_index, matrix->row_count, used,
      [&](std::uint32_t index) { return read_u32_le(matrix->row(index, row_size), 0); },
      [&](std::uint32_t row_id, std::uint32_t index) -> Result<void> {
        const ByteView row = matrix->row(index, row_size);
        for (const ColumnDesc& column : layout->widened) {
          if (!wide_cell_whole(table.ceb_offset, row, column)) return fail(wide_cell_not_whole(column, row_id));
        }
        table.rows.push_back({.bytes = Bytes(row.begin(), row.end()), .row_id = row_id, .row_index = index});
        return {};
      });
  if (!matched) return fail(std::move(matched.error()));
  std::sort(table.rows.begin(), table.rows.end(),
            [](const TableRow& a, const TableRow& b) { return a.row_index < b.row_index; });
  return table;
}

Result<std::vector<std::uint32_t>> table_row_ids(const HeapOnNode& heap, std::uint64_t max_rows,
                                                 const SubnodeBlocksWalk& walk) {
  auto layout = open_table_layout(heap, max_rows);
  if (!layout) return fail(std::move(layout.error()));
  const std::size_t row_size = layout->row_size;

  // The first cell of every row of the matrix, block by block, and the
  // first widened cell of each row that holds more than its value.
  std::vector<std::uint32_t> ids;
  std::unordered_map<std::size_t, const ColumnDesc*> not_whole;
  const auto take_block = [&](ByteView block) {
    for (std::size_t at = 0; at + row_size <= block.size(); at += row_size) {
      const ByteView row = block.subspan(at, row_size);
      for (const ColumnDesc& column : layout->widened) {
        if (wide_cell_whole(layout->ceb_offset, row, column)) continue;
        not_whole.emplace(ids.size(), &column);
        break;
      }
      ids.push_back(read_u32_le(block, at));
    }
  };
  if (hnid_is_subnode(layout->hnid_rows)) {
    // Only a block followed by another must be full; the walk's own
    // faults come first, as they do when the blocks are read whole.
    bool short_before = false;
    bool short_inside = false;
    auto walked = walk(layout->hnid_rows, [&](ByteView block) {
      short_inside |= short_before;
      short_before = block.size() != heap.max_block_data();
      take_block(block);
    });
    if (!walked) return fail(std::move(walked.error()));
    if (short_inside) return tc_invalid("a Row Matrix block other than the last is not full");
  } else if (layout->hnid_rows != 0) {
    auto allocation = resolve_hid(heap, layout->hnid_rows);
    if (!allocation) return fail(std::move(allocation.error()));
    take_block(*allocation);
  }

  std::vector<bool> used;
  auto matched = match_row_index(
      layout->row_index, ids.size(), used, [&](std::uint32_t index) { return ids[index]; },
      [&](std::uint32_t row_id, std::uint32_t index) -> Result<void> {
        if (const auto found = not_whole.find(index); found != not_whole.end()) {
          return fail(wide_cell_not_whole(*found->second, row_id));
        }
        return {};
      });
  if (!matched) return fail(std::move(matched.error()));
  // In row index order, the rows named: the matrix's own IDs, now matched.
  std::size_t kept = 0;
  for (std::size_t index = 0; index < ids.size(); ++index) {
    if (used[index]) ids[kept++] = ids[index];
  }
  ids.resize(kept);
  return ids;
}

CellValue read_row_cell(std::uint16_t ceb_offset, ByteView row, const ColumnDesc& column) {
  const std::size_t bitmap_byte = std::size_t{ceb_offset} + column.ceb_bit / 8;
  const std::size_t cell_end = std::size_t{column.offset} + column.width;
  if (bitmap_byte >= row.size() || cell_end > row.size()) return cell::Absent{};
  if ((row[bitmap_byte] & (0x80 >> (column.ceb_bit % 8))) == 0) return cell::Absent{};

  const ByteView bytes = row.subspan(column.offset, column.width);
  if (is_fixed_width_type(static_cast<std::uint16_t>(column.tag & 0xFFFF))) {
    return cell::Inline{Bytes(bytes.begin(), bytes.end())};
  }
  if (bytes.size() < 4) return cell::Absent{};
  return cell::Reference{read_u32_le(bytes, 0)};
}

ColumnOrder tcinfo_column_order(ByteView tcinfo) noexcept {
  if (tcinfo.size() < kTcInfoSize || tcinfo[0] != kTableContextSignature) return ColumnOrder::NotATable;
  const std::size_t column_count = tcinfo[1];
  if (tcinfo.size() != kTcInfoSize + kColumnDescSize * column_count) return ColumnOrder::NotATable;
  for (std::size_t i = 1; i < column_count; ++i) {
    const std::size_t at = kTcInfoSize + kColumnDescSize * i;
    if (read_u32_le(tcinfo, at - kColumnDescSize) >= read_u32_le(tcinfo, at)) return ColumnOrder::OutOfOrder;
  }
  return ColumnOrder::InOrder;
}

ColumnOrder first_block_column_order(ByteView block, bool wide_hids) {
  // HNHDR: bSig at 2, bClientSig at 3, hidUserRoot at 4.
  if (block.size() < 8 || block[2] != kHeapSignature || block[3] != kTableContextSignature) {
    return ColumnOrder::NotATable;
  }
  const std::optional<HidPlace> root = hid_place(read_u32_le(block, 4), wide_hids);
  if (!root) return ColumnOrder::NotATable;
  if (root->block != 0) return ColumnOrder::Elsewhere;
  const auto tcinfo = heap_block_allocation(block, 0, root->index);
  return tcinfo ? tcinfo_column_order(*tcinfo) : ColumnOrder::NotATable;
}

bool is_widened_cell_refusal(const PstError& error) noexcept {
  const auto* invalid = error.root().as<err::TableContextInvalid>();
  return invalid != nullptr && invalid->detail.find(kHoldsMore) != std::string::npos;
}

std::vector<ColumnDesc> tcinfo_widened_columns(ByteView tcinfo) {
  std::vector<ColumnDesc> out;
  if (tcinfo_column_order(tcinfo) == ColumnOrder::NotATable) return out;
  for (std::size_t i = 0; i < tcinfo[1]; ++i) {
    const std::size_t at = kTcInfoSize + kColumnDescSize * i;
    const ColumnDesc column{.tag = read_u32_le(tcinfo, at),
                            .offset = read_u16_le(tcinfo, at + 4),
                            .width = read_u8(tcinfo, at + 6),
                            .ceb_bit = read_u8(tcinfo, at + 7)};
    if (widened(column)) out.push_back(column);
  }
  return out;
}

ColumnOrder first_block_judgement(ByteView block, bool wide_hids) {
  if (block.size() < 8 || block[2] != kHeapSignature) return ColumnOrder::NotATable;
  const std::uint8_t client = block[3];
  if (client != kTableContextSignature && client != kPropertyContextSignature) return ColumnOrder::NotATable;
  const std::optional<HidPlace> root = hid_place(read_u32_le(block, 4), wide_hids);
  if (!root) return ColumnOrder::NotATable;
  if (!read_heap_page_map(block, 0)) return ColumnOrder::NotATable;
  // Allocations of this block alone; a HID into a later block is noted.
  bool past_block = false;
  const AllocationResolver in_block = [&](std::uint32_t hid) -> Result<ByteView> {
    const std::optional<HidPlace> place = hid_place(hid, wide_hids);
    if (place && place->block != 0) past_block = true;
    std::optional<ByteView> allocation;
    if (place && place->block == 0) allocation = heap_block_allocation(block, 0, place->index);
    if (!allocation) return fail(err::HeapIdInvalid{hid, "not an allocation of the first heap block"});
    return *allocation;
  };
  // How the heap B-tree named by `hid` stands: sound and in order, or
  // something for the whole heap to settle. A HID that names nothing is
  // left to opening the context.
  const auto bth_irregular = [&](std::uint32_t hid) {
    auto bth = open_bth(in_block, hid, std::numeric_limits<std::uint64_t>::max());
    if (bth) return bth->out_of_order();
    return past_block || bth.error().is<err::HeapBTreeInvalid>();
  };
  if (client == kPropertyContextSignature) {
    return bth_irregular(read_u32_le(block, 4)) ? ColumnOrder::Irregular : ColumnOrder::InOrder;
  }
  if (root->block != 0) return ColumnOrder::Elsewhere;
  const auto tcinfo = heap_block_allocation(block, 0, root->index);
  if (!tcinfo) return ColumnOrder::NotATable;
  const ColumnOrder order = tcinfo_column_order(*tcinfo);
  if (order == ColumnOrder::NotATable) return order;
  if (!tcinfo_widened_columns(*tcinfo).empty() || bth_irregular(read_u32_le(*tcinfo, 10))) {
    return ColumnOrder::Irregular;
  }
  return order;
}

Result<void> check_heap_block(ByteView block, std::size_t n, std::uint16_t max_block_data, bool wide_hids) {
  if (n == 0) {
    // The first block's header is judged where a heap is opened.
    auto alone = open_heap_on_node({Bytes(block.begin(), block.end())}, max_block_data, wide_hids);
    if (!alone) return fail(std::move(alone.error()));
    return {};
  }
  auto map = read_heap_page_map(block, n);
  if (!map) return fail(std::move(map.error()));
  return {};
}

std::optional<HidPlace> hid_place(std::uint32_t hid, bool wide_hids) noexcept {
  if ((hid & 0x1F) != 0) return std::nullopt;
  return HidPlace{.block = wide_hids ? hid >> 19 : hid >> 16,
                  .index = wide_hids ? (hid >> 5) & 0x3FFF : (hid >> 5) & 0x7FF};
}

std::optional<ByteView> heap_block_allocation(ByteView block, std::size_t n, std::uint32_t index) {
  const auto offsets = read_heap_page_map(block, n);
  if (!offsets || index == 0 || index >= offsets->size()) return std::nullopt;
  return block.subspan((*offsets)[index - 1], (*offsets)[index] - (*offsets)[index - 1]);
}

std::vector<std::uint32_t> collect_column_tags(const std::vector<ColumnDesc>& columns) {
  std::vector<std::uint32_t> tags;
  tags.reserve(columns.size());
  for (const ColumnDesc& column : columns) tags.push_back(column.tag);
  return tags;
}

}  // namespace pst
