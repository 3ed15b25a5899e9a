// Our own reader over builder files: every variant opens, and every node's
// data, subnode tree, heap, property context and table context reads.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "pst/format/byte_source.h"
#include "pst/format/ltp/heap.h"
#include "pst/format/ltp/property_context.h"
#include "pst/format/ltp/table_context.h"
#include "pst/format/ndb/block.h"
#include "pst/format/ndb/data_tree.h"
#include "pst/format/ndb/open_options.h"
#include "pst/format/ndb/pst_file.h"
#include "pst/format/ndb/subnode.h"
#include "pst/format/page/amap.h"
#include "sample.h"

namespace pstb {
namespace {

using testing::Variant;

class OurReader : public ::testing::TestWithParam<Variant> {};
INSTANTIATE_TEST_SUITE_P(Builder, OurReader, ::testing::ValuesIn(testing::variants()), testing::variant_name);

// The file is built and read in memory. Counts from the builder's map are compared first, then a
// recursive walk reads each node with the reader's functions.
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
  // Totals over the whole walk. Without the minimums at the end, a reader that yielded empty
  // tables or property contexts would still pass.
  int properties = 0, values = 0, tables = 0, rows = 0;
  // A std::function because the lambda calls itself for subnodes. An ASSERT inside returns from
  // this call only, so a bad node ends its own visit and the walk goes on with the next one.
  std::function<void(std::uint32_t, std::uint64_t, std::uint64_t)> visit = [&](std::uint32_t nid, std::uint64_t data,
                                                                               std::uint64_t sub) {
    SCOPED_TRACE(::testing::Message() << "node 0x" << std::hex << nid);
    auto blocks = pst::read_node_blocks(file, data);
    ASSERT_TRUE(blocks) << blocks.error();
    pst::SubnodeMap subnodes;
    // A zero BID means the node has no subnode tree. The map then stays empty, and the lookups
    // below run against that empty map.
    if (sub) {
      auto map = pst::read_subnode_tree(file, sub);
      ASSERT_TRUE(map) << map.error();
      subnodes = *map;
      for (const auto& e : subnodes) visit(e.nid, e.bid_data, e.bid_sub);
    }
    // Values and Row Matrices (NID type 0x1F) are plain data, not heaps.
    if ((nid & 0x1F) == 0x1F || blocks->front().size() < 12 || blocks->front()[2] != 0xEC) return;
    // The test above ensured at least 12 bytes and the heap signature 0xEC at byte 2, so byte 3 is
    // in range. It must be read before the blocks are moved into the heap.
    const std::uint8_t client = blocks->front()[3];
    auto heap = pst::open_heap_on_node(std::move(*blocks), layout.max_block_data, layout.wide_hids);
    ASSERT_TRUE(heap) << heap.error();
    if (client == 0xBC) {
      auto pc = pst::open_property_context(*heap);
      ASSERT_TRUE(pc) << pc.error();
      ++properties;
      for (const auto& e : pc->entries()) {
        // Types with an inline width keep their value in the entry itself. The others hold a
        // reference, which may lead into the heap or to a subnode.
        if (pst::inline_value_width(e.prop_type)) continue;
        // The callback resolves a subnode reference against this node's own subnodes, since such a
        // NID has meaning only within its owner.
        auto value = pst::read_value_reference(
            *heap, e.value, [&](std::uint32_t n) { return pst::read_subnode_value(subnodes, file, n); });
        ASSERT_TRUE(value) << "property 0x" << std::hex << e.prop_id << ": " << value.error();
        ++values;
      }
    } else if (client == 0x7C) {
      // Row data may lie in a subnode. This callback hands over separate blocks instead of one
      // joined value, because rows do not run across block ends.
      auto table = pst::open_table_context(*heap, file.options().max_table_rows, [&](std::uint32_t n) {
        return pst::read_subnode_blocks(subnodes, file, n);
      });
      ASSERT_TRUE(table) << table.error();
      ++tables;
      rows += static_cast<int>(table->rows.size());
    }
  };
  // The BIDs come from the builder's map, so the walk does not depend on the reader's own list of
  // nodes.
  for (const auto& n : built.map.nodes) visit(n.nid, n.bid_data, n.bid_sub);
  // Lower bounds and not exact counts, because the small and deep tree variants add an attachment
  // to the sample.
  EXPECT_GE(properties, 15);  // store, map, folders, messages, attachments, the embedded message
  EXPECT_GE(tables, 20);
  EXPECT_GE(values, 100);
  EXPECT_GE(rows, 20);
}

// Faults made the way tests make them: a sound file plus one named mutation,
// or blocks laid out by hand. Each must reach our reader as the fault meant.
struct Fault {
  // Also becomes the suffix of the test's name, so it must be unique and keep to letters, digits
  // and underscores.
  const char* name;
  Layout layout;
  std::function<BuiltFile()> make;
  std::function<pst::Result<void>(const pst::PstFile&, const BuiltFile&)> read;  // none: the open fails
  const char* code;
  const char* text;  // part of the error's text
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

// The node is added to whatever the given spec holds, so a case can lay out its raw blocks first
// and let the node refer to them by BID.
BuiltFile one_node(Node node, Layout layout = Layout::Unicode512, FileSpec spec = {}) {
  spec.nodes.push_back(std::move(node));
  return build(spec, layout);
}

// Needs a file with a node 0x24, as one_node's callers make. The data is dropped and only success
// or the error is passed on.
pst::Result<void> read_data(const pst::PstFile& file, const BuiltFile& built) {
  auto r = pst::read_node_blocks(file, built.map.node(0x24).bid_data);
  if (!r) return tl::unexpected(r.error());
  return {};
}

pst::Result<void> read_subnodes(const pst::PstFile& file, const BuiltFile& built) {
  auto r = pst::read_subnode_tree(file, built.map.node(0x24).bid_sub);
  if (!r) return tl::unexpected(r.error());
  return {};
}

// Built once, on first use. The entries hold functions, so each faulty file is made only when its
// own test runs.
const std::vector<Fault>& faults() {
  static const std::vector<Fault> all = {
      {"root_of_level_17", Layout::Unicode4K,
       [] { return build(FileSpec{.nodes = {Node{.nid = 0x21}}, .nbt = {.root_level = 17}}, Layout::Unicode4K); },
       nullptr, "PST-N010", "17"},
      {"page_referenced_twice", Layout::Unicode512,
       [] {
         FileSpec spec;
         // Steps of 32 leave the low five type bits alone: 0x24, 0x44, 0x64 and so on. A 512-byte
         // page holds at most 15 node entries, so 40 nodes need several leaves under a root.
         for (std::uint32_t i = 0; i < 40; ++i) spec.nodes.push_back(Node{.nid = 0x24 + (i << 5)});
         BuiltFile f = build(spec, Layout::Unicode512);
         const PageRef leaf = f.map.nbt[0][0];
         // Entry 1 of the root now names the first leaf, which entry 0 names already.
         return std::move(f.set_btree_child(f.map.nbt_root().offset, 1, leaf.bid, leaf.offset));
       },
       nullptr, "PST-N009", ""},
      {"page_crc_left_wrong", Layout::Unicode512,
       [] {
         BuiltFile f = one_node(Node{.nid = 0x24});
         // The changed byte lies in the page's entries and the CRC is not recomputed, unlike in
         // the AMap case below.
         return std::move(f.flip(f.map.bbt_root().offset + 3));
       },
       nullptr, "PST-N002", ""},
      {"subnode_tree_names_itself", Layout::Unicode512,
       [] {
         FileSpec spec;
         // The single entry has NID 0x3F, data block 0x1008 and subnode block 0x1006, which is the
         // very block that holds the entry.
         spec.blocks.push_back(
             RawBlock{.bid = 0x1006, .data = slblock_bytes(std::vector<SubnodeRef>{{0x3F, 0x1008, 0x1006}})});
         spec.blocks.push_back(RawBlock{.bid = 0x1008, .data = bytes_of("value")});
         return one_node(Node{.nid = 0x24, .bid_sub = 0x1006}, Layout::Unicode512, spec);
       },
       read_subnodes, "PST-N017", "(a cycle?)"},
      {"xblock_listed_twice", Layout::Unicode512,
       [] {
         FileSpec spec;
         spec.blocks.push_back(RawBlock{.bid = 0x1008, .data = Bytes(10, 1)});
         const std::uint64_t twice[] = {0x1008, 0x1008};
         // The total of 20 is twice the 10-byte block, so the lengths agree and only the repeated
         // BID is wrong.
         spec.blocks.push_back(RawBlock{.bid = 0x100A, .data = xblock_bytes(1, 20, twice)});
         return one_node(Node{.nid = 0x24, .bid_data = 0x100A}, Layout::Unicode512, spec);
       },
       read_data, "PST-N016", "listed twice"},
      {"inflated_size_too_large", Layout::Unicode4K,
       [] {
         FileSpec spec;
         // The block really inflates to 3000 bytes, one fewer than its trailer is made to claim.
         spec.blocks.push_back(RawBlock{
             .bid = 0x1008, .data = Bytes(3000, 'a'), .compression = Compression::Always, .inflated_size = 3001});
         return one_node(Node{.nid = 0x24, .bid_data = 0x1008}, Layout::Unicode4K, spec);
       },
       read_data, "PST-N020", "3000 bytes, trailer says 3001"},
      {"compressed_in_an_encoded_file", Layout::Unicode4K,
       [] {
         FileSpec spec{.crypt = Crypt::Permute};
         spec.blocks.push_back(RawBlock{.bid = 0x1008, .data = Bytes(3000, 'a'), .compression = Compression::Always});
         return one_node(Node{.nid = 0x24, .bid_data = 0x1008}, Layout::Unicode4K, spec);
       },
       read_data, "PST-N020", "encrypted"},
      {"block_trailer_bid_changed", Layout::Unicode512,
       [] {
         BuiltFile f = one_node(Node{.nid = 0x24, .data = NodeData::of(Bytes(100, 7))});
         const BlockRef& b = f.map.block(f.map.node(0x24).bid_data);
         // The BID sits 8 bytes into the trailer, after size, signature and CRC. The CRC covers
         // the data alone, so it still matches, and adding 4 leaves the two low flag bits of the
         // BID unchanged.
         return std::move(f.set_u64(b.trailer + 8, b.bid + 4));
       },
       read_data, "PST-N014", "BID 0x"},
      {"amap_first_byte", Layout::Unicode512,
       [] {
         BuiltFile f = one_node(Node{.nid = 0x24});
         const std::uint64_t amap = f.map.amaps().front();
         // The first byte maps the page's own 512 bytes as eight slots of 64, so it should be
         // 0xFF. 0x7F clears the first slot's bit. The CRC is recomputed so that the bitmap is
         // what fails.
         return std::move(f.set_u8(amap, 0x7F).fix_page_crc(amap));
       },
       [](const pst::PstFile& file, const BuiltFile& built) {
         const std::uint64_t at = built.map.amaps().front();
         // The page check is called directly on the file's bytes, because this file is expected to
         // open. The 512 is the page size of this case's layout.
         return pst::check_amap_page(ByteView(built.bytes).subspan(at, 512), at, file.layout());
       },
       "PST-N019", "first byte 0x7F"},
  };
  return all;
}

class Faults : public ::testing::TestWithParam<Fault> {};
INSTANTIATE_TEST_SUITE_P(Builder, Faults, ::testing::ValuesIn(faults()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Faults, ReachOurReaderAsMeant) {
  const BuiltFile built = GetParam().make();
  auto file = pst::PstFile::open(std::make_unique<pst::MemorySource>(built.bytes), pst::make_open_options());
  pst::Result<void> outcome;
  // With no read function the open itself must fail, and its error is the outcome. Otherwise the
  // open must succeed, so that the fault is met only by the later read.
  if (!GetParam().read) {
    ASSERT_FALSE(file) << "the open should fail";
    outcome = tl::unexpected(file.error());
  } else {
    ASSERT_TRUE(file) << file.error();
    outcome = GetParam().read(*file, built);
  }
  ASSERT_FALSE(outcome);
  EXPECT_EQ(pst::diagnostic_code(outcome.error()), GetParam().code) << outcome.error();
  // An empty text is found in every string, so those cases are decided by the code alone.
  EXPECT_NE(outcome.error().to_string().find(GetParam().text), std::string::npos) << outcome.error();
}

}  // namespace
}  // namespace pstb
