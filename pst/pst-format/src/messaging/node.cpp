/*
 * Turns a node ID into a heap with its subnodes, or into a property or table context opened on
 * that heap. The path is shared: look the NID up in the node index, read the entry's data blocks,
 * open them as a heap, then read the subnode tree unless the caller puts that off. The context
 * openers and open_table add the NID to an error, while read_node hands it back as it came,
 * leaving that to its callers.
 */
#include "pst/format/messaging/node.h"

#include "pst/format/ndb/data_tree.h"
#include "pst/format/ndb/subnode.h"

namespace pst {
namespace {

template <class T>
Result<T> wrapped(Result<T> result, std::uint32_t nid) {
  if (result) return result;
  return fail(PstError::in_node(std::move(result.error()), nid));
}

// Later leaves the node's subnode map empty and passes the tree's block ID on in the context
// instead.
enum class Subnodes { Read, Later };

Result<NodeEntry> find_node(const PstFile& file, std::uint32_t nid, std::string_view label) {
  const std::optional<NodeEntry> entry = file.nodes().find(nid);
  if (!entry) return fail(err::NodeNotFound{nid, label});
  return *entry;
}

Result<Node> read_node_entry(const PstFile& file, const NodeEntry& entry, Subnodes when) {
  auto blocks = read_node_blocks(file, entry.bid_data);
  if (!blocks) return fail(std::move(blocks.error()));
  auto heap = open_heap_on_node(std::move(*blocks), file.layout().max_block_data, file.layout().wide_hids);
  if (!heap) return fail(std::move(heap.error()));
  SubnodeMap subnodes;
  // A bid_sub of 0 means the node has no subnode tree, so the map stays empty.
  if (entry.bid_sub != 0 && when == Subnodes::Read) {
    auto map = read_subnode_tree(file, entry.bid_sub);
    if (!map) return fail(std::move(map.error()));
    subnodes = std::move(*map);
  }
  return Node{std::move(*heap), std::move(subnodes)};
}

Result<NodeContext> open_context_node(const PstFile& file, std::uint32_t nid, std::string_view label, Subnodes when) {
  auto entry = find_node(file, nid, label);
  if (!entry) return fail(std::move(entry.error()));
  auto node = read_node_entry(file, *entry, when);
  if (!node) return fail(std::move(node.error()));
  auto properties = open_property_context(node->heap);
  if (!properties) return fail(std::move(properties.error()));
  // Nonzero only when a tree exists and was skipped: pc_find_property takes 0 as leave to use the
  // node's own map.
  const std::uint64_t unread = when == Subnodes::Later ? entry->bid_sub : 0;
  return NodeContext{std::move(*node), &file, std::move(*properties), nid, unread};
}

Result<TableContext> open_table_node(const PstFile& file, std::uint32_t nid, std::uint64_t max_rows) {
  auto node = read_node(file, nid, kTableLabel);
  if (!node) return fail(std::move(node.error()));
  // Borrows the local node, so it must not be called after this function returns.
  const SubnodeBlocksReader reader = [&](std::uint32_t subnode) {
    return read_subnode_blocks(node->subnodes, file, subnode);
  };
  return open_table_context(node->heap, max_rows, reader);
}

}  // namespace

Result<Node> read_node(const PstFile& file, std::uint32_t nid, std::string_view label) {
  auto entry = find_node(file, nid, label);
  if (!entry) return fail(std::move(entry.error()));
  return read_node_entry(file, *entry, Subnodes::Read);
}

Result<NodeContext> open_node_context(const PstFile& file, std::uint32_t nid, std::string_view label) {
  return wrapped(open_context_node(file, nid, label, Subnodes::Read), nid);
}

Result<NodeContext> open_node_properties(const PstFile& file, std::uint32_t nid, std::string_view label) {
  return wrapped(open_context_node(file, nid, label, Subnodes::Later), nid);
}

Result<std::optional<TableContext>> open_table(const PstFile& file, std::uint32_t nid, std::uint64_t max_rows) {
  // An absent table is an empty success; without this test find_node would make it a NodeNotFound
  // error.
  if (!file.nodes().find(nid)) return std::optional<TableContext>();
  auto table = wrapped(open_table_node(file, nid, max_rows), nid);
  if (!table) return fail(std::move(table.error()));
  return std::optional<TableContext>(std::move(*table));
}

}  // namespace pst
