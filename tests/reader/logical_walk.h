// Copies every node of a file whole, the way the copying path does: each node
// of the node index whose heap is a property or table context, and below it
// every subnode that is one (attachments, recipient and attachment tables,
// embedded messages), however deep. Subnodes of type 0x1F (NID_TYPE_LTP) hold
// values, not contexts, and are read as part of the values that name them.
#pragma once

#include <gtest/gtest.h>

#include <ios>

#include "pst/format/ltp/heap.h"
#include "pst/format/ndb/data_tree.h"
#include "pst/format/ndb/subnode.h"
#include "pst/reader/logical.h"

namespace pst::fixtures {

struct CopyCounts {
  std::size_t nodes = 0, subnodes = 0, properties = 0, rows = 0;
};

inline bool is_context_heap(const PstFile& file, std::uint64_t bid_data) {
  if (bid_data == 0) return false;
  auto blocks = read_node_blocks(file, bid_data);
  EXPECT_TRUE(blocks) << blocks.error();
  if (!blocks || blocks->front().size() < 4 || (*blocks)[0][2] != kHeapSignature) return false;
  return (*blocks)[0][3] == 0xBC || (*blocks)[0][3] == 0x7C;
}

inline void copy_node(const PstFile& file, std::uint64_t bid_data, std::uint64_t bid_sub, CopyCounts& counts) {
  auto node = read_logical_node(file, bid_data, bid_sub, file.options());
  ASSERT_TRUE(node) << node.error();
  if (const auto* p = std::get_if<logical::Properties>(&*node)) counts.properties += p->properties.size();
  if (const auto* t = std::get_if<logical::Table>(&*node)) {
    counts.rows += t->rows.size();
    for (const LogicalRow& row : t->rows) EXPECT_EQ(row.cells.size(), t->columns.size());
  }
}

inline void copy_subnodes(const PstFile& file, std::uint64_t bid_sub, CopyCounts& counts) {
  if (bid_sub == 0) return;
  auto map = read_subnode_tree(file, bid_sub);
  ASSERT_TRUE(map) << map.error();
  for (const SubnodeEntry& entry : *map) {
    SCOPED_TRACE(::testing::Message() << "subnode 0x" << std::hex << entry.nid);
    if ((entry.nid & 0x1F) == 0x1F) continue;
    ASSERT_TRUE(is_context_heap(file, entry.bid_data)) << "a subnode that is no context";
    copy_node(file, entry.bid_data, entry.bid_sub, counts);
    ++counts.subnodes;
    copy_subnodes(file, entry.bid_sub, counts);
  }
}

inline CopyCounts copy_every_node(const PstFile& file) {
  CopyCounts counts;
  for (const NodeEntry& node : file.nodes()) {
    SCOPED_TRACE(::testing::Message() << "node 0x" << std::hex << node.nid);
    if (!is_context_heap(file, node.bid_data)) continue;
    copy_node(file, node.bid_data, node.bid_sub, counts);
    ++counts.nodes;
    copy_subnodes(file, node.bid_sub, counts);
  }
  return counts;
}

}  // namespace pst::fixtures
