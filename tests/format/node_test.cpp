/*
 * Builds small PST images in memory, opens them, and checks what comes back from reading a node as
 * a property context or as a table. Each test fills a HeapWriter, stores the finished heap as
 * blocks, attaches those blocks to a node, and opens the image last, when its content is complete.
 * Reads then go through open_node_context or open_table, and values through the pc_get functions
 * or read_row_cell. Failures are compared as whole message strings, so the wording, the code and
 * the node suffix are all part of what is tested.
 */
#include <gtest/gtest.h>

#include "images.h"
#include "pst/format/messaging/node.h"
#include "pst/format/messaging/properties.h"
#include "pst/format/ndb/crypt.h"

namespace pst {
namespace {

using fixtures::HeapWriter;
using fixtures::le_bytes;
using fixtures::NdbImage;
using fixtures::outcome;
using fixtures::PcValue;
using fixtures::TableLayout;

// The low five bits of a node ID are its type and the rest its index. Adding 0x20, as a later test
// does, gives the next index with the same type: 0x200044.
constexpr std::uint32_t kMessage = 0x200024;
constexpr std::uint32_t kTable = 0x20002E;
// A value reference with any of its low five bits set names a subnode; with all five clear it is a
// heap ID. 0x41 & 0x1F is 1, so this one is looked up among the subnodes.
constexpr std::uint32_t kValueSubnode = 0x41;
constexpr std::uint32_t kMatrixSubnode = 0x8F;

// Both layouts: 512-byte pages with permuted blocks, 4 KiB pages plain.
class BothLayouts : public ::testing::TestWithParam<std::uint16_t> {
 protected:
  // googletest builds a new fixture for each test and parameter, so every run starts with its own
  // image and nodes added by one test are not seen by another.
  NdbImage image_{GetParam(), GetParam() == 23 ? kCryptPermute : kCryptNone};
};
INSTANTIATE_TEST_SUITE_P(Versions, BothLayouts, ::testing::Values(23, 36),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

// Arithmetic wraps to a byte: seed 1 gives 31, 38, 45 and so on. The multiplier 7 is odd, so the
// bytes repeat only after 256, which shows up chunks that are swapped or shifted by less. Seeds
// that differ by 256 give the same bytes.
Bytes pattern(std::size_t size, std::uint32_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return b;
}

TEST_P(BothLayouts, PropertyContextOverManyBlocksWithIndexLevels) {
  // 600 values of 100 bytes, 60 to a heap block: eleven blocks (block 8 with
  // its bitmap header), and a BTH of 20 records per allocation, two levels
  // of index above its leaves.
  HeapWriter heap = fixtures::heap_for(image_, 0xBC);
  std::vector<PcValue> entries;
  for (std::uint16_t i = 0; i < 600; ++i) {
    // This also moves on at i = 0, so the first block holds no values and the ten groups of 60
    // fill blocks 1 to 10. Without that, block 8 would still exist but the count would be ten.
    if (i % 60 == 0) heap.next_block();
    entries.push_back({static_cast<std::uint16_t>(0x1000 + i), kPtypBinary, heap.allocate(pattern(100, i))});
  }
  // 600 records at 20 each make 30 leaves, which need two index allocations, which need one more
  // above them: two levels. The values are allocated first because the records hold their heap
  // IDs.
  const std::uint32_t root = fixtures::write_pc(heap, entries, 20);
  image_.node(kMessage, fixtures::store_blocks(image_, heap.finish()));
  auto file = image_.open();
  ASSERT_TRUE(file.has_value()) << file.error();

  auto ctx = open_node_context(*file, kMessage, "message");
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  // A lower bound, because the B-tree's own records take heap space besides the values.
  EXPECT_GE(ctx->node.heap.blocks().size(), 11u);
  EXPECT_EQ(resolve_hid(ctx->node.heap, root).value()[3], 2);  // bIdxLevels
  ASSERT_EQ(ctx->properties.size(), 600u);
  for (std::uint16_t i = 0; i < 600; ++i) {
    auto value = pc_get_binary(*ctx, static_cast<std::uint16_t>(0x1000 + i));
    ASSERT_TRUE(value.has_value()) << value.error();
    // ASSERT rather than EXPECT, so that a broken lookup stops at the first wrong property instead
    // of reporting hundreds.
    ASSERT_EQ(*value, pattern(100, i)) << "property " << i;
  }
}

TEST_P(BothLayouts, ValuesInTheHeapAndInSubnodes) {
  // A value of 20,000 bytes in a subnode whose data is a tree of three blocks.
  const Bytes big = pattern(20'000, 9);
  // The pieces are 8,176, 8,176 and 3,648 bytes. They are cut by hand at the smaller layout's
  // limit, so the larger layout, where one block could hold the whole value, also has to join a
  // tree.
  const std::uint64_t big_data = fixtures::store_blocks(
      image_, {Bytes(big.begin(), big.begin() + 8176), Bytes(big.begin() + 8176, big.begin() + 16352),
               Bytes(big.begin() + 16352, big.end())});
  const std::uint64_t subnodes = image_.slblock({{kValueSubnode, big_data}});

  HeapWriter heap = fixtures::heap_for(image_, 0xBC);
  const std::uint32_t small = heap.allocate(Bytes{1, 2, 3});
  // The third field is the raw reference. 0x41 is the subnode above, 0 stands for an empty value,
  // 0x61 is a subnode ID that is not in the tree, and 0x80 is a heap ID with index 0x80 >> 5 = 4,
  // one past the three allocations of this heap.
  fixtures::write_pc(heap, {{0x1000, kPtypBinary, kValueSubnode},
                            {0x1001, kPtypBinary, small},
                            {0x1002, kPtypBinary, 0},
                            {0x1003, kPtypBinary, 0x61},
                            {0x1004, kPtypBinary, 0x00000080}});
  const std::uint64_t data = fixtures::store_blocks(image_, heap.finish());
  image_.node(kMessage, data, subnodes);
  image_.node(kMessage + 0x20, data);  // the same values, no subnodes
  auto file = image_.open();
  ASSERT_TRUE(file.has_value()) << file.error();

  auto ctx = open_node_context(*file, kMessage, "message");
  // The open succeeds although two references lead nowhere: a reference is resolved when its value
  // is read, so one bad value leaves the others readable.
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  EXPECT_EQ(ctx->node.subnodes.size(), 1u);
  EXPECT_EQ(pc_get_binary(*ctx, 0x1000).value(), big);
  EXPECT_EQ(pc_get_binary(*ctx, 0x1001).value(), (Bytes{1, 2, 3}));
  EXPECT_EQ(pc_get_binary(*ctx, 0x1002).value(), Bytes{});
  EXPECT_EQ(outcome(pc_get_binary(*ctx, 0x1003)), "PST-L006: value reference 0x61: no such subnode (in node 0x200024)");
  EXPECT_EQ(outcome(pc_get_binary(*ctx, 0x1004)), "PST-L002: heap ID 0x80: index 4 outside 1..3 (in node 0x200024)");

  auto bare = open_node_context(*file, kMessage + 0x20, "message");
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_TRUE(bare->node.subnodes.empty());
  // The same heap bytes resolved 0x41 in the first node. Subnode references are looked up in the
  // node's own subnodes, so here the same reference fails.
  EXPECT_EQ(outcome(pc_get_binary(*bare, 0x1000)),
            "PST-L006: value reference 0x41: no such subnode (in node 0x200044)");
  EXPECT_EQ(pc_get_binary(*bare, 0x1001).value(), (Bytes{1, 2, 3}));
}

TEST_P(BothLayouts, TableWhoseRowMatrixSpansTwoSubnodeBlocks) {
  // Rows of 8 bytes fill a first block of 8,176 or 65,512 bytes exactly.
  const TableLayout layout = TableLayout::for_tags({kTagLtpRowId, 0x00170002, 0x0E1B000B});
  // Four bytes of row ID, two of integer, one of boolean and one for the existence bitmap. The
  // exact fill of the first block depends on this width.
  ASSERT_EQ(layout.end_bm, 8);
  const std::uint16_t max = image_.layout().max_block_data;
  // A full first block plus 100 rows: 1,022 + 100 = 1,122 rows, or 8,189 + 100 = 8,289. Both stay
  // below 65,536, so the 16-bit cell differs in every row.
  const std::size_t count = max / 8 + 100;
  std::vector<Bytes> rows;
  std::vector<std::pair<Bytes, Bytes>> index;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The cells come as the integer, the absent boolean and the row ID, which is not the order of
    // the tags given to for_tags above.
    rows.push_back(
        fixtures::encode_row(layout, 0x10000 + i, {le_bytes(i & 0xFFFF, 2), std::nullopt, le_bytes(0x10000 + i, 4)}));
    // The row index maps a four-byte row ID to a four-byte row number.
    index.emplace_back(le_bytes(0x10000 + i, 4), le_bytes(i, 4));
  }
  const auto matrix = fixtures::row_matrix_blocks(rows, max);
  ASSERT_EQ(matrix.size(), 2u);
  ASSERT_EQ(matrix[0].size(), max);

  HeapWriter heap = fixtures::heap_for(image_, 0x7C);
  // The index is written before the table's header because the header stores its heap ID, and the
  // header before the user root for the same reason.
  const std::uint32_t row_index = fixtures::write_bth(heap, 4, 4, index);
  heap.set_user_root(heap.allocate(fixtures::encode_tcinfo(layout, row_index, kMatrixSubnode)));
  const std::uint64_t subnodes = image_.slblock({{kMatrixSubnode, fixtures::store_blocks(image_, matrix)}});
  image_.node(kTable, fixtures::store_blocks(image_, heap.finish()), subnodes);
  auto file = image_.open();
  ASSERT_TRUE(file.has_value()) << file.error();

  auto table = open_table(*file, kTable, file->options().max_table_rows);
  ASSERT_TRUE(table.has_value()) << table.error();
  // Two layers: the outer result carries errors, the inner optional is empty when the node does
  // not exist.
  ASSERT_TRUE(table->has_value());
  ASSERT_EQ((*table)->rows.size(), count);
  const ColumnDesc& importance = (*table)->columns[layout.column(0x00170002)];
  for (std::uint32_t i = 0; i < count; ++i) {
    const TableRow& row = (*table)->rows[i];
    ASSERT_EQ(row.row_id, 0x10000 + i);
    // Compares a cell on both sides of the block boundary; rows from 1,022 or 8,189 on come from
    // the second block.
    ASSERT_EQ(read_row_cell((*table)->ceb_offset, row.bytes, importance),
              CellValue(cell::Inline{le_bytes(i & 0xFFFF, 2)}));
  }

  // Going over the limit is an error, not a table cut to ten rows.
  auto capped = open_table(*file, kTable, 10);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().to_string(), "PST-N011: more than 10 table rows (in node 0x20002E)");
}

TEST_P(BothLayouts, ErrorsGainTheNidOnceAtTheNodeBoundary) {
  HeapWriter pc = fixtures::heap_for(image_, 0xBC);
  fixtures::write_pc(pc, {{0x0E07, kPtypInteger32, 7}});
  const std::uint64_t pc_data = fixtures::store_blocks(image_, pc.finish());
  HeapWriter tc = fixtures::heap_for(image_, 0x7C);
  // The calls nest from the inside out: an empty row index, then a header with no columns and a
  // row matrix reference of 0, then the user root.
  tc.set_user_root(
      tc.allocate(fixtures::encode_tcinfo(TableLayout::for_tags({}), fixtures::write_bth(tc, 4, 4, {}), 0)));
  image_.node(0x122, pc_data);
  image_.node(0x12D, fixtures::store_blocks(image_, tc.finish()));
  image_.node(0x142, 0x77770);           // a block that is not there
  image_.node(0x162, pc_data, 0x77772);  // a subnode tree that is not there
  auto file = image_.open();
  ASSERT_TRUE(file.has_value()) << file.error();

  // read_node reports the bare error and open_node_context adds the suffix, even where the message
  // already names the node. The code taken from the error stays the same.
  EXPECT_EQ(outcome(read_node(*file, 0x1234, "folder")), "PST-M001: folder node 0x1234 not found");
  auto missing = open_node_context(*file, 0x1234, "folder");
  EXPECT_EQ(outcome(missing), "PST-M001: folder node 0x1234 not found (in node 0x1234)");
  EXPECT_EQ(diagnostic_code(missing.error()), "PST-M001");
  // For a table a missing node is an answer, not a failure. Node 0x142 below exists but its block
  // does not, and that is an error here too.
  EXPECT_EQ(open_table(*file, 0x1234, 10).value(), std::nullopt);

  EXPECT_EQ(outcome(open_table(*file, 0x122, 10)),
            "PST-L005: invalid table context: heap client signature 0xBC, expected 0x7C (in node 0x122)");
  EXPECT_EQ(outcome(open_node_context(*file, 0x12D, "folder")),
            "PST-L004: invalid property context: heap client signature 0x7C, expected 0xBC (in node 0x12D)");
  // Shows that the table is valid, so the failure just above comes from its kind alone.
  EXPECT_EQ(outcome(open_table(*file, 0x12D, 10)), "ok");

  EXPECT_EQ(outcome(read_node(*file, 0x142, "folder")), "PST-N012: block 0x77770 not in block B-tree");
  EXPECT_EQ(outcome(open_node_context(*file, 0x142, "folder")),
            "PST-N012: block 0x77770 not in block B-tree (in node 0x142)");
  EXPECT_EQ(outcome(open_table(*file, 0x142, 10)), "PST-N012: block 0x77770 not in block B-tree (in node 0x142)");
  // The data block of this node is good and shared with 0x122, so the error shows that read_node
  // loads the subnode tree as well, without waiting for a value to need it.
  EXPECT_EQ(outcome(read_node(*file, 0x162, "folder")), "PST-N012: block 0x77772 not in block B-tree");
  EXPECT_EQ(outcome(open_node_context(*file, 0x162, "folder")),
            "PST-N012: block 0x77772 not in block B-tree (in node 0x162)");
}

// A property context node of `entries` whose values the heap writer `fill`
// allocates, in a file of its own.
struct PropertyNode {
  NdbImage image{23, kCryptPermute};
  // Both results start as failures because they are assigned in the constructor body. If the image
  // does not open, ctx keeps its failure, so a test has to check only ctx.
  Result<PstFile> file = fail(err::NotPst{});
  Result<NodeContext> ctx = fail(err::NotPst{});

  explicit PropertyNode(const std::function<std::vector<PcValue>(HeapWriter&)>& fill) {
    HeapWriter heap = fixtures::heap_for(image, 0xBC);
    // The argument is evaluated before write_pc runs, so the values are in the heap before the
    // records that point to them.
    fixtures::write_pc(heap, fill(heap));
    image.node(kMessage, fixtures::store_blocks(image, heap.finish()));
    file = image.open();
    if (file) ctx = open_node_context(*file, kMessage, "message");
  }
};

TEST(PropertyGetters, ReadTypedValuesAndTellAbsenceFromFailure) {
  const PropertyNode node([](HeapWriter& h) {
    // Fixed-size values sit in the four-byte field itself, and only the bytes of their type count:
    // 0xFFFF1234 as a 16-bit integer reads 34 12, and 0x101 as a boolean reads 01. 0xFFFFFFFB is
    // -5 in 32 bits.
    return std::vector<PcValue>{
        {0x0017, 0x0002, 0xFFFF1234},
        {0x0037, kPtypString8, h.allocate(Bytes{'H', 'i'})},
        {0x0E07, kPtypInteger32, 0xFFFFFFFB},
        {0x0FF9, kPtypBinary, 0},
        {0x1000, kPtypBinary, h.allocate(Bytes{9})},
        {tag::kDisplayName, kPtypString, h.allocate(fixtures::utf16le(u"Inbox \U0001F600"))},
        {tag::kSubfolders, kPtypBoolean, 0x00000101},
    };
  });
  ASSERT_TRUE(node.ctx.has_value()) << node.ctx.error();
  const NodeContext& ctx = *node.ctx;

  EXPECT_EQ(pc_find_property(ctx, 0x0017, 0x0002).value(), (Bytes{0x34, 0x12}));
  EXPECT_EQ(pc_find_property(ctx, tag::kSubfolders, kPtypBoolean).value(), Bytes{0x01});
  EXPECT_EQ(pc_find_property(ctx, 0x0E08, kPtypInteger32).value(), std::nullopt);
  EXPECT_EQ(pc_get_i32(ctx, 0x0E07).value(), -5);
  EXPECT_EQ(pc_get_display_name(ctx).value(), "Inbox \xF0\x9F\x98\x80");
  EXPECT_EQ(pc_get_has_subfolders(ctx).value(), true);
  EXPECT_EQ(pc_get_binary(ctx, 0x0FF9).value(), Bytes{});
  EXPECT_EQ(pc_get_binary(ctx, 0x1000).value(), Bytes{9});

  // A missing property is nullopt from pc_find_property but an error from the getters that require
  // it. A property of another type is an error from both.
  EXPECT_EQ(outcome(pc_get_i32(ctx, 0x0E08)), "PST-M002: node 0x200024: required property 0x0E08 missing");
  EXPECT_EQ(outcome(pc_get_i32(ctx, 0x1000)), "PST-M003: node 0x200024: property 0x1000: type 0x0102, expected 0x0003");
  EXPECT_EQ(outcome(pc_find_property(ctx, 0x0037, kPtypString)),
            "PST-M003: node 0x200024: property 0x0037: type 0x001E, expected 0x001F");
  EXPECT_EQ(pc_get_text(ctx, 0x0037), "Hi");
  EXPECT_EQ(pc_get_text(ctx, 0x0E08), std::nullopt);
  EXPECT_EQ(pc_get_text(ctx, 0x0E07), std::nullopt);  // neither string type
}

TEST(PropertyGetters, EmptyContextHasNoRequiredProperty) {
  const PropertyNode node([](HeapWriter&) { return std::vector<PcValue>{}; });
  ASSERT_TRUE(node.ctx.has_value()) << node.ctx.error();
  EXPECT_EQ(outcome(pc_get_display_name(*node.ctx)), "PST-M002: node 0x200024: required property 0x3001 missing");
  EXPECT_EQ(outcome(pc_get_has_subfolders(*node.ctx)), "PST-M002: node 0x200024: required property 0x360A missing");
  // Contrast with the test above, where the same property is present with reference 0 and reads as
  // empty bytes.
  EXPECT_EQ(outcome(pc_get_binary(*node.ctx, 0x0FF9)), "PST-M002: node 0x200024: required property 0x0FF9 missing");
}

// A display name: an odd length fails, a lone surrogate reads as U+FFFD.
TEST(PropertyGetters, DisplayNameIsUtf16) {
  struct Case {
    Bytes bytes;
    std::string text;
  };
  // The text is the expected name or, for the odd length, the expected error. Some literals are
  // split because a hex escape takes in every hex digit after it: "\xBDA" would be one escape. The
  // empty case allocates zero bytes rather than using reference 0.
  const std::vector<Case> cases = {
      {Bytes{'A', 0, 'B', 0, 'C'},
       "PST-M003: node 0x200024: property 0x3001: UTF-16 string has an odd number of bytes"},
      {fixtures::utf16le(u"\xD800\x0041"),
       "\xEF\xBF\xBD"
       "A"},
      {fixtures::utf16le(u"\xDC00"), "\xEF\xBF\xBD"},
      {fixtures::utf16le(std::u16string_view(u"A\0", 2)), std::string("A\0", 2)},  // nothing is trimmed
      {Bytes{}, ""},
  };
  for (const auto& c : cases) {
    const PropertyNode node([&](HeapWriter& h) {
      return std::vector<PcValue>{{tag::kDisplayName, kPtypString, h.allocate(c.bytes)}};
    });
    ASSERT_TRUE(node.ctx.has_value()) << node.ctx.error();
    auto name = pc_get_display_name(*node.ctx);
    EXPECT_EQ(name ? *name : name.error().to_string(), c.text);
  }
}

TEST(PropertyGetters, TextIsLenient) {
  struct Case {
    std::uint16_t type;
    Bytes bytes;
    std::optional<std::string> text;
  };
  // Unlike the display name, this getter drops trailing NULs and an odd last byte, and gives
  // nullopt when no text is left. In the 8-bit type a byte that is not valid UTF-8 becomes U+FFFD,
  // while C3 A9 passes through.
  const std::vector<Case> cases = {
      {kPtypString, Bytes{'A', 0, 0, 0, 0, 0}, "A"},
      {kPtypString, Bytes{0, 0, 0, 0}, std::nullopt},
      {kPtypString, Bytes{}, std::nullopt},
      {kPtypString, Bytes{'A', 0, 'B'}, "A"},
      {kPtypString, fixtures::utf16le(u"x\xD800y"), "x\xEF\xBF\xBDy"},
      {kPtypString8, Bytes{'a', 0xFF, 'b', 0},
       "a\xEF\xBF\xBD"
       "b"},
      {kPtypString8, Bytes{0xC3, 0xA9}, "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    const PropertyNode node([&](HeapWriter& h) {
      // An empty value is stored as reference 0 here, with no allocation.
      return std::vector<PcValue>{{0x0037, c.type, c.bytes.empty() ? 0 : h.allocate(c.bytes)}};
    });
    ASSERT_TRUE(node.ctx.has_value()) << node.ctx.error();
    EXPECT_EQ(pc_get_text(*node.ctx, 0x0037), c.text) << ::testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace pst
