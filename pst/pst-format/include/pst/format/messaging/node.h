// Nodes by NID: the only way the layers above reach a node. A NID becomes a
// read node (its heap and subnode map), a node opened as a property context,
// or an opened table context.
//
// Where errors gain the node's NID: `read_node` returns every error as it
// came (only its not-found error names the NID, in its own text);
// `open_node_context` and `open_table` wrap every error as `InNode` with the
// NID they were asked for, unless it already is one, so an error is wrapped
// once and keeps the innermost NID.
//
// Nothing is cached here: each call reads the node's data and subnode trees
// again (the subnode layer keeps its own per-file caches). Like every reader
// of a `PstFile`, these may run on several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "pst/format/ltp/heap.h"
#include "pst/format/ltp/property_context.h"
#include "pst/format/ltp/table_context.h"
#include "pst/format/ndb/pst_file.h"
#include "pst/format/ndb/subnode_map.h"

namespace pst {

struct Node {
  HeapOnNode heap;
  SubnodeMap subnodes;  // empty when the node has no subnode tree
};

// A node opened as a property context. `file` is the file it was read from;
// it must outlive the context and is never null.
struct NodeContext {
  Node node;
  const PstFile* file;
  PropertyContext properties;
  std::uint32_t nid;
  // The node's subnode tree when it has not been read into `node.subnodes`
  // yet (open_node_properties); 0 when there is none left to read.
  std::uint64_t unread_subnodes = 0;
};

// Labels name the kind of node the caller wants, in the not-found error;
// they are static texts ("message store", "folder", "message", "table").
inline constexpr std::string_view kTableLabel = "table";

// The node's data blocks as a heap, and its subnode map. A NID missing from
// the node index is PST-M001 with `label`; every other error is unchanged.
[[nodiscard]] Result<Node> read_node(const PstFile& file, std::uint32_t nid, std::string_view label);

// `read_node` and `open_property_context`, errors wrapped with `nid`.
[[nodiscard]] Result<NodeContext> open_node_context(const PstFile& file, std::uint32_t nid, std::string_view label);

// `open_node_context`, except that the node's subnode tree is read only when
// a value that lives in a subnode is asked for, and then each time. For a
// caller that reads a few small values of many nodes (a folder's listing):
// most of them never need the tree, and a fault in it then goes unnoticed.
[[nodiscard]] Result<NodeContext> open_node_properties(const PstFile& file, std::uint32_t nid, std::string_view label);

// None when the node index has no such NID: a folder without a table simply
// has none. Otherwise the node is read ("table") and opened as a table
// context, errors wrapped with `nid`. The node is dropped: a caller that
// needs the values behind reference cells reads it again with `read_node`.
[[nodiscard]] Result<std::optional<TableContext>> open_table(const PstFile& file, std::uint32_t nid,
                                                             std::uint64_t max_rows);

}  // namespace pst
