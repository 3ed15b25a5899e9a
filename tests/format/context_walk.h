// Reads every property context and table context of a file through the node
// layer, the way the layers above reach them: each node of the node index
// whose heap is a property context opens and every property reads with its
// stored type; each table context opens, every row reads and every
// referenced cell resolves. Failures are test failures naming the node.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <ios>

#include "pst/format/messaging/node.h"
#include "pst/format/messaging/properties.h"
#include "pst/format/ndb/data_tree.h"
#include "pst/format/ndb/subnode.h"

namespace pst::fixtures {

struct ContextCounts {
  std::size_t property_contexts = 0, properties = 0;
  std::size_t tables = 0, rows = 0, referenced_cells = 0;
  std::size_t most_heap_blocks = 0, most_index_levels = 0;  // of the property contexts
};

// The client signature of a node's heap, or none when its data is no heap.
inline std::optional<std::uint8_t> heap_client(const PstFile& file, const NodeEntry& node) {
  if (node.bid_data == 0) return std::nullopt;
  auto blocks = read_node_blocks(file, node.bid_data);
  EXPECT_TRUE(blocks) << blocks.error();
  if (!blocks || blocks->front().size() < 4 || (*blocks)[0][2] != kHeapSignature) return std::nullopt;
  return (*blocks)[0][3];
}

inline void read_properties(const PstFile& file, std::uint32_t nid, ContextCounts& counts) {
  auto ctx = open_node_context(file, nid, "node");
  ASSERT_TRUE(ctx) << ctx.error();
  ++counts.property_contexts;
  const HeapOnNode& heap = ctx->node.heap;
  counts.most_heap_blocks = std::max(counts.most_heap_blocks, heap.blocks().size());
  if (auto bth = resolve_hid(heap, heap.user_root()); bth && bth->size() == 8) {
    counts.most_index_levels = std::max<std::size_t>(counts.most_index_levels, (*bth)[3]);
  }
  for (const PcEntry& entry : ctx->properties.entries()) {
    auto value = pc_find_property(*ctx, entry.prop_id, entry.prop_type);
    ASSERT_TRUE(value) << value.error();
    ASSERT_TRUE(value->has_value()) << "property 0x" << std::hex << entry.prop_id;
    ++counts.properties;
  }
}

inline void read_table(const PstFile& file, std::uint32_t nid, ContextCounts& counts) {
  auto table = open_table(file, nid, file.options().max_table_rows);
  ASSERT_TRUE(table) << table.error();
  ASSERT_TRUE(table->has_value());
  ++counts.tables;
  counts.rows += (*table)->rows.size();
  // The table keeps no heap: values behind reference cells come from the node.
  auto node = read_node(file, nid, "table");
  ASSERT_TRUE(node) << node.error();
  const SubnodeValueReader reader = [&](std::uint32_t sub) { return read_subnode_value(node->subnodes, file, sub); };
  for (const TableRow& row : (*table)->rows) {
    for (const ColumnDesc& column : (*table)->columns) {
      const CellValue cell = read_row_cell((*table)->ceb_offset, row.bytes, column);
      const auto* ref = std::get_if<cell::Reference>(&cell);
      if (!ref) continue;
      auto value = read_value_reference(node->heap, ref->hnid, reader);
      ASSERT_TRUE(value) << "row 0x" << std::hex << row.row_id << " column 0x" << column.tag << ": " << value.error();
      ++counts.referenced_cells;
    }
  }
}

inline ContextCounts read_every_context(const PstFile& file) {
  ContextCounts counts;
  for (const NodeEntry& node : file.nodes()) {
    SCOPED_TRACE(::testing::Message() << "node 0x" << std::hex << node.nid);
    const auto client = heap_client(file, node);
    if (client == kPropertyContextSignature) read_properties(file, node.nid, counts);
    if (client == kTableContextSignature) read_table(file, node.nid, counts);
  }
  return counts;
}

}  // namespace pst::fixtures
