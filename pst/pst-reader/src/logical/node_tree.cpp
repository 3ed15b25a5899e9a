#include "pst/reader/node_tree.h"

#include "pst/format/ndb/subnode.h"

namespace pst {
namespace {

tl::expected<LogicalTree, CopyError> read_tree(const PstFile& file, std::uint32_t nid, std::uint64_t bid_data,
                                               std::uint64_t bid_sub, const OpenOptions& options,
                                               std::uint32_t depth) {
  if (depth > kMaxSubnodeNesting) {
    return tl::unexpected(CopyError(CopyError::CannotCopy{"subnodes nested too deep"}));
  }
  // The map is read once for the node's values and its structural
  // subnodes both: each read of it is a copy out of the file's cache, under
  // a lock every reading thread shares.
  SubnodeMap map;
  auto node = read_logical_node(file, bid_data, bid_sub, options, map);
  if (!node) return tl::unexpected(std::move(node.error()));
  LogicalTree tree{.nid = nid, .node = std::move(*node), .subnodes = {}};
  for (const SubnodeEntry& entry : map) {
    if (!is_structural_subnode(entry.nid)) continue;
    auto child = read_tree(file, entry.nid, entry.bid_data, entry.bid_sub, options, depth + 1);
    if (!child) return tl::unexpected(std::move(child.error()));
    tree.subnodes.push_back(std::move(*child));
  }
  return tree;
}

}  // namespace

tl::expected<LogicalTree, CopyError> read_node_tree(const PstFile& file, std::uint32_t nid,
                                                    const OpenOptions& options) {
  const std::optional<NodeEntry> entry = file.nodes().find(nid);
  if (!entry) return tl::unexpected(CopyError(PstError(err::NodeNotFound{nid, "message"})));
  return read_tree(file, nid, entry->bid_data, entry->bid_sub, options, 1);
}

tl::expected<LogicalTree, CopyError> read_node_tree(const PstFile& file, std::uint32_t nid, std::uint64_t bid_data,
                                                    std::uint64_t bid_sub, const OpenOptions& options) {
  return read_tree(file, nid, bid_data, bid_sub, options, 1);
}

}  // namespace pst
