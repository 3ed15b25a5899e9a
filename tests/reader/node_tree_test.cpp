// A message read as a tree: its structural subnodes (recipient table,
// attachment table, attachments, embedded messages) as trees of their own,
// its value subnodes folded into the values that name them, and every other
// subnode it owns (an OLE object, one of a type nothing names) kept whole.
#include <gtest/gtest.h>

#include <memory>

#include "pst/format/byte_source.h"
#include "pst/format/le.h"
#include "pst/format/messaging/store.h"
#include "pst/reader/node_tree.h"
#include "pstb/store.h"

namespace pst {
namespace {

// Lists the direct children only, in the tree's order; subnodes kept whole are in raw and do not
// appear.
std::vector<std::uint32_t> nids_of(const LogicalTree& tree) {
  std::vector<std::uint32_t> out;
  for (const LogicalTree& child : tree.subnodes) out.push_back(child.nid);
  return out;
}

// The node must be a property context: std::get throws on a table. The pointer leads into the tree
// and is valid only as long as the tree is.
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
  // The 9,000 characters are stored as UTF-16, two bytes each.
  EXPECT_EQ(body->value.size(), 18000u);
  // Two attachments, their table and the recipient table; no value subnode.
  ASSERT_EQ(tree->subnodes.size(), 4u);
  for (std::uint32_t child : nids_of(*tree)) EXPECT_TRUE(is_structural_subnode(child)) << std::hex << child;
  // 0x671 is the attachment table and 0x692 the recipient table; the other two children are
  // attachments and must be property contexts.
  for (const LogicalTree& child : tree->subnodes)
    EXPECT_EQ(std::holds_alternative<logical::Table>(child.node), child.nid == 0x671 || child.nid == 0x692);
  std::size_t embedded = 0;
  for (const LogicalTree& child : tree->subnodes) {
    // The low five bits of a node ID are its type, and 0x05 is an attachment.
    if ((child.nid & 0x1F) != 0x05) continue;
    const LogicalProperty* data = find(child, 0x3701);
    ASSERT_NE(data, nullptr);
    // Property 0x3701 is binary for a plain attachment, with the content folded into the value.
    // For an embedded message it is an object whose value only names a subnode.
    if (data->prop_type == 0x0102) {
      EXPECT_EQ(data->value, pstb::Bytes(20000, 9));
      EXPECT_TRUE(child.subnodes.empty());
    } else {
      ++embedded;
      ASSERT_EQ(child.subnodes.size(), 1u);
      EXPECT_EQ(child.subnodes[0].nid & 0x1F, 0x04u);
      // The object value begins with the little-endian ID of the subnode that holds the message,
      // so it must match the child found in the tree.
      EXPECT_EQ(read_u32_le(data->value, 0), child.subnodes[0].nid);
      const std::vector<std::uint32_t> inner_nids = nids_of(child.subnodes[0]);
      // The inner message has an attachment of its own, so its attachment table must appear one
      // level further down, which shows that the reading goes on below embedded messages.
      EXPECT_NE(std::find(inner_nids.begin(), inner_nids.end(), 0x671u), inner_nids.end());
    }
  }
  EXPECT_EQ(embedded, 1u);

  // The ID has the type of a message, 0x04, but no node in the file bears it. pst() is checked
  // before use because it is null for errors that are not format errors.
  auto missing = read_node_tree(*file, 0x7FFFE4, file->options());
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().pst(), nullptr);
  EXPECT_EQ(diagnostic_code(*missing.error().pst()), "PST-M001");
}

// Different seeds give different bytes, so data mixed up between two subnodes would show: seed 1
// starts 1, 12, 23 and seed 2 starts 2, 13, 24.
pstb::Bytes pattern(std::size_t size, std::uint8_t seed) {
  pstb::Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 11);
  return b;
}

struct Built {
  pstb::BuiltStore built;
  PstFile file;
  std::uint32_t nid;
};

// Builds a store with one message and opens it. A failure throws, since a function that returns a
// value cannot use ASSERT, and the test framework reports the exception as a failed test.
Built build_one(const pstb::Message& m, pstb::Layout layout = pstb::Layout::Unicode512) {
  pstb::Store s;
  s.folders.push_back({.name = "Inbox", .messages = {m}});
  pstb::BuiltStore built = pstb::build(s, layout);
  auto file = PstFile::open(std::make_unique<MemorySource>(built.bytes), make_open_options());
  if (!file) throw std::runtime_error(file.error().to_string());
  // The ID is taken before the return statement moves the built store away.
  const std::uint32_t nid = built.store.message("Inbox");
  return {std::move(built), std::move(*file), nid};
}

TEST(NodeTree, ObjectsAndSubnodesOfAnyTypeAreKeptWhole) {
  for (const pstb::Layout layout : {pstb::Layout::Unicode512, pstb::Layout::Unicode4K}) {
    pstb::Message m;
    m.subject = "objects";
    m.attachments.push_back({.filename = "ole", .object = pattern(20000, 1)});
    pstb::Node unnamed;
    // An ID is an index shifted left by five bits plus a type: 0x40 and 0x17 give 0x817, and the
    // inner node below gets 0x836.
    unnamed.nid = (0x40u << 5) | 0x17;
    unnamed.data = pstb::NodeData::of(pattern(9000, 2));
    pstb::Node inner;
    inner.nid = (0x41u << 5) | 0x16;
    inner.data = pstb::NodeData::of(pattern(10, 3));
    // push_back copies, so the inner node must be added before its parent is added to the message;
    // a later change to either would not reach the copy.
    unnamed.subnodes.push_back(inner);
    m.subnodes.push_back(unnamed);
    const Built b = build_one(m, layout);
    auto tree = read_node_tree(b.file, b.nid, b.file.options());
    ASSERT_TRUE(tree) << tree.error();
    ASSERT_EQ(tree->raw.size(), 1u);
    EXPECT_EQ(tree->raw[0].nid, unnamed.nid);
    EXPECT_EQ(tree->raw[0].data, pattern(9000, 2));
    ASSERT_EQ(tree->raw[0].subnodes.size(), 1u);
    EXPECT_EQ(tree->raw[0].subnodes[0].data, pattern(10, 3));
    // The message has a single attachment, so the loop can find only one.
    const LogicalTree* attachment = nullptr;
    for (const LogicalTree& child : tree->subnodes) {
      if ((child.nid & 0x1F) == 0x05) attachment = &child;
    }
    ASSERT_NE(attachment, nullptr);
    const LogicalProperty* object = find(*attachment, 0x3701);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->prop_type, 0x000D);
    // The object's value holds just an ID; its 20,000 bytes are kept in the attachment's own raw
    // list, not in the message's.
    ASSERT_EQ(attachment->raw.size(), 1u);
    EXPECT_EQ(attachment->raw[0].nid, read_u32_le(object->value, 0));
    EXPECT_EQ(attachment->raw[0].data, pattern(20000, 1));
    // The bytes kept count against the limit of a node's values.
    OpenOptions small = b.file.options();
    // The unnamed subnodes take 9,000 + 10 bytes and would fit; the object's 20,000 bytes exceed
    // the limit by themselves.
    small.max_node_data = 15000;
    auto limited = read_node_tree(b.file, b.nid, small);
    ASSERT_FALSE(limited);
    ASSERT_NE(limited.error().pst(), nullptr);
    EXPECT_EQ(diagnostic_code(*limited.error().pst()), "PST-N018");
  }
}

// A subnode whose own subnode tree is its message's: the read fails with
// the subnode trees' own code instead of going round.
TEST(NodeTree, ASubnodeTreeThatContainsItselfFails) {
  pstb::Message m;
  m.subject = "loop";
  m.recipients.push_back({.address = {.name = "Bob", .address = "bob@example.com"}});
  pstb::Node looping;
  looping.nid = (0x40u << 5) | 0x17;
  looping.data = pstb::NodeData::of(pattern(50, 5));
  m.subnodes.push_back(looping);
  // The first build serves only to learn the block ID of the message's subnode tree, which is not
  // known until the store is laid out.
  const Built first = build_one(m);
  const std::optional<NodeEntry> entry = first.file.nodes().find(first.nid);
  ASSERT_TRUE(entry);
  // Built again the same way, the subnode names the message's own tree.
  m.subnodes[0].bid_sub = entry->bid_sub;
  const Built b = build_one(m);
  // The test depends on both builds giving the tree the same block ID. If the ID had moved, the
  // subnode would name some other block and there would be no loop to detect.
  ASSERT_EQ(b.file.nodes().find(b.nid)->bid_sub, entry->bid_sub);
  auto tree = read_node_tree(b.file, b.nid, b.file.options());
  ASSERT_FALSE(tree);
  ASSERT_NE(tree.error().pst(), nullptr) << tree.error();
  EXPECT_EQ(diagnostic_code(*tree.error().pst()), "PST-N017");
}

}  // namespace
}  // namespace pst
