// Heaps, heap B-trees, property contexts and table contexts as the builder
// writes them, read back through the test's own walk of the format.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "ltp_walk.h"
#include "pstb/ltp.h"

namespace pstb {
namespace {

using testing::bth_records;
using testing::HeapView;
using testing::open_ltp;
using testing::read_pc;
using testing::read_tc;

// Builds heaps, heap B-trees, property contexts and table contexts, then checks both the raw bytes
// and what a separate reading makes of them. The heap and B-tree tests hand a Heap's blocks
// straight to a HeapView. The property and table tests wrap the finished node in a whole file with
// build, reopen it by node ID through open_ltp and decode it with read_pc or read_tc. Tests on
// this fixture run once per layout, because the two layouts split a HID differently and allow
// different block sizes.
class BothLayouts : public ::testing::TestWithParam<Layout> {};
INSTANTIATE_TEST_SUITE_P(Builder, BothLayouts, ::testing::Values(Layout::Unicode512, Layout::Unicode4K),
                         [](const auto& info) { return info.param == Layout::Unicode4K ? "v36" : "v23"; });

TEST_P(BothLayouts, HeapAllocationsResolveThroughThePageMaps) {
  // The 100-byte limit spreads 60 small allocations over many blocks. Sizes run from 0 to 36 and
  // start again, so empty allocations occur too (i = 0 and 37), and the fill byte i tells
  // equal-sized ones apart.
  Heap heap(GetParam(), 0xBC, 100);
  std::vector<std::pair<std::uint32_t, Bytes>> allocated;
  for (std::uint8_t i = 0; i < 60; ++i) {
    Bytes b(i % 37, i);
    allocated.emplace_back(heap.allocate(b), b);
  }
  heap.set_root(allocated[3].first);
  const HeapView view{heap.blocks(), layout_info(GetParam()).wide_hids};
  ASSERT_GE(view.blocks.size(), 9u) << "enough blocks to need a bitmap header at block 8";

  EXPECT_EQ(allocated[0].first, 0x20u);
  for (const auto& [hid, bytes] : allocated) {
    // The low five bits of a HID are its type and must be zero; a reader uses them to tell a HID
    // from a subnode's NID.
    EXPECT_EQ(hid & 0x1F, 0u);
    const ByteView got = view.at(hid);
    EXPECT_EQ(Bytes(got.begin(), got.end()), bytes) << hid;
  }
  // Allocation index 1 sits at bit 5, giving 0x20. The block number starts at bit 16, or at bit 19
  // with wide HIDs, so block 1 adds 0x10000 or 0x80000.
  const std::uint32_t first_of_block1 = view.wide ? 0x80020 : 0x10020;
  EXPECT_TRUE(std::any_of(allocated.begin(), allocated.end(), [&](auto& a) { return a.first == first_of_block1; }));

  EXPECT_EQ(view.blocks[0][2], 0xEC);
  EXPECT_EQ(view.client(), 0xBC);
  EXPECT_EQ(view.root(), allocated[3].first);
  for (std::size_t n = 0; n < view.blocks.size(); ++n) {
    const Bytes& b = view.blocks[n];
    // A block's first two bytes point to its page map: an allocation count, a free count, then
    // count + 1 offsets. Each allocation ends where the next begins, so the extra offset closes
    // the last one.
    const std::uint16_t map = get_u16(b, 0);
    const std::uint16_t count = get_u16(b, map);
    // The first offset equals the header size: 12 bytes in block 0, 66 in block 8 with its
    // fill-level bitmap, and 2 elsewhere, where the header is just the map offset.
    const std::size_t header = n == 0 ? 12 : n == 8 ? 66 : 2;
    EXPECT_EQ(map % 2, 0);
    EXPECT_EQ(get_u16(b, map + 2), 0) << "cFree";
    EXPECT_EQ(get_u16(b, map + 4), header) << "block " << n;
    // The last allocation may end a byte before the map, since the map has to start at an even
    // offset.
    EXPECT_LE(get_u16(b, map + 4 + 2 * count), map);
    EXPECT_EQ(b.size(), map + 4 + 2 * (count + 1u));
    // Block 8 spends 66 bytes on its header, so one 36-byte allocation plus the map already passes
    // 100.
    if (n != 8) {
      EXPECT_LE(b.size(), 100u);
    }
  }
}

TEST(Heap, LargeAllocationsTakeABlockOfTheirOwnUpToTheLayoutsLargest) {
  Heap heap(Layout::Unicode512, 0x7C, 64);
  heap.allocate(Bytes(10, 1));
  // 3000 bytes exceed the 64-byte limit, so they go to block 1 alone. The next small allocation
  // then opens block 2 and does not return to block 0. 8200 bytes pass even the layout's
  // 8,176-byte maximum and are refused.
  const std::uint32_t big = heap.allocate(Bytes(3000, 2));
  const std::uint32_t after = heap.allocate(Bytes(10, 3));
  EXPECT_EQ(big, 0x10020u);
  EXPECT_EQ(after, 0x20020u);
  EXPECT_THROW(heap.allocate(Bytes(8200, 0)), std::invalid_argument);
}

TEST(Bth, RecordsComeBackInLittleEndianKeyOrderOverIndexLevels) {
  std::vector<BthRecord> records;
  // 37 and 1000 share no factor, so the 100 keys are distinct. They range over 250 to 1249 and so
  // cross several multiples of 256, where comparing the low byte first would give the wrong order.
  for (std::uint16_t k = 0; k < 100; ++k)
    records.push_back({le16(static_cast<std::uint16_t>(k * 37 % 1000 + 250)), le32(k)});
  // The shuffle makes write_bth do the sorting; the fixed seed keeps a run repeatable.
  std::shuffle(records.begin(), records.end(), std::mt19937(7));
  // Each case is records per leaf, records per index node and the expected index levels. With 4
  // and 3, 100 records need 25 leaves, then 9, 3 and 1 index nodes: three levels. With zero limits
  // all 600 bytes of records stay in one leaf.
  for (auto [leaf, index, levels] : {std::tuple{0, 0, 0}, std::tuple{4, 3, 3}, std::tuple{10, 0, 1}}) {
    Heap heap(Layout::Unicode512, 0xBC);
    const std::uint32_t header =
        write_bth(heap, 2, 4, records, {.leaf_records = std::size_t(leaf), .index_records = std::size_t(index)});
    const HeapView view{heap.blocks(), false};
    const ByteView h = view.at(header);
    EXPECT_EQ(h.size(), 8u);
    EXPECT_EQ(h[0], 0xB5);
    EXPECT_EQ(h[1], 2);
    EXPECT_EQ(h[2], 4);
    int found = -1;
    auto got = bth_records(view, header, &found);
    EXPECT_EQ(found, levels);
    ASSERT_EQ(got.size(), 100u);
    // Strictly increasing, so a record returned twice would fail as well.
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LT(get_u16(got[i - 1].key, 0), get_u16(got[i].key, 0));
  }
  // 0x00FF sorts before 0x0100: keys compare from their last byte.
  Heap heap(Layout::Unicode512, 0xBC);
  const std::uint32_t header = write_bth(heap, 2, 1, {{Bytes{0x00, 0x01}, Bytes{1}}, {Bytes{0xFF, 0x00}, Bytes{2}}});
  auto got = bth_records(HeapView{heap.blocks(), false}, header);
  EXPECT_EQ(got[0].key, (Bytes{0xFF, 0x00}));
  EXPECT_EQ(get_u32(HeapView{heap.blocks(), false}.at(header), 4) != 0, true);

  Heap empty(Layout::Unicode512, 0xBC);
  // With no records the header is still allocated, but its root HID at offset 4 is 0.
  const std::uint32_t none = write_bth(empty, 4, 4, {});
  EXPECT_EQ(get_u32(HeapView{empty.blocks(), false}.at(none), 4), 0u);
  // Two records with one key are refused, as a lookup could not tell them apart.
  EXPECT_THROW(write_bth(empty, 2, 1, {{Bytes{1, 0}, Bytes{1}}, {Bytes{1, 0}, Bytes{2}}}), std::invalid_argument);
}

TEST_P(BothLayouts, PropertyValuesGoInlineToTheHeapOrToSubnodes) {
  Props p;
  p.i32(0x3602, -5).boolean(0x360A, true).i16(0x0002, 0x1234).text(0x3001, "Inbox").binary(0x0FF9, {});
  p.binary(0x3701, Bytes(4000, 9));
  // Place overrides the choice by size: an empty value gets a real heap allocation, and two bytes
  // go to a subnode.
  p.set(0x1000, pt::kUnicode, {}, Place::Heap).set(0x1001, pt::kBinary, Bytes{1, 2}, Place::Subnode);
  // The low bits of 0x41 are not zero, so it reads as a subnode NID, and no subnode of that number
  // is made.
  p.hnid(0x1002, pt::kBinary, 0x00000041);
  p.time(0x0E06, 0x01D0000000000000ull);
  SubnodeNids nids;
  FileSpec spec{.nodes = {build_pc(GetParam(), p, nids).as_node(0x21)}};
  const BuiltFile f = build(spec, GetParam());
  const auto ltp = open_ltp(f, 0x21);
  EXPECT_EQ(ltp.heap.client(), 0xBC);
  int levels = -1;
  const ByteView h = ltp.heap.at(ltp.heap.root());
  EXPECT_EQ(h[1], 2);
  EXPECT_EQ(h[2], 6);
  bth_records(ltp.heap, ltp.heap.root(), &levels);
  // Ten records of 2 + 6 bytes fit in a single leaf.
  EXPECT_EQ(levels, 0);

  auto pc = read_pc(ltp);
  // -5 in two's complement, stored in the record itself.
  EXPECT_EQ(pc.at(0x3602).hnid, 0xFFFFFFFBu);
  EXPECT_EQ(pc.at(0x360A).hnid, 1u);
  EXPECT_EQ(pc.at(0x0002).hnid, 0x1234u);
  EXPECT_EQ(pc.at(0x3001).bytes, utf16("Inbox"));
  EXPECT_EQ(pc.at(0x3001).hnid & 0x1F, 0u);
  EXPECT_EQ(pc.at(0x0FF9).hnid, 0u) << "an empty value is HNID 0";
  EXPECT_EQ(pc.at(0x3701).hnid & 0x1F, 0x1Fu) << "more than 3580 bytes live in a subnode";
  EXPECT_EQ(pc.at(0x3701).bytes, Bytes(4000, 9));
  EXPECT_NE(pc.at(0x1000).hnid, 0u);
  EXPECT_TRUE(pc.at(0x1000).bytes.empty()) << "forced into the heap: an empty allocation";
  EXPECT_EQ(pc.at(0x1001).hnid & 0x1F, 0x1Fu);
  EXPECT_EQ(pc.at(0x1001).bytes, (Bytes{1, 2}));
  EXPECT_EQ(pc.at(0x1002).hnid, 0x41u);
  EXPECT_EQ(ltp.subnodes.count(0x41), 0u) << "a dangling HNID stays dangling";
  EXPECT_EQ(pc.at(0x0E06).bytes, le64(0x01D0000000000000ull));
  // The two subnodes are the 4000-byte value and the one forced there.
  EXPECT_EQ(ltp.subnodes.size(), 2u);
}

TEST_P(BothLayouts, PropertyContextsSpreadOverManyBlocksWithBthIndexLevels) {
  Props p;
  for (std::uint16_t id = 0x6700; id < 0x6700 + 60; ++id) p.text(id, "value " + std::to_string(id));
  SubnodeNids nids;
  // Each string takes 22 bytes in UTF-16, so the 128-byte limit pushes the heap past block 8 and
  // its larger header. The record limits force index levels that 60 properties would not otherwise
  // need.
  LtpNode pc = build_pc(GetParam(), p, nids, {.block_limit = 128, .bth = {.leaf_records = 5, .index_records = 3}});
  EXPECT_GE(pc.blocks.size(), 9u);
  const BuiltFile f = build(FileSpec{.nodes = {std::move(pc).as_node(0x21)}}, GetParam());
  const auto ltp = open_ltp(f, 0x21);
  int levels = 0;
  auto records = bth_records(ltp.heap, ltp.heap.root(), &levels);
  EXPECT_EQ(levels, 3);  // 12 leaves, 4, 2, 1
  auto values = read_pc(ltp);
  ASSERT_EQ(values.size(), 60u);
  // The last property sits at the far end of the index, so reading it follows the last branch at
  // each level.
  EXPECT_EQ(values.at(0x6700 + 59).bytes, utf16("value " + std::to_string(0x6700 + 59)));
}

TEST_P(BothLayouts, TablesLayOutColumnsByWidthWithTheRowIdAndVersionFirst) {
  // A tag is the property ID in the high 16 bits and the type in the low 16. The list is
  // deliberately out of tag order and mixes cell widths.
  const std::vector<std::uint32_t> columns = {0x3001001F, 0x36020003, 0x360A000B, 0x0E060040, 0x00020002};
  SubnodeNids nids;
  TableBuilder table(GetParam(), columns, nids);
  const Bytes name = utf16("Child");
  const Bytes count = le32(7);
  table.add_row(0x8022, std::vector<Cell>{{0x3001001F, name}, {0x36020003, count}, {0x360A000B, Bytes{1}}});
  // A row without cells still takes a full row in the matrix, with its ID set.
  table.add_row(0x8042, {});
  table.add_row(0x8062, std::vector<Cell>{{0x0E060040, le64(42)}, {0x00020002, le16(5)}});
  const BuiltFile f = build(FileSpec{.nodes = {std::move(table).finish().as_node(0x12D)}}, GetParam());
  const auto ltp = open_ltp(f, 0x12D);
  EXPECT_EQ(ltp.heap.client(), 0x7C);
  const auto tc = read_tc(ltp);

  EXPECT_EQ(tc.info[0], 0x7C);
  // The five requested columns plus the row ID and row version, which the builder adds.
  ASSERT_EQ(tc.columns.size(), 7u);
  for (std::size_t i = 1; i < tc.columns.size(); ++i) EXPECT_LT(tc.columns[i - 1].tag, tc.columns[i].tag);
  // Dereferences the lookup directly, so it may be used just for tags that the table has.
  auto at = [&](std::uint32_t tag) { return *tc.column(tag); };
  EXPECT_EQ(at(kTagRowId).offset, 0);
  EXPECT_EQ(at(kTagRowId).bit, 0);
  EXPECT_EQ(at(kTagRowVer).offset, 4);
  EXPECT_EQ(at(kTagRowVer).bit, 1);
  EXPECT_EQ(at(0x0E060040).offset, 8);
  EXPECT_EQ(at(0x0E060040).width, 8);
  EXPECT_EQ(at(0x3001001F).width, 4);
  EXPECT_EQ(at(0x00020002).width, 2);
  EXPECT_EQ(at(0x360A000B).width, 1);
  EXPECT_EQ(tc.ends(0), 24);  // 8-byte and 4-byte cells: 4 + 4 + 8 + 4 + 4
  EXPECT_EQ(tc.ends(1), 26);
  EXPECT_EQ(tc.ends(2), 27);
  EXPECT_EQ(tc.ends(3), 28);  // one bitmap byte for 7 columns
  // A 22-byte fixed part, then 8 bytes per column descriptor.
  EXPECT_EQ(tc.info.size(), 22 + 8 * 7u);

  ASSERT_EQ(tc.rows.size(), 3u);
  EXPECT_EQ(tc.row_ids, (std::vector<std::uint32_t>{0x8022, 0x8042, 0x8062}));
  EXPECT_EQ(tc.index, (std::map<std::uint32_t, std::uint32_t>{{0x8022, 0}, {0x8042, 1}, {0x8062, 2}}));
  // A string cell holds a 4-byte HNID, so the text has to be resolved through the heap or
  // subnodes; fixed-size cells hold the value itself.
  EXPECT_EQ(ltp.value(get_u32(*tc.cell(0, 0x3001001F), 0)), name);
  EXPECT_EQ(tc.cell(0, 0x36020003), count);
  EXPECT_EQ(tc.cell(0, 0x360A000B), Bytes{1});
  EXPECT_FALSE(tc.cell(0, 0x0E060040));
  EXPECT_FALSE(tc.cell(1, 0x3001001F));
  // The row ID's existence bit is set even where the caller gave no cells.
  EXPECT_TRUE(tc.cell(1, kTagRowId));
  EXPECT_EQ(tc.cell(2, 0x0E060040), le64(42));
  EXPECT_EQ(tc.cell(2, 0x00020002), le16(5));
}

TEST_P(BothLayouts, RowMatricesInSubnodesFillEveryBlockButTheLast) {
  // 10 four-byte and 3 two-byte columns: rows of 56 bytes, 146 of which fill
  // an 8,176-byte block exactly.
  std::vector<std::uint32_t> columns;
  // With the row ID and version a row is 8 + 40 + 6 bytes, and 15 columns need 2 bitmap bytes: 56
  // in all.
  for (std::uint32_t i = 0; i < 10; ++i) columns.push_back((0x6800 + i) << 16 | 0x0003);
  for (std::uint32_t i = 0; i < 3; ++i) columns.push_back((0x6900 + i) << 16 | 0x0002);
  const std::size_t max = layout_info(GetParam()).max_block_data;
  // The counts cover a matrix small enough for the heap, one full block, one row spilling into a
  // second block, and a third block holding 8 rows. With 146 rows to a block these are 3, 146, 147
  // and 300.
  for (std::size_t rows : {std::size_t{3}, max / 56, max / 56 + 1, 2 * (max / 56) + 8}) {
    SubnodeNids nids;
    TableBuilder table(GetParam(), columns, nids);
    ASSERT_EQ(table.row_size(), 56u);
    for (std::uint32_t r = 0; r < rows; ++r) table.add_row(0x200004 + (r << 5), {});
    const BuiltFile f = build(FileSpec{.nodes = {std::move(table).finish().as_node(0x800E)}}, GetParam());
    const auto tc = read_tc(open_ltp(f, 0x800E));
    EXPECT_EQ(tc.rows.size(), rows);
    EXPECT_EQ(tc.index.size(), rows);
    const std::uint32_t hnid_rows = get_u32(tc.info, 14);
    // Offset 14 of the table header names the row matrix. 3 rows make 168 bytes and stay in the
    // heap; past 3580 bytes the HNID is a subnode's.
    EXPECT_EQ(hnid_rows & 0x1F, rows * 56 > 3580 ? 0x1Fu : 0u);
    for (std::size_t b = 0; b + 1 < tc.matrix_blocks.size(); ++b) EXPECT_EQ(tc.matrix_blocks[b].size(), max);
    // Rounds up: 147 rows at 146 to a block give (147 + 145) / 146 = 2 blocks.
    EXPECT_EQ(tc.matrix_blocks.size(), rows * 56 > 3580 ? (rows + max / 56 - 1) / (max / 56) : 1);
    for (std::uint32_t r = 0; r < rows; ++r) EXPECT_EQ(tc.row_ids[r], 0x200004 + (r << 5));
  }
}

TEST(Tables, RowMatrixPlacementCanBeForced) {
  // One short row would fit in the heap, so a subnode here can come just from the option.
  for (bool subnode : {false, true}) {
    SubnodeNids nids;
    TableBuilder table(Layout::Unicode512, {0x3001001F}, nids, {.rows_in_subnode = subnode});
    table.add_row(1, {});
    const BuiltFile f = build(FileSpec{.nodes = {std::move(table).finish().as_node(0x692)}}, Layout::Unicode512);
    const auto tc = read_tc(open_ltp(f, 0x692));
    EXPECT_EQ((get_u32(tc.info, 14) & 0x1F) != 0, subnode);
    EXPECT_EQ(tc.rows.size(), 1u);
  }
  SubnodeNids nids;
  const BuiltFile empty = build(FileSpec{.nodes = {TableBuilder(Layout::Unicode512, {}, nids).finish().as_node(0x692)}},
                                Layout::Unicode512);
  const auto tc = read_tc(open_ltp(empty, 0x692));
  EXPECT_EQ(get_u32(tc.info, 14), 0u) << "no rows: hnidRows 0";
  EXPECT_EQ(get_u32(open_ltp(empty, 0x692).heap.at(get_u32(tc.info, 10)), 4), 0u) << "and an empty row index";
}

}  // namespace
}  // namespace pstb
