// Our own reader over builder files: every variant opens, and every node's
// data, subnode tree, heap, property context and table context reads.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "pst/le.h"
#include "pst/ltp/heap.h"
#include "pst/ltp/property_context.h"
#include "pst/ltp/table_context.h"
#include "pst/ndb/data_tree.h"
#include "pst/ndb/open_options.h"
#include "pst/ndb/pst_file.h"
#include "pst/ndb/subnode.h"
#include "sample.h"

namespace pstb {
namespace {

using testing::Variant;

class OurReader : public ::testing::TestWithParam<Variant> {};
INSTANTIATE_TEST_SUITE_P(Builder, OurReader, ::testing::ValuesIn(testing::variants()), testing::variant_name);

TEST_P(OurReader, ReadsEveryNodeHeapPropertyAndTable) {
  const Variant& v = GetParam();
  const BuiltStore built = build(testing::variant_store(v), v.layout);
  auto opened = pst::PstFile::open(std::make_unique<pst::MemorySource>(built.bytes), pst::make_open_options());
  ASSERT_TRUE(opened) << opened.error();
  const pst::PstFile& file = *opened;
  EXPECT_EQ(file.nodes().size(), built.map.nodes.size());
  EXPECT_EQ(file.blocks().size(), built.map.blocks.size());
  EXPECT_EQ(file.header().version, layout_info(v.layout).version);

  const auto& layout = file.layout();
  int properties = 0, values = 0, tables = 0, rows = 0;
  std::function<void(std::uint32_t, std::uint64_t, std::uint64_t)> visit = [&](std::uint32_t nid, std::uint64_t data,
                                                                               std::uint64_t sub) {
    SCOPED_TRACE(::testing::Message() << "node 0x" << std::hex << nid);
    auto blocks = pst::read_node_blocks(file, data);
    ASSERT_TRUE(blocks) << blocks.error();
    pst::SubnodeMap subnodes;
    if (sub) {
      auto map = pst::read_subnode_tree(file, sub);
      ASSERT_TRUE(map) << map.error();
      subnodes = *map;
      for (const auto& e : subnodes) visit(e.nid, e.bid_data, e.bid_sub);
    }
    // Values and Row Matrices (NID type 0x1F) are plain data, not heaps.
    if ((nid & 0x1F) == 0x1F || blocks->front().size() < 12 || blocks->front()[2] != 0xEC) return;
    const std::uint8_t client = blocks->front()[3];
    auto heap = pst::open_heap_on_node(std::move(*blocks), layout.max_block_data, layout.wide_hids);
    ASSERT_TRUE(heap) << heap.error();
    if (client == 0xBC) {
      auto pc = pst::open_property_context(*heap);
      ASSERT_TRUE(pc) << pc.error();
      ++properties;
      for (const auto& e : pc->entries()) {
        if (pst::inline_value_width(e.prop_type)) continue;
        auto value = pst::read_value_reference(*heap, e.value, [&](std::uint32_t n) {
          return pst::read_subnode_value(subnodes, file, n);
        });
        ASSERT_TRUE(value) << "property 0x" << std::hex << e.prop_id << ": " << value.error();
        ++values;
      }
    } else if (client == 0x7C) {
      auto table = pst::open_table_context(*heap, file.options().max_table_rows, [&](std::uint32_t n) {
        return pst::read_subnode_blocks(subnodes, file, n);
      });
      ASSERT_TRUE(table) << table.error();
      ++tables;
      rows += static_cast<int>(table->rows.size());
    }
  };
  for (const auto& n : built.map.nodes) visit(n.nid, n.bid_data, n.bid_sub);
  EXPECT_GE(properties, 15);   // store, map, folders, messages, attachments, the embedded message
  EXPECT_GE(tables, 20);
  EXPECT_GE(values, 100);
  EXPECT_GE(rows, 20);
}

}  // namespace
}  // namespace pstb
