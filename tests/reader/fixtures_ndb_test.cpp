// The real files of ../shared/fixtures read down to their blocks: every block
// of the block index, every node's data and subnode tree, and the allocation
// maps. They are all permute-encoded, so they also hold the decoding tables.
#include <gtest/gtest.h>

#include "fixture_files.h"
#include "pst/format/ndb/block.h"
#include "pst/format/ndb/data_tree.h"
#include "pst/format/ndb/subnode.h"
#include "pst/format/page/amap.h"

namespace pst {
namespace {

TEST(FixturesNdb, EveryBlockReads) {
  for_each_fixture([](const PstFile& file) {
    for (const BlockEntry& entry : file.blocks()) {
      auto block = read_block(file, entry.bid);
      ASSERT_TRUE(block) << block.error();
      EXPECT_EQ(block->size(), entry.cb);
    }
  });
}

// A subnode's own tree and every subnode below it; returns the subnodes seen.
std::size_t read_subnodes(const PstFile& file, std::uint64_t bid_sub) {
  auto map = read_subnode_tree(file, bid_sub);
  EXPECT_TRUE(map) << map.error();
  if (!map) return 0;
  std::size_t seen = map->size();
  for (const SubnodeEntry& entry : *map) {
    auto data = read_node_data(file, entry.bid_data);
    EXPECT_TRUE(data) << "subnode 0x" << std::hex << entry.nid << ": " << data.error();
    if (entry.bid_sub != 0) seen += read_subnodes(file, entry.bid_sub);
  }
  return seen;
}

TEST(FixturesNdb, EveryNodesDataAndSubnodesRead) {
  for_each_fixture([](const PstFile& file) {
    std::size_t subnodes = 0;
    for (const NodeEntry& node : file.nodes()) {
      SCOPED_TRACE(::testing::Message() << "node 0x" << std::hex << node.nid);
      // A few internal nodes (search queues and the like) hold no data at all.
      if (node.bid_data == 0) continue;
      auto data = read_node_blocks(file, node.bid_data);
      ASSERT_TRUE(data) << data.error();
      if (node.bid_sub != 0) subnodes += read_subnodes(file, node.bid_sub);
    }
    EXPECT_GT(subnodes, 0u);

    // The message store is a property context on a heap: HNHDR bSig 0xEC,
    // bClientSig 0xBC, which only a right decoding table gives.
    auto store = read_node_data(file, file.nodes().find(0x21)->bid_data);
    ASSERT_TRUE(store);
    ASSERT_GE(store->size(), 4u);
    EXPECT_EQ((*store)[2], 0xEC);
    EXPECT_EQ((*store)[3], 0xBC);
  });
}

TEST(FixturesNdb, AllocationMapsAreSound) {
  for_each_fixture([](const PstFile& file) {
    const PageLayout& layout = file.layout();
    std::size_t maps = 0;
    for (std::uint64_t k = 0;; ++k) {
      const std::uint64_t at = amap_page_offset(layout, k);
      if (at + layout.page_size > file.header().file_eof) break;
      std::vector<std::uint8_t> page(layout.page_size);
      ASSERT_TRUE(file.source().read_at(at, page));
      EXPECT_TRUE(check_amap_page(page, at, layout)) << check_amap_page(page, at, layout).error();
      ++maps;
      if (!layout.has_legacy_maps) continue;
      for (const LegacyMapPage& legacy : legacy_map_pages(k)) {
        std::vector<std::uint8_t> bytes(512);
        ASSERT_TRUE(file.source().read_at(legacy.offset, bytes));
        auto checked = check_legacy_map_page(bytes, legacy.offset, legacy.page_type);
        EXPECT_TRUE(checked) << checked.error();
      }
    }
    EXPECT_GT(maps, 0u);
  });
}

}  // namespace
}  // namespace pst
