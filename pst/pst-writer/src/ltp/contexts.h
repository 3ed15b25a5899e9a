// Property and table contexts built from logical nodes: the node's heap
// blocks, written as they fill, with the values too large for the heap
// written at once as value subnodes of the node.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ltp/heap.h"
#include "ndb/blocks.h"
#include "pst/format/ltp/table_context.h"
#include "pst/reader/logical.h"

namespace pst::writer {

struct NodeImage {
  std::vector<WrittenBlock> blocks;     // the heap, in order
  std::vector<SubnodeRecord> subnodes;  // its value subnodes, ascending NIDs of type 0x1F
  std::vector<std::uint32_t> reserved;  // ascending: the node's other subnodes, whose NIDs values do not take
};

// `reserved`, ascending: the NIDs of the node's own subnodes besides its
// values, which value subnodes skip.
[[nodiscard]] tl::expected<NodeImage, WriterError> build_property_context(const logical::Properties& properties,
                                                                          BlockWriter& blocks,
                                                                          std::vector<std::uint32_t> reserved = {});

// A table context fed one row at a time: the Row Matrix goes out block by
// block and the heap as it fills, so a table of any length costs its row
// index (8 bytes a row) and a few blocks of memory.
class TableWriter {
 public:
  // Columns in ascending tag order, at most 255 of them.
  [[nodiscard]] static tl::expected<std::unique_ptr<TableWriter>, WriterError> create(
      std::vector<std::uint32_t> columns, BlockWriter& blocks);

  TableWriter(const TableWriter&) = delete;
  TableWriter& operator=(const TableWriter&) = delete;

  // Room for the row index of `rows` rows, when the caller knows how many
  // will come.
  void reserve_rows(std::size_t rows) { index_.reserve(kIndexRecord * rows); }
  // NIDs, ascending, that the table's value subnodes are not to take.
  void reserve_nids(std::vector<std::uint32_t> nids) { image_.reserved = std::move(nids); }
  [[nodiscard]] tl::expected<void, WriterError> add_row(const LogicalRow& row);
  [[nodiscard]] tl::expected<NodeImage, WriterError> finish();

 private:
  TableWriter(std::vector<ColumnDesc> columns, std::array<std::uint16_t, 4> ends, BlockWriter& blocks);
  [[nodiscard]] tl::expected<std::uint32_t, WriterError> put(std::span<const std::uint8_t> value);
  [[nodiscard]] tl::expected<void, WriterError> flush_rows(bool last);

  std::vector<ColumnDesc> columns_;
  std::array<std::uint16_t, 4> ends_;  // TCI_4b, TCI_2b, TCI_1b, TCI_bm
  BlockWriter& blocks_;
  HeapBuilder heap_;
  std::uint32_t row_index_ = 0;  // the HID of the row index's header
  NodeImage image_;
  static constexpr std::size_t kIndexRecord = 8;
  // The row index's records, (row ID, row index) as the heap B-tree holds
  // them, in the order the rows came: in row ID order already, as a folder's
  // messages come, they are not sorted nor copied again.
  Bytes index_;
  std::uint32_t row_count_ = 0;
  std::uint32_t last_row_id_ = 0;
  bool in_order_ = true;
  Bytes rows_;                        // the Row Matrix block being filled
  std::vector<WrittenBlock> matrix_;  // its blocks written so far
};

[[nodiscard]] tl::expected<NodeImage, WriterError> build_table_context(const logical::Table& table, BlockWriter& blocks,
                                                                       std::vector<std::uint32_t> reserved = {});

}  // namespace pst::writer
