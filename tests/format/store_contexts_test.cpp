// Whole stores from the fixture builder, read through the node layer: every
// property and table context opens and reads, and what they hold is what the
// store was built with. The builder lays heaps and tables out on its own, so
// this is a check of the reader against an independent writer.
#include <gtest/gtest.h>

#include "context_walk.h"
#include "pst/format/byte_source.h"
#include "pst/format/messaging/node.h"
#include "pst/format/messaging/properties.h"
#include "pstb/store.h"

namespace pst {
namespace {

// A folder's tables share its node index and differ in the low five bits, the node type. Folder
// 0x122 has its hierarchy table at 0x12D and its contents table at 0x12E.
std::uint32_t hierarchy(std::uint32_t folder) { return (folder & ~0x1Fu) | 0x0D; }
std::uint32_t contents(std::uint32_t folder) { return (folder & ~0x1Fu) | 0x0E; }

// The same content goes into every shape, so the assertions hold whatever the layout; pc and table
// change just how heaps and rows are split up.
pstb::Store sample_store(const pstb::PcShape& pc, const pstb::TableShape& table) {
  pstb::Store s;
  s.name = "Store name";
  s.pc = pc;
  s.table = table;
  pstb::Folder inbox{.name = "Inbox"};
  // Body lengths grow from 2000 to 13700 characters, so values of many sizes are read and a body
  // taken from the wrong message does not match.
  for (int i = 0; i < 40; ++i) {
    pstb::Message m{.subject = "Message " + std::to_string(i), .body = std::string(2000 + 300 * i, 'b')};
    m.recipients = {{.address = {.name = "To " + std::to_string(i), .address = "to@example.com"}}};
    // Message 0 has many values in its heap: with small heap blocks, a heap of many blocks.
    for (std::uint16_t k = 0; k < (i == 0 ? 40 : 0); ++k) m.extra.text(0x4000 + k, std::string(100, 'a' + k % 26));
    // Ten of the 40 messages get an attachment, of 5000 to 8600 bytes.
    if (i % 4 == 0) m.attachments = {{.filename = "a.bin", .data = pstb::Bytes(5000 + 100 * i, 0xA5)}};
    inbox.messages.push_back(std::move(m));
  }
  // The name with a non-ASCII letter has to survive the way from UTF-8 into the store and back.
  inbox.folders = {pstb::Folder{.name = "Sub \xC3\xA9"}, pstb::Folder{.name = "Other"}};
  s.folders = {inbox, pstb::Folder{.name = "Empty"}};
  return s;
}

struct Shape {
  const char* name;
  pstb::Layout layout;
  pstb::PcShape pc;
  pstb::TableShape table;
};

// Each test of this suite runs once for every entry of kShapes.
class BuilderStores : public ::testing::TestWithParam<Shape> {};

const Shape kShapes[] = {
    {"v23", pstb::Layout::Unicode512, {}, {}},
    {"v36", pstb::Layout::Unicode4K, {}, {}},
    // Small heap blocks and BTH nodes: heaps over many blocks, index levels.
    {"v23_deep",
     pstb::Layout::Unicode512,
     {.block_limit = 600, .bth = {.leaf_records = 3, .index_records = 2}},
     {.block_limit = 600, .row_index = {.leaf_records = 2, .index_records = 2}, .rows_in_subnode = true}},
    {"v36_deep",
     pstb::Layout::Unicode4K,
     {.block_limit = 600, .bth = {.leaf_records = 3, .index_records = 2}},
     {.block_limit = 600, .row_index = {.leaf_records = 2, .index_records = 2}, .rows_in_subnode = true}},
};
// GoogleTest accepts only letters, digits and underscores in these names, which the names in
// kShapes keep to.
INSTANTIATE_TEST_SUITE_P(Builder, BuilderStores, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(BuilderStores, EveryContextReadsAndHoldsWhatWasBuilt) {
  const pstb::BuiltStore built = pstb::build(sample_store(GetParam().pc, GetParam().table), GetParam().layout);
  auto file = PstFile::open(std::make_unique<MemorySource>(built.bytes), make_open_options());
  ASSERT_TRUE(file) << file.error();

  // The counts are lower bounds that keep the walk from passing by visiting too little; the exact
  // content is checked further down.
  const auto counts = fixtures::read_every_context(*file);
  EXPECT_GT(counts.property_contexts, 40u);
  EXPECT_GT(counts.tables, 10u);
  EXPECT_GT(counts.referenced_cells, 40u);
  // Guards the deep shapes themselves: message 0 has 40 extra properties, which at 3 records to a
  // leaf need at least 14 leaves, more than one index node of 2 records can gather. Should the
  // builder stop splitting, these bounds fail.
  if (GetParam().pc.block_limit != 0) {
    EXPECT_GE(counts.most_heap_blocks, 9u);
    EXPECT_GE(counts.most_index_levels, 2u);
  }

  const auto& map = built.store;
  auto store = open_node_context(*file, 0x21, "message store");
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(pc_get_display_name(*store).value(), "Store name");

  const std::uint32_t inbox = map.folder("Inbox");
  auto folder = open_node_context(*file, inbox, "folder");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(pc_get_display_name(*folder).value(), "Inbox");
  EXPECT_EQ(pc_get_has_subfolders(*folder).value(), true);
  EXPECT_EQ(pc_get_i32(*folder, 0x3602).value(), 40);  // PidTagContentCount
  auto sub = open_node_context(*file, map.folder("Inbox/Sub \xC3\xA9"), "folder");
  ASSERT_TRUE(sub) << sub.error();
  EXPECT_EQ(pc_get_display_name(*sub).value(), "Sub \xC3\xA9");

  // The result has two layers: an error outside, and inside it an optional for a table that may be
  // absent. Both must hold before the rows are reached.
  auto children = open_table(*file, hierarchy(inbox), file->options().max_table_rows);
  ASSERT_TRUE(children && *children) << children.error();
  // Only Inbox's direct children have rows here, not its messages.
  EXPECT_EQ((*children)->rows.size(), 2u);
  auto listed = open_table(*file, contents(inbox), file->options().max_table_rows);
  ASSERT_TRUE(listed && *listed) << listed.error();
  ASSERT_EQ((*listed)->rows.size(), 40u);
  for (std::size_t i = 0; i < 40; ++i) {
    const std::uint32_t nid = map.message("Inbox", i);
    // Rows must come in the order the messages were added, each named by its message's node ID,
    // which is what opens the message next.
    EXPECT_EQ((*listed)->rows[i].row_id, nid);
    auto message = open_node_context(*file, nid, "message");
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(pc_get_text(*message, 0x0037), "Message " + std::to_string(i));    // PidTagSubject
    EXPECT_EQ(pc_get_text(*message, 0x1000), std::string(2000 + 300 * i, 'b'));  // PidTagBody
    if (i == 0) {
      // 0x4027 is the last of the extra properties (k = 39), filled with 'n' because 39 % 26 is
      // 13. It lies at the far end of the many-block heap.
      EXPECT_EQ(pc_get_text(*message, 0x4027), std::string(100, static_cast<char>('a' + 39 % 26)));
    }
  }
  // A folder without subfolders still has a hierarchy table, with no rows; the limit of 10 rows
  // plays no part.
  EXPECT_EQ(open_table(*file, hierarchy(map.folder("Empty")), 10).value()->rows.size(), 0u);
}

}  // namespace
}  // namespace pst
