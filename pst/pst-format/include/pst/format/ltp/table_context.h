// Table context (MS-PST 2.3.4): rows of fixed columns in one node, a heap with
// client signature 0x7C whose user root is the TCINFO allocation.
//
// TCINFO:
//   OFFSET SIZE      DESCRIPTION
//   0      1         bType: 0x7C
//   1      1         cCols: number of columns
//   2      2         TCI_4b: end of the 8- and 4-byte cells of a row
//   4      2         TCI_2b: end of the 2-byte cells
//   6      2         TCI_1b: end of the 1-byte cells = start of the cell existence bitmap
//   8      2         TCI_bm: end of the bitmap = size of one row
//   10     4         hidRowIndex: HID of the row index BTH (key dwRowID u32, data dwRowIndex u32)
//   14     4         hnidRows: the Row Matrix; 0 none, a subnode NID, or a HID
//   18     4         hidIndex (not read)
//   22     8*cCols   rgTCOLDESC
//
// TCOLDESC:
//   OFFSET SIZE DESCRIPTION
//   0      4    tag: property type (low 16 bits), property ID (high 16)
//   4      2    ibData: offset of the cell in the row
//   6      1    cbData: width of the cell
//   7      1    iBit: the cell's bit in the existence bitmap (bit 0 = MSB of byte 0)
//
// Row Matrix: rows of TCI_bm bytes, each beginning with its dwRowID. In a
// subnode, every data block but the last is exactly the layout's largest
// block data size and holds floor(length / TCI_bm) rows from its start.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "pst/format/ltp/heap.h"

namespace pst {

inline constexpr std::uint8_t kTableContextSignature = 0x7C;
inline constexpr std::uint32_t kTagLtpRowId = 0x67F20003;   // PidTagLtpRowId
inline constexpr std::uint32_t kTagLtpRowVer = 0x67F30003;  // PidTagLtpRowVer

struct ColumnDesc {
  std::uint32_t tag = 0;
  std::uint16_t offset = 0;  // ibData
  std::uint8_t width = 0;    // cbData
  std::uint8_t ceb_bit = 0;  // iBit
};

struct TableRow {
  Bytes bytes;  // TCI_bm bytes, a copy
  std::uint32_t row_id = 0;
  std::uint32_t row_index = 0;
};

// Owns its columns and rows; independent of the heap once opened.
struct TableContext {
  // Ascending tag order, whatever the file's order; a fixed-width column
  // whose cells are wider than its type (each holding only its value) is as
  // wide as its type, so every reader takes the value's bytes.
  std::vector<ColumnDesc> columns;
  std::vector<TableRow> rows;    // ascending row_index
  std::uint16_t ceb_offset = 0;  // TCI_1b
};

namespace cell {
struct Absent {
  friend bool operator==(const Absent&, const Absent&) = default;
};
struct Inline {
  Bytes bytes;
  friend bool operator==(const Inline&, const Inline&) = default;
};
struct Reference {
  std::uint32_t hnid;
  friend bool operator==(const Reference&, const Reference&) = default;
};
}  // namespace cell
using CellValue = std::variant<cell::Absent, cell::Inline, cell::Reference>;

// The cell width a column of this property type must have.
[[nodiscard]] std::size_t required_cell_width(std::uint16_t prop_type) noexcept;
// Fixed-width types keep the value in the cell; all others keep an HNID.
[[nodiscard]] bool is_fixed_width_type(std::uint16_t prop_type) noexcept;

// Fetches the data blocks of subnode `nid` of the node being read, unjoined.
using SubnodeBlocksReader = std::function<Result<std::vector<Bytes>>(std::uint32_t nid)>;

// Hands each data block of subnode `nid` of the node being read to `each`,
// in order, without keeping them; fails as SubnodeBlocksReader does.
using SubnodeBlocksWalk =
    std::function<Result<void>(std::uint32_t nid, const std::function<void(ByteView block)>& each)>;

// Structural faults are PST-L005, and so is a row whose widened cell holds
// more than its value; more than `max_rows` rows is PST-N011 "table rows";
// HID, BTH and reader failures pass unchanged.
[[nodiscard]] Result<TableContext> open_table_context(const HeapOnNode& heap, std::uint64_t max_rows,
                                                      const SubnodeBlocksReader& reader);

// The row IDs of the table, in row index order, with every check and error
// of open_table_context in the same order; the Row Matrix is walked a block
// at a time and only each row's first cell is kept.
[[nodiscard]] Result<std::vector<std::uint32_t>> table_row_ids(const HeapOnNode& heap, std::uint64_t max_rows,
                                                               const SubnodeBlocksWalk& walk);

// The row and the column must come from the same table; then every offset
// lies inside the row. A row too short for the column reads as absent.
[[nodiscard]] CellValue read_row_cell(std::uint16_t ceb_offset, ByteView row, const ColumnDesc& column);

[[nodiscard]] std::vector<std::uint32_t> collect_column_tags(const std::vector<ColumnDesc>& columns);

// For readers that take a heap a block at a time instead of opening it
// whole: the same judgements, one block at a time.
//
// Judges block `n` of a heap, in plain form, as open_heap_on_node judges
// it among the others: the first block's header and every page map.
[[nodiscard]] Result<void> check_heap_block(ByteView block, std::size_t n, std::uint16_t max_block_data,
                                            bool wide_hids);

// Where a HID points: its heap block, and its allocation (from 1) there.
struct HidPlace {
  std::size_t block = 0;
  std::uint32_t index = 0;
};
// None when `hid` is not a heap ID.
[[nodiscard]] std::optional<HidPlace> hid_place(std::uint32_t hid, bool wide_hids) noexcept;

// Allocation `index` of block `n`, a block check_heap_block passed; none
// when the block has no such allocation.
[[nodiscard]] std::optional<ByteView> heap_block_allocation(ByteView block, std::size_t n, std::uint32_t index);

// How a table context stands to the format's rule that its column
// descriptors rise strictly by tag. The reader takes them in any order; the
// integrity check reports a table that breaks the rule.
enum class ColumnOrder : std::uint8_t {
  NotATable,  // no well-formed TCINFO to judge
  InOrder,
  OutOfOrder,  // also a tag named twice, which the reader refuses
  Elsewhere,   // first_block_column_order only: TCINFO lies in a later heap block
  // first_block_judgement only: the reader reads this context leniently in
  // more than its column order (a fixed-width cell wider than its type,
  // heap B-tree keys out of order), or a heap B-tree of it lies past the
  // block, or one is refused; the node's heap is needed to judge it.
  Irregular,
};

// Judges a TCINFO allocation as open_table_context reads it.
[[nodiscard]] ColumnOrder tcinfo_column_order(ByteView tcinfo) noexcept;

// Judges a node's first data block, in plain form, alone: whether it is the
// first block of a table context heap and, when its TCINFO lies in it, how
// that lists its columns. Reads only the block; any fault of the heap or of
// TCINFO makes it NotATable (opening the table reports those).
[[nodiscard]] ColumnOrder first_block_column_order(ByteView block, bool wide_hids);

// The same for the head of a table or property context: Irregular when a
// table's TCINFO gives a fixed-width column a wider cell, or when a heap
// B-tree of either (a table's row index, a property context's properties)
// holds keys out of order, lies partly in a later heap block or is refused
// by open_bth. Any other fault of the heap makes it NotATable.
[[nodiscard]] ColumnOrder first_block_judgement(ByteView block, bool wide_hids);

// Whether `error` is open_table_context's refusal of a widened cell that
// holds more than its type's value: the table is then not whole.
[[nodiscard]] bool is_widened_cell_refusal(const PstError& error) noexcept;

// The column descriptors of a TCINFO that give a fixed-width type a wider
// cell, as the file has them; none for a TCINFO that is not well formed.
[[nodiscard]] std::vector<ColumnDesc> tcinfo_widened_columns(ByteView tcinfo);

}  // namespace pst
