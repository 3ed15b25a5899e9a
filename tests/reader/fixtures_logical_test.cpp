// Every node and context subnode of the real files of ../shared/fixtures, and
// of whole builder stores, copies whole.
#include <gtest/gtest.h>

#include "../reader/fixture_files.h"
#include "logical_walk.h"
#include "pst/format/byte_source.h"
#include "pstb/store.h"

namespace pst {
namespace {

// Walks each fixture with copy_every_node and requires at least six nodes from each, so a walk
// that finds almost nothing cannot pass.
TEST(FixturesLogical, EveryNodeAndSubnodeCopies) {
  fixtures::CopyCounts total;
  for_each_fixture([&](const PstFile& file) {
    const auto counts = fixtures::copy_every_node(file);
    EXPECT_GE(counts.nodes, 6u);
    total.nodes += counts.nodes;
    total.subnodes += counts.subnodes;
    total.properties += counts.properties;
    total.rows += counts.rows;
  });
  // The totals are not checked, only recorded in the test report. With no fixtures they are all
  // zero.
  RecordProperty("nodes", std::to_string(total.nodes));
  RecordProperty("subnodes", std::to_string(total.subnodes));
  RecordProperty("properties", std::to_string(total.properties));
  RecordProperty("rows", std::to_string(total.rows));
}

// Builds the same store in both layouts, opens it from memory, and checks the copied tree first by
// its counts and then by following one message down to its recipients and attachment data.
TEST(BuilderLogical, MessagesCopyWithTheirRecipientsAndAttachments) {
  for (auto layout : {pstb::Layout::Unicode512, pstb::Layout::Unicode4K}) {
    pstb::Store s;
    pstb::Message embedded{.subject = "inner"};
    pstb::Message m{.subject = "outer"};
    m.recipients = {{.address = {.name = "A", .address = "a@example.com"}},
                    {.address = {.name = "B", .address = "b@example.com"}, .type = 2}};
    // 20,000 bytes is more than one block of the 512-byte-page layout can hold, so there the data
    // has to be joined from several blocks.
    m.attachments = {{.filename = "big.bin", .data = pstb::Bytes(20'000, 0x42)},
                     {.filename = "inner", .method = 5, .embedded = std::make_shared<pstb::Message>(embedded)}};
    s.folders = {pstb::Folder{.name = "Inbox", .messages = {m}}};
    const pstb::BuiltStore built = pstb::build(s, layout);
    auto file = PstFile::open(std::make_unique<MemorySource>(built.bytes), make_open_options());
    ASSERT_TRUE(file) << file.error();

    const auto counts = fixtures::copy_every_node(*file);
    // Recipient table, attachment table, two attachments, the embedded
    // message and the tables below it.
    EXPECT_GE(counts.subnodes, 5u);

    const std::optional<NodeEntry> message = file->nodes().find(built.store.message("Inbox"));
    ASSERT_TRUE(message);
    // The message's bid_sub leads to its subnode tree, where its tables and attachments are kept.
    auto subnodes = read_subnode_tree(*file, message->bid_sub);
    ASSERT_TRUE(subnodes) << subnodes.error();
    const SubnodeEntry* recipients = subnodes->find(0x692);
    ASSERT_NE(recipients, nullptr);
    auto table = read_logical_node(*file, recipients->bid_data, recipients->bid_sub, file->options());
    ASSERT_TRUE(table) << table.error();
    ASSERT_TRUE(std::holds_alternative<logical::Table>(*table));
    // One row for each recipient given above.
    EXPECT_EQ(std::get<logical::Table>(*table).rows.size(), 2u);

    // The first attachment's data, 20,000 bytes in a subnode of the attachment.
    bool found = false;
    for (const SubnodeEntry& entry : *subnodes) {
      // The low five bits of a node id give its type. The recipient table is passed over here, as
      // 0x692 & 0x1F is 0x12.
      if ((entry.nid & 0x1F) != 0x05) continue;
      auto attachment = read_logical_node(*file, entry.bid_data, entry.bid_sub, file->options());
      ASSERT_TRUE(attachment) << attachment.error();
      for (const LogicalProperty& p : std::get<logical::Properties>(*attachment).properties) {
        // Only the first attachment has this data, so the flag is checked after the loop, not for
        // each attachment.
        if (p.prop_id == 0x3701 && p.value == pstb::Bytes(20'000, 0x42)) found = true;  // PidTagAttachDataBinary
      }
    }
    EXPECT_TRUE(found);
  }
}

}  // namespace
}  // namespace pst
