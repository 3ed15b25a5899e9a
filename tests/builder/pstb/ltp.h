// Property contexts (MS-PST 2.3.3) and table contexts (2.3.4) over the heap.
//
// PC: a heap with client signature 0xBC whose root is a BTH of 2-byte keys
// (property ID) and 6-byte data: wPropType u16, dwValueHnid u32. Values of the
// types 0x0002, 0x0003, 0x0004, 0x000A and 0x000B sit in dwValueHnid; others
// are an HNID: 0 (empty), a HID of the heap, or a subnode NID (value > 3580 bytes).
//
// TC: a heap with client signature 0x7C whose root is TCINFO:
//   OFFSET SIZE DESCRIPTION
//        0    1 bType 0x7C
//        1    1 cCols
//        2    8 rgib: TCI_4b, TCI_2b, TCI_1b, TCI_bm (ends of the 8/4-, 2- and
//               1-byte cells, and of the cell existence bitmap = row size)
//       10    4 hidRowIndex: BTH of 4-byte row IDs to 4-byte row positions
//       14    4 hnidRows: the Row Matrix, a HID or a subnode NID (0: no rows)
//       18    4 hidIndex (0)
//       22  8*n TCOLDESC: tag u32, ibData u16, cbData u8, iBit u8 (ascending tag, or
//               in cell order with TableShape::columns_in_cell_order)
// A Row Matrix in a subnode fills every block but the last to the layout's
// largest block, with whole rows only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "pstb/file.h"
#include "pstb/heap.h"

namespace pstb {

namespace pt {
inline constexpr std::uint16_t kShort = 0x0002;
inline constexpr std::uint16_t kLong = 0x0003;
inline constexpr std::uint16_t kFloat = 0x0004;
inline constexpr std::uint16_t kDouble = 0x0005;
inline constexpr std::uint16_t kCurrency = 0x0006;
inline constexpr std::uint16_t kAppTime = 0x0007;
inline constexpr std::uint16_t kError = 0x000A;
inline constexpr std::uint16_t kBoolean = 0x000B;
inline constexpr std::uint16_t kObject = 0x000D;
inline constexpr std::uint16_t kI8 = 0x0014;
inline constexpr std::uint16_t kString8 = 0x001E;
inline constexpr std::uint16_t kUnicode = 0x001F;
inline constexpr std::uint16_t kSysTime = 0x0040;
inline constexpr std::uint16_t kGuid = 0x0048;
inline constexpr std::uint16_t kBinary = 0x0102;
}  // namespace pt

inline constexpr std::uint32_t kTagRowId = 0x67F20003;
inline constexpr std::uint32_t kTagRowVer = 0x67F30003;
inline constexpr std::uint8_t kNidTypeLtp = 0x1F;

// True for the property types whose PC value sits inside dwValueHnid.
bool pc_inline(std::uint16_t type);
// The cell width a TC column of this type must have.
std::uint8_t cell_width(std::uint16_t type);

// Where a PC value goes: Auto picks (inline, HNID 0 when empty, the heap up to
// 3580 bytes, else a subnode); Heap and Subnode force a place; Hnid writes
// dwValueHnid as given (a dangling subnode, a bad HID...).
enum class Place { Auto, Heap, Subnode, Hnid };

struct Prop {
  std::uint16_t id = 0;
  std::uint16_t type = 0;
  Bytes value;
  Place place = Place::Auto;
  std::uint32_t hnid = 0;  // Place::Hnid
};

// A property list kept in ascending ID order; setting an ID again replaces it.
class Props {
 public:
  Props& set(std::uint16_t id, std::uint16_t type, Bytes value, Place place = Place::Auto);
  Props& i16(std::uint16_t id, std::int16_t v);
  Props& i32(std::uint16_t id, std::int32_t v);
  Props& boolean(std::uint16_t id, bool v);
  Props& i64(std::uint16_t id, std::int64_t v);
  Props& time(std::uint16_t id, std::uint64_t filetime);
  Props& text(std::uint16_t id, std::string_view utf8);    // PT_UNICODE
  Props& text8(std::uint16_t id, std::string_view bytes);  // PT_STRING8, bytes as given
  Props& binary(std::uint16_t id, Bytes v);
  Props& hnid(std::uint16_t id, std::uint16_t type, std::uint32_t hnid);
  Props& erase(std::uint16_t id);
  Props& merge(const Props& other);  // other's values win

  const Prop* find(std::uint16_t id) const;
  const std::vector<Prop>& list() const { return props_; }
  bool empty() const { return props_.empty(); }

 private:
  std::vector<Prop> props_;
};

// Hands out subnode NIDs inside one node.
class SubnodeNids {
 public:
  std::uint32_t take(std::uint8_t type) { return (next_++ << 5) | type; }

 private:
  std::uint32_t next_ = 1;
};

// The data blocks of an LTP node and the subnodes its values need.
struct LtpNode {
  std::vector<Bytes> blocks;
  std::vector<Node> subnodes;

  // The node for the NBT, or a subnode, holding this content.
  Node as_node(std::uint32_t nid, std::uint32_t parent = 0) &&;
};

struct PcShape {
  std::size_t block_limit = 0;  // bytes per heap block (0: the layout's largest)
  BthShape bth;
};

LtpNode build_pc(Layout layout, const Props& props, SubnodeNids& nids, PcShape shape = {});

struct TableShape {
  std::size_t block_limit = 0;
  BthShape row_index;
  std::optional<bool> rows_in_subnode;  // force the Row Matrix into a subnode or the heap
  // TCOLDESCs written in the order of their cells in the row (row ID and
  // version first) instead of by tag, as some writers store them.
  bool columns_in_cell_order = false;
  // Every 4-byte integer column but the row ID and version given an 8-byte
  // cell, as some writers store them; the bytes past the value hold
  // `widened_fill` (0 keeps each value whole).
  bool widened_cells = false;
  std::uint8_t widened_fill = 0;
};

// One cell of a row: fixed-width types hold the value (cut or zero-padded to
// the width), other types the value bytes the cell's HNID will name.
struct Cell {
  std::uint32_t tag = 0;
  ByteView value;
};

// Builds a table context row by row, so a folder of 100,000 messages costs its
// row matrix and cell values, not a copy of every message.
class TableBuilder {
 public:
  TableBuilder(Layout layout, std::vector<std::uint32_t> columns, SubnodeNids& nids, TableShape shape = {});

  // Cells of columns not named are absent (existence bit clear). The row ID
  // and version cells are always present.
  void add_row(std::uint32_t row_id, std::span<const Cell> cells);
  std::size_t rows() const { return index_.size(); }
  std::size_t row_size() const { return row_size_; }

  LtpNode finish() &&;

 private:
  struct Column {
    std::uint32_t tag;
    std::uint16_t offset;
    std::uint8_t width;
    std::uint8_t bit;
  };
  std::uint32_t store(ByteView value);

  Layout layout_;
  SubnodeNids& nids_;
  TableShape shape_;
  Heap heap_;
  std::uint32_t tcinfo_;
  std::vector<Column> columns_;
  std::uint16_t ends_[4] = {};
  std::size_t row_size_ = 0;
  Bytes rows_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> index_;
  std::vector<Node> subnodes_;
};

}  // namespace pstb
