/*
 * Turns property lists and table rows into the blocks and subnodes of a node. Props keeps its
 * entries sorted by id, and build_pc writes them in one go as a tree on a heap, moving long values
 * to subnodes. TableBuilder fixes the row layout in its constructor, collects rows and their long
 * values through add_row, and finish, which consumes the builder, writes the row index, the rows
 * and the table description. Both draw subnode ids from a SubnodeNids owned by the caller.
 */
#include "pstb/ltp.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace pstb {

namespace {

[[noreturn]] void misuse(const std::string& what) { throw std::invalid_argument("pstb: " + what); }

// Decides how add_row fills a cell: these types keep their bytes in the row itself, while the
// rest, unknown types included, put a 4-byte reference from store there.
bool fixed_width(std::uint16_t type) {
  switch (type) {
    case pt::kShort:
    case pt::kLong:
    case pt::kFloat:
    case pt::kDouble:
    case pt::kCurrency:
    case pt::kAppTime:
    case pt::kError:
    case pt::kBoolean:
    case pt::kI8:
    case pt::kSysTime: return true;
    default: return false;
  }
}

Node subnode_of(std::uint32_t nid, Bytes value) {
  Node n;
  n.nid = nid;
  n.data = NodeData::of(std::move(value));
  return n;
}

}  // namespace

// These types fit the 4-byte value field of a property record. Eight-byte types such as kDouble
// are fixed in width too but do not fit, so build_pc stores them like strings.
bool pc_inline(std::uint16_t type) {
  return type == pt::kShort || type == pt::kLong || type == pt::kFloat || type == pt::kError || type == pt::kBoolean;
}

// The default of 4 serves the 4-byte numbers and also the reference that stands in a row for a
// variable-sized value. A boolean takes one byte here, though a property record widens it to four.
std::uint8_t cell_width(std::uint16_t type) {
  switch (type) {
    case pt::kShort: return 2;
    case pt::kBoolean: return 1;
    case pt::kDouble:
    case pt::kCurrency:
    case pt::kAppTime:
    case pt::kI8:
    case pt::kSysTime: return 8;
    default: return 4;
  }
}

// Keeps props_ sorted by id with one entry per id, which the binary searches and the record order
// in build_pc rely on. Setting an id again replaces type, value and place together, even when the
// type differs.
Props& Props::set(std::uint16_t id, std::uint16_t type, Bytes value, Place place) {
  auto it = std::lower_bound(props_.begin(), props_.end(), id, [](const Prop& p, std::uint16_t v) { return p.id < v; });
  Prop p{.id = id, .type = type, .value = std::move(value), .place = place};
  if (it != props_.end() && it->id == id)
    *it = std::move(p);
  else
    props_.insert(it, std::move(p));
  return *this;
}

Props& Props::i16(std::uint16_t id, std::int16_t v) { return set(id, pt::kShort, le16(static_cast<std::uint16_t>(v))); }
Props& Props::i32(std::uint16_t id, std::int32_t v) { return set(id, pt::kLong, le32(static_cast<std::uint32_t>(v))); }
Props& Props::boolean(std::uint16_t id, bool v) { return set(id, pt::kBoolean, Bytes{static_cast<std::uint8_t>(v)}); }
Props& Props::i64(std::uint16_t id, std::int64_t v) { return set(id, pt::kI8, le64(static_cast<std::uint64_t>(v))); }
Props& Props::time(std::uint16_t id, std::uint64_t filetime) { return set(id, pt::kSysTime, le64(filetime)); }
Props& Props::text(std::uint16_t id, std::string_view utf8) { return set(id, pt::kUnicode, utf16(utf8)); }
Props& Props::text8(std::uint16_t id, std::string_view bytes) { return set(id, pt::kString8, bytes_of(bytes)); }
Props& Props::binary(std::uint16_t id, Bytes v) { return set(id, pt::kBinary, std::move(v)); }

Props& Props::hnid(std::uint16_t id, std::uint16_t type, std::uint32_t value) {
  set(id, type, {}, Place::Hnid);
  // The call to set has just inserted or replaced this id, so the search is sure to land on it.
  std::lower_bound(props_.begin(), props_.end(), id, [](const Prop& p, std::uint16_t v) { return p.id < v; })->hnid =
      value;
  return *this;
}

Props& Props::erase(std::uint16_t id) {
  std::erase_if(props_, [id](const Prop& p) { return p.id == id; });
  return *this;
}

Props& Props::merge(const Props& other) {
  for (const auto& p : other.props_) {
    set(p.id, p.type, p.value, p.place);
    // set carries no reference number, so an entry placed as Hnid needs this second call or its
    // number would be lost.
    if (p.place == Place::Hnid) hnid(p.id, p.type, p.hnid);
  }
  return *this;
}

// The pointer leads into props_, so a later set or erase can invalidate it.
const Prop* Props::find(std::uint16_t id) const {
  auto it = std::lower_bound(props_.begin(), props_.end(), id, [](const Prop& p, std::uint16_t v) { return p.id < v; });
  return it != props_.end() && it->id == id ? &*it : nullptr;
}

Node LtpNode::as_node(std::uint32_t nid, std::uint32_t parent) && {
  Node n;
  n.nid = nid;
  n.parent = parent;
  n.data = NodeData::of_blocks(std::move(blocks));
  n.subnodes = std::move(subnodes);
  return n;
}

// Each property becomes an 8-byte record: a 2-byte id as key, then 6 bytes of data made of the
// 2-byte type and a 4-byte value. That value is the number itself, a heap id or a subnode id,
// depending on the place. The heap root is set last because the tree's id is known only once it is
// written.
LtpNode build_pc(Layout layout, const Props& props, SubnodeNids& nids, PcShape shape) {
  Heap heap(layout, 0xBC, shape.block_limit);
  LtpNode out;
  std::vector<BthRecord> records;
  records.reserve(props.list().size());
  for (const Prop& p : props.list()) {
    std::uint32_t value = 0;
    Place place = p.place;
    // Auto keeps small fixed types in the record, gives an empty value the reference 0 without
    // storing anything, and otherwise picks heap or subnode by size. An explicit place skips this
    // choice, so Heap or Subnode then applies to a value of any length.
    if (place == Place::Auto) {
      if (pc_inline(p.type))
        place = Place::Hnid;
      else if (p.value.empty())
        place = Place::Hnid;
      else
        place = p.value.size() <= kMaxHeapAllocation ? Place::Heap : Place::Subnode;
      // Pads with zeros to four bytes, or cuts to four, and reads the result as one number: a true
      // boolean, 01, becomes 01 00 00 00 and so 1.
      if (pc_inline(p.type)) {
        Bytes v = p.value;
        v.resize(4, 0);
        value = get_u32(v, 0);
      }
    } else if (place == Place::Hnid) {
      value = p.hnid;
    }
    if (place == Place::Heap) value = heap.allocate(p.value);
    if (place == Place::Subnode) {
      value = nids.take(kNidTypeLtp);
      out.subnodes.push_back(subnode_of(value, p.value));
    }
    Bytes data = le16(p.type);
    append_u32(data, value);
    records.push_back({le16(p.id), std::move(data)});
  }
  heap.set_root(write_bth(heap, 2, 6, std::move(records), shape.bth));
  out.blocks = heap.blocks();
  return out;
}

// The two row columns are added and duplicates removed, so callers may name them or not. The limit
// of 255 comes from the one-byte column count that finish writes.
TableBuilder::TableBuilder(Layout layout, std::vector<std::uint32_t> columns, SubnodeNids& nids, TableShape shape)
    : layout_(layout), nids_(nids), shape_(shape), heap_(layout, 0x7C, shape.block_limit) {
  columns.push_back(kTagRowId);
  columns.push_back(kTagRowVer);
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  if (columns.size() > 255) misuse("a table has at most 255 columns");
  for (auto tag : columns) {
    const auto type = static_cast<std::uint16_t>(tag);
    const bool widen = shape_.widened_cells && type == pt::kLong && tag != kTagRowId && tag != kTagRowVer;
    columns_.push_back({tag, 0, widen ? std::uint8_t{8} : cell_width(type), 0});
  }
  // Claims the description's space before any row value is stored; finish fills it once the ids it
  // has to name exist. Five columns need 22 + 8 * 5 = 62 bytes.
  tcinfo_ = heap_.reserve(22 + 8 * columns_.size());

  // Row ID and version first, then the 8-, 4-, 2- and 1-byte cells; each
  // group ends at one of TCI_4b, TCI_2b, TCI_1b.
  std::uint16_t at = 8;
  std::uint8_t bit = 2;
  for (auto& c : columns_) {
    if (c.tag == kTagRowId) c = {c.tag, 0, 4, 0};
    if (c.tag == kTagRowVer) c = {c.tag, 4, 4, 1};
  }
  // With one kSysTime, one kLong and one kBoolean column, and no widening, the cells land at 8, 16
  // and 20 with bits 2, 3 and 4. The group ends are 20, 20 and 21, the second unchanged as no cell
  // is two bytes wide, and one bitmap byte makes the row 22 bytes long.
  for (std::uint8_t width : {8, 4, 2, 1}) {
    for (auto& c : columns_) {
      if (c.tag == kTagRowId || c.tag == kTagRowVer || c.width != width) continue;
      c.offset = at;
      c.bit = bit++;
      at = static_cast<std::uint16_t>(at + width);
    }
    if (width == 4) ends_[0] = at;
    if (width == 2) ends_[1] = at;
    if (width == 1) ends_[2] = at;
  }
  ends_[3] = static_cast<std::uint16_t>(ends_[2] + (columns_.size() + 7) / 8);
  row_size_ = ends_[3];
}

std::uint32_t TableBuilder::store(ByteView value) {
  if (value.empty()) return 0;
  if (value.size() <= kMaxHeapAllocation) return heap_.allocate(value);
  std::uint32_t nid = nids_.take(kNidTypeLtp);
  subnodes_.push_back(subnode_of(nid, Bytes(value.begin(), value.end())));
  return nid;
}

// Appends a zeroed row and fills it in place, so columns without a cell stay zero with their
// presence bit clear. The span into rows_ holds for the whole call because store grows only the
// heap and the subnode list.
void TableBuilder::add_row(std::uint32_t row_id, std::span<const Cell> cells) {
  const std::size_t base = rows_.size();
  rows_.resize(base + row_size_, 0);
  auto row = std::span(rows_).subspan(base, row_size_);
  // Presence bits run from the high end of each byte: bit 9 is mask 0x40 in the second bitmap
  // byte.
  auto present = [&](const Column& c) { row[ends_[2] + c.bit / 8] |= static_cast<std::uint8_t>(0x80 >> (c.bit % 8)); };
  const auto row_index = static_cast<std::uint32_t>(index_.size());
  for (const auto& c : columns_) {
    if (c.tag == kTagRowId) {
      put_u32(row, 0, row_id);
      present(c);
    } else if (c.tag == kTagRowVer) {
      put_u32(row, 4, row_index + 1);
      present(c);
    }
  }
  for (const Cell& cell : cells) {
    auto col = std::find_if(columns_.begin(), columns_.end(), [&](const Column& c) { return c.tag == cell.tag; });
    if (col == columns_.end()) misuse("cell for a column the table does not have");
    // The builder sets both row columns itself, so values passed for them are ignored.
    if (cell.tag == kTagRowId || cell.tag == kTagRowVer) continue;
    if (fixed_width(static_cast<std::uint16_t>(cell.tag))) {
      std::copy_n(cell.value.begin(), std::min<std::size_t>(col->width, cell.value.size()), row.begin() + col->offset);
      // A widened cell is longer than its value: four bytes in an 8-byte cell leave bytes 4 to 7,
      // which take the fill byte from the shape.
      if (col->width > cell_width(static_cast<std::uint16_t>(cell.tag))) {
        for (std::size_t i = cell.value.size(); i < col->width; ++i) row[col->offset + i] = shape_.widened_fill;
      }
    } else {
      put_u32(row, col->offset, store(cell.value));
    }
    // An empty variable-sized value counts as present too, with reference 0.
    present(*col);
  }
  index_.emplace_back(row_id, row_index);
}

LtpNode TableBuilder::finish() && {
  std::vector<BthRecord> records;
  records.reserve(index_.size());
  for (auto [id, position] : index_) records.push_back({le32(id), le32(position)});
  const std::uint32_t row_index = write_bth(heap_, 4, 4, std::move(records), shape_.row_index);

  std::uint32_t hnid_rows = 0;
  const bool subnode = shape_.rows_in_subnode.value_or(rows_.size() > kMaxHeapAllocation);
  if (subnode) {
    const std::size_t max = layout_info(layout_).max_block_data;
    // Rows are not split between blocks: with 8176 bytes of room and 22-byte rows a block takes
    // 371 rows, or 8162 bytes.
    const std::size_t per_block = std::max<std::size_t>(1, max / row_size_) * row_size_;
    std::vector<Bytes> blocks;
    // The test on blocks lets a table without rows through once, so a forced subnode still gets
    // one empty block.
    for (std::size_t at = 0; at < rows_.size() || blocks.empty(); at += per_block) {
      const std::size_t n = std::min(per_block, rows_.size() - at);
      Bytes b(rows_.begin() + static_cast<std::ptrdiff_t>(at), rows_.begin() + static_cast<std::ptrdiff_t>(at + n));
      // Every block but the last is padded to full size, so a row's block follows from its
      // position alone.
      if (at + n < rows_.size()) b.resize(max, 0);
      blocks.push_back(std::move(b));
      if (rows_.empty()) break;
    }
    hnid_rows = nids_.take(kNidTypeLtp);
    Node n;
    n.nid = hnid_rows;
    n.data = NodeData::of_blocks(std::move(blocks));
    subnodes_.push_back(std::move(n));
  } else if (!rows_.empty() || shape_.rows_in_subnode.has_value()) {
    // Without rows this is reached only when the shape asks for the heap outright, and an empty
    // allocation is made. Otherwise an empty table keeps the reference 0.
    hnid_rows = heap_.allocate(rows_);
  }

  // Fetched only after the last allocation, so no view into the heap is held while it grows.
  auto info = heap_.at(tcinfo_);
  info[0] = 0x7C;
  info[1] = static_cast<std::uint8_t>(columns_.size());
  for (int i = 0; i < 4; ++i) put_u16(info, 2 + 2 * i, ends_[i]);
  put_u32(info, 10, row_index);
  put_u32(info, 14, hnid_rows);
  put_u32(info, 18, 0);
  std::vector<Column> written = columns_;
  // Changes only the order of the descriptors, from tag order to row position; the cells
  // themselves stay where they are.
  if (shape_.columns_in_cell_order) {
    std::stable_sort(written.begin(), written.end(),
                     [](const Column& a, const Column& b) { return a.offset < b.offset; });
  }
  for (std::size_t i = 0; i < written.size(); ++i) {
    const auto& c = written[i];
    put_u32(info, 22 + 8 * i, c.tag);
    put_u16(info, 26 + 8 * i, c.offset);
    info[28 + 8 * i] = c.width;
    info[29 + 8 * i] = c.bit;
  }
  heap_.set_root(tcinfo_);

  LtpNode out;
  out.blocks = heap_.blocks();
  out.subnodes = std::move(subnodes_);
  return out;
}

}  // namespace pstb
