/*
 * Builds the two structures a node's data can hold, a property context and a table context, each
 * on a heap that goes out through the block writer. Small values are put in the heap and large
 * ones in subnodes, and both kinds of context refer to them by a 32-bit number. Properties arrive
 * all at once; a table is created with its columns, takes rows one by one and is closed by finish,
 * which writes the row index and the table's description. The resulting image carries the heap's
 * blocks and the value subnodes.
 */
#include "ltp/contexts.h"

#include <algorithm>
#include <string>

#include "ltp/heap.h"
#include "pst/format/le.h"
#include "pst/format/ltp/property_context.h"
#include "pst/format/ltp/table_context.h"
#include "pst/format/messaging/nids.h"
#include "support/ascii.h"

namespace pst::writer {
namespace {

tl::unexpected<WriterError> invalid(std::string detail) {
  return tl::unexpected(WriterError(writer_err::InvalidInput{std::move(detail)}));
}

// A new value subnode of the node, named by the next NID of type 0x1F that
// none of the node's own subnodes has.
tl::expected<std::uint32_t, WriterError> value_subnode(NodeImage& image, std::uint64_t bid) {
  if (image.subnodes.size() >= kMaxSubnodes) {
    return tl::unexpected(WriterError(writer_err::TooManySubnodes{image.subnodes.size() + 1}));
  }
  // Subnodes are added in ascending order, so the last one gives the highest index in use. The
  // first NID is 0x3F (index 1) and the next 0x5F; if 0x3F is reserved, the first is 0x5F. The
  // search needs the reserved NIDs sorted.
  std::uint32_t index = image.subnodes.empty() ? 1 : (image.subnodes.back().nid >> 5) + 1;
  while (std::binary_search(image.reserved.begin(), image.reserved.end(), (index << 5) | kNidTypeLtp)) ++index;
  const auto nid = static_cast<std::uint32_t>((index << 5) | kNidTypeLtp);
  image.subnodes.push_back({nid, bid, 0});
  return nid;
}

// Where a node's referenced values go: nowhere when empty (HNID 0), the heap
// when they fit an allocation, else a subnode of their own.
tl::expected<std::uint32_t, WriterError> put_value(std::span<const std::uint8_t> value, HeapBuilder& heap,
                                                   BlockWriter& blocks, NodeImage& image) {
  if (value.empty()) return 0;
  if (value.size() <= kMaxAllocation) return heap.allocate(value);
  auto bid = blocks.stream(value);
  if (!bid) return tl::unexpected(bid.error());
  return value_subnode(image, *bid);
}

std::string hex(std::uint32_t v) {
  std::string out = "0x";
  bool started = false;
  for (int shift = 28; shift >= 0; shift -= 4) {
    const unsigned d = (v >> shift) & 0xF;
    // Leading zeros are dropped, but the last digit is kept, so 0 gives "0x0".
    if (d != 0 || started || shift == 0) {
      out.push_back(support::hex_digit(d, support::HexCase::Upper));
      started = true;
    }
  }
  return out;
}

}  // namespace

tl::expected<NodeImage, WriterError> build_property_context(const logical::Properties& properties, BlockWriter& blocks,
                                                            std::vector<std::uint32_t> reserved) {
  NodeImage image;
  image.reserved = std::move(reserved);
  HeapBuilder heap(kPropertyContextSignature, blocks);
  // The header takes its place in the heap before any value does; it is filled by build_bth once
  // the records are known.
  auto header = reserve_bth_header(heap);
  if (!header) return tl::unexpected(header.error());
  Bytes records;
  records.reserve(8 * properties.properties.size());
  std::optional<std::uint16_t> previous;
  for (const LogicalProperty& p : properties.properties) {
    // The records go to the B-tree in the order given, with the property ID as key, so the IDs
    // must rise strictly.
    if (previous && *previous >= p.prop_id) return invalid("property " + hex(p.prop_id) + " out of order or repeated");
    previous = p.prop_id;
    std::uint32_t value = 0;
    if (const std::size_t width = inline_value_width(p.prop_type); width != 0) {
      if (p.value.size() != width) {
        return invalid("property " + hex(p.prop_id) + " of type " + hex(p.prop_type) + " holds " +
                       std::to_string(p.value.size()) + " bytes");
      }
      // The value sits in the record itself, low byte first: the bytes 34 12 give 0x1234, and the
      // unused high bytes stay zero.
      for (std::size_t i = 0; i < width; ++i) value |= std::uint32_t{p.value[i]} << (8 * i);
    } else {
      auto hnid = put_value(p.value, heap, blocks, image);
      if (!hnid) return tl::unexpected(hnid.error());
      value = *hnid;
    }
    // Each record is 8 bytes: the 2-byte key, then 6 bytes of data made of the type and the value
    // or its HNID. The widths passed to build_bth must agree with this.
    append_le(records, p.prop_id, 2);
    append_le(records, p.prop_type, 2);
    append_le(records, value, 4);
  }
  if (auto built = build_bth(heap, *header, 2, 6, records); !built) return tl::unexpected(built.error());
  heap.set_root(*header);
  auto written = heap.finish();
  if (!written) return tl::unexpected(written.error());
  image.blocks = std::move(*written);
  return image;
}

tl::expected<std::unique_ptr<TableWriter>, WriterError> TableWriter::create(std::vector<std::uint32_t> tags,
                                                                            BlockWriter& blocks) {
  const std::size_t n = tags.size();
  // The description written by finish holds the column count in one byte.
  if (n > 0xFF) return invalid(std::to_string(n) + " columns in one table");
  for (std::size_t i = 1; i < n; ++i) {
    if (tags[i - 1] >= tags[i]) return invalid("table columns not ascending");
  }

  // The row: dwRowID, the row version when listed, then cells by width
  // (8 and 4 bytes, 2, 1) in column order, then the existence bitmap.
  std::vector<ColumnDesc> columns(n);
  const bool has_version = std::find(tags.begin(), tags.end(), kTagLtpRowVer) != tags.end();
  // The row ID takes the first 4 bytes even when it is not a listed column; a listed row version
  // takes the next 4.
  std::uint16_t at = has_version ? 8 : 4;
  std::vector<bool> bit_used(8 * ((n + 7) / 8), false);
  for (std::size_t i = 0; i < n; ++i) {
    columns[i].tag = tags[i];
    columns[i].width = static_cast<std::uint8_t>(required_cell_width(static_cast<std::uint16_t>(tags[i])));
    // Bits 0 and 1 belong to the row ID and the row version when these are listed, and are set
    // aside before the other columns take the lowest free bits.
    if (tags[i] == kTagLtpRowId) bit_used[0] = true;
    if (tags[i] == kTagLtpRowVer) bit_used[1] = true;
  }
  std::array<std::uint16_t, 4> ends{};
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
    // The 8- and 4-byte cells share one end, so the first pass records none. With row ID, row
    // version and one cell each of 8, 2 and 1 bytes, the ends are 16, 18 and 19, and a one-byte
    // bitmap brings the last to 20.
    if (pass >= 1) ends[pass - 1] = at;
  }
  ends[3] = static_cast<std::uint16_t>(ends[2] + (n + 7) / 8);
  std::unique_ptr<TableWriter> writer(new TableWriter(std::move(columns), ends, blocks));
  auto header = reserve_bth_header(writer->heap_);
  if (!header) return tl::unexpected(header.error());
  writer->row_index_ = *header;
  return writer;
}

TableWriter::TableWriter(std::vector<ColumnDesc> columns, std::array<std::uint16_t, 4> ends, BlockWriter& blocks)
    : columns_(std::move(columns)), ends_(ends), blocks_(blocks), heap_(kTableContextSignature, blocks) {}

tl::expected<std::uint32_t, WriterError> TableWriter::put(std::span<const std::uint8_t> value) {
  return put_value(value, heap_, blocks_, image_);
}

// Every Row Matrix block but the last is full: whole rows from its start,
// then zeros up to the largest block.
tl::expected<void, WriterError> TableWriter::flush_rows(bool last) {
  // The padding lets a row be found by division: at 81 rows a block, row 200 is at place 38 of
  // block 2, both counted from 0.
  if (!last) rows_.resize(kMaxBlockData, 0);
  auto bid = blocks_.block(rows_, false);
  if (!bid) return tl::unexpected(bid.error());
  matrix_.push_back({*bid, rows_.size()});
  rows_.clear();
  return {};
}

tl::expected<void, WriterError> TableWriter::add_row(const LogicalRow& row) {
  const std::size_t n = columns_.size();
  const std::size_t row_size = ends_[3];
  if (row.cells.size() != n) return invalid("row " + hex(row.row_id) + " has a cell count unlike its columns");
  if (row_count_ == 0xFFFFFFFFu) return invalid("too many rows in one table");
  // A row is not split between blocks; when the next one does not fit whole, the block is closed
  // first.
  if (rows_.size() + row_size > kMaxBlockData) {
    if (auto f = flush_rows(false); !f) return f;
  }
  const std::size_t base = rows_.size();
  // The row starts as zeros, so a cell that is absent stays zero with its existence bit clear.
  rows_.resize(base + row_size, 0);
  put_u32(std::span(rows_).subspan(base, row_size), 0, row.row_id);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& cell = row.cells[i];
    if (!cell) continue;
    const ColumnDesc& c = columns_[i];
    const auto type = static_cast<std::uint16_t>(c.tag);
    if (is_fixed_width_type(type)) {
      if (cell->size() != c.width) {
        return invalid("cell " + hex(c.tag) + " of row " + hex(row.row_id) + " holds " + std::to_string(cell->size()) +
                       " bytes");
      }
      // This cell shares offset 0 with the row ID written above, so another value would overwrite
      // it.
      if (c.tag == kTagLtpRowId && read_u32_le(*cell, 0) != row.row_id) {
        return invalid("row " + hex(row.row_id) + " lists another row ID in its cell");
      }
      std::copy(cell->begin(), cell->end(), rows_.begin() + static_cast<std::ptrdiff_t>(base + c.offset));
    } else {
      // The cell holds the HNID of the value. An empty value gives 0 but still sets its bit below,
      // which tells it from an absent one.
      auto hnid = put(*cell);
      if (!hnid) return tl::unexpected(hnid.error());
      put_u32(std::span(rows_).subspan(base, row_size), c.offset, *hnid);
    }
    // Bits count from the top of each byte: bit 10 is 0x20 in the second byte.
    rows_[base + ends_[2] + c.ceb_bit / 8] |= static_cast<std::uint8_t>(0x80 >> (c.ceb_bit % 8));
  }
  // A repeated row ID also clears the flag, so finish sorts and finds the duplicate.
  in_order_ = in_order_ && (row_count_ == 0 || row.row_id > last_row_id_);
  last_row_id_ = row.row_id;
  append_le(index_, row.row_id, 4);
  append_le(index_, row_count_++, 4);
  return {};
}

tl::expected<NodeImage, WriterError> TableWriter::finish() {
  // Just the index is sorted, while the rows stay where they were written: IDs 9 and 4 added in
  // that order give (9, 0), (4, 1) and become (4, 1), (9, 0).
  if (!in_order_) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sorted(row_count_);
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      sorted[i] = {read_u32_le(index_, kIndexRecord * i), read_u32_le(index_, kIndexRecord * i + 4)};
    }
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (i > 0 && sorted[i - 1].first == sorted[i].first)
        return invalid("row " + hex(sorted[i].first) + " listed twice");
      put_u32(index_, kIndexRecord * i, sorted[i].first);
      put_u32(index_, kIndexRecord * i + 4, sorted[i].second);
    }
  }
  if (auto built = build_bth(heap_, row_index_, 4, 4, index_); !built) return tl::unexpected(built.error());
  // Swapping with an empty buffer gives the memory back, which clear would not do.
  Bytes().swap(index_);

  std::uint32_t hnid_rows = 0;
  // The rows stay in the heap only if no block has been written and they fit one allocation.
  // Otherwise the remainder becomes the last, unpadded block and a subnode holds them all. A table
  // without rows keeps HNID 0.
  if (!matrix_.empty() || rows_.size() > kMaxAllocation) {
    if (!rows_.empty()) {
      if (auto f = flush_rows(true); !f) return tl::unexpected(f.error());
    }
    auto bid = blocks_.tree(matrix_);
    if (!bid) return tl::unexpected(bid.error());
    auto nid = value_subnode(image_, *bid);
    if (!nid) return tl::unexpected(nid.error());
    hnid_rows = *nid;
  } else if (!rows_.empty()) {
    auto hid = heap_.allocate(rows_);
    if (!hid) return tl::unexpected(hid.error());
    hnid_rows = *hid;
  }

  const std::size_t n = columns_.size();
  // There are 22 fixed bytes, of which 18 to 21 stay zero, then 8 for each column: column 2 has
  // its tag at 38, offset at 42, width at 44 and bit at 45.
  Bytes info(22 + 8 * n, 0);
  info[0] = kTableContextSignature;
  info[1] = static_cast<std::uint8_t>(n);
  for (int i = 0; i < 4; ++i) put_u16(info, 2 + 2 * i, ends_[i]);
  put_u32(info, 10, row_index_);
  put_u32(info, 14, hnid_rows);
  for (std::size_t i = 0; i < n; ++i) {
    put_u32(info, 22 + 8 * i, columns_[i].tag);
    put_u16(info, 26 + 8 * i, columns_[i].offset);
    info[28 + 8 * i] = columns_[i].width;
    info[29 + 8 * i] = columns_[i].ceb_bit;
  }
  // This allocation comes after the rows are placed, because it records where they went; it must
  // be the heap's root before the heap is finished.
  auto tcinfo = heap_.allocate(info);
  if (!tcinfo) return tl::unexpected(tcinfo.error());
  heap_.set_root(*tcinfo);
  auto written = heap_.finish();
  if (!written) return tl::unexpected(written.error());
  image_.blocks = std::move(*written);
  // The image is moved out, so the writer is spent after this call.
  return std::move(image_);
}

tl::expected<NodeImage, WriterError> build_table_context(const logical::Table& table, BlockWriter& blocks,
                                                         std::vector<std::uint32_t> reserved) {
  auto writer = TableWriter::create(table.columns, blocks);
  if (!writer) return tl::unexpected(writer.error());
  (*writer)->reserve_nids(std::move(reserved));
  // The reserved NIDs are handed over before the first row, since adding a row can already create
  // a value subnode.
  for (const LogicalRow& row : table.rows) {
    if (auto added = (*writer)->add_row(row); !added) return tl::unexpected(added.error());
  }
  return (*writer)->finish();
}

}  // namespace pst::writer
