// A message read as a tree: its structural subnodes (recipient table,
// attachment table, attachments, embedded messages) as trees of their own,
// its value subnodes folded into the values that name them.
#include "pst/reader/node_tree.h"

#include <gtest/gtest.h>

#include <memory>

#include "pst/format/byte_source.h"
#include "pst/format/le.h"
#include "pst/format/messaging/store.h"
#include "pstb/store.h"

namespace pst {
namespace {

std::vector<std::uint32_t> nids_of(const LogicalTree& tree) {
  std::vector<std::uint32_t> out;
  for (const LogicalTree& child : tree.subnodes) out.push_back(child.nid);
  return out;
}

const LogicalProperty* find(const LogicalTree& tree, std::uint16_t id) {
  for (const LogicalProperty& p : std::get<logical::Properties>(tree.node).properties)
    if (p.prop_id == id) return &p;
  return nullptr;
}

TEST(NodeTree, AMessageWithItsStructureAndItsValuesInPlace) {
  auto inner = std::make_shared<pstb::Message>();
  inner->subject = "inner";
  inner->attachments.push_back({.filename = "deep.bin", .data = pstb::Bytes(5000, 7)});
  pstb::Message m;
  m.subject = "outer";
  m.body = std::string(9000, 'b');  // a value subnode of its own
  m.recipients.push_back({.address = {.name = "Bob", .address = "bob@example.com"}});
  m.attachments.push_back({.filename = "big.bin", .data = pstb::Bytes(20000, 9)});
  m.attachments.push_back({.filename = "inner.msg", .embedded = inner});
  pstb::Store s;
  s.folders.push_back({.name = "Inbox", .messages = {m}});
  const pstb::BuiltStore built = pstb::build(s, pstb::Layout::Unicode512);
  auto file = PstFile::open(std::make_unique<MemorySource>(built.bytes), make_open_options());
  ASSERT_TRUE(file) << file.error();
  const std::uint32_t nid = built.store.message("Inbox");

  auto tree = read_node_tree(*file, nid, file->options());
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(tree->nid, nid);
  const LogicalProperty* body = find(*tree, 0x1000);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->value.size(), 18000u);
  // Two attachments, their table and the recipient table; no value subnode.
  ASSERT_EQ(tree->subnodes.size(), 4u);
  for (std::uint32_t child : nids_of(*tree)) EXPECT_TRUE(is_structural_subnode(child)) << std::hex << child;
  for (const LogicalTree& child : tree->subnodes)
    EXPECT_EQ(std::holds_alternative<logical::Table>(child.node), child.nid == 0x671 || child.nid == 0x692);
  std::size_t embedded = 0;
  for (const LogicalTree& child : tree->subnodes) {
    if ((child.nid & 0x1F) != 0x05) continue;
    const LogicalProperty* data = find(child, 0x3701);
    ASSERT_NE(data, nullptr);
    if (data->prop_type == 0x0102) {
      EXPECT_EQ(data->value, pstb::Bytes(20000, 9));
      EXPECT_TRUE(child.subnodes.empty());
    } else {
      ++embedded;
      ASSERT_EQ(child.subnodes.size(), 1u);
      EXPECT_EQ(child.subnodes[0].nid & 0x1F, 0x04u);
      EXPECT_EQ(read_u32_le(data->value, 0), child.subnodes[0].nid);
      const std::vector<std::uint32_t> inner_nids = nids_of(child.subnodes[0]);
      EXPECT_NE(std::find(inner_nids.begin(), inner_nids.end(), 0x671u), inner_nids.end());
    }
  }
  EXPECT_EQ(embedded, 1u);

  auto missing = read_node_tree(*file, 0x7FFFE4, file->options());
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().pst(), nullptr);
  EXPECT_EQ(diagnostic_code(*missing.error().pst()), "PST-M001");
}

}  // namespace
}  // namespace pst
