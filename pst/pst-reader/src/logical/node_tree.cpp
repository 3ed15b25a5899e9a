#include "pst/reader/node_tree.h"

#include <algorithm>

#include "pst/format/ltp/heap.h"
#include "pst/format/ltp/property_context.h"
#include "pst/format/ltp/table_context.h"
#include "pst/format/ndb/block.h"
#include "pst/format/ndb/data_tree.h"
#include "pst/format/ndb/subnode.h"
#include "pst/format/text.h"

namespace pst {
namespace {

using Tree = tl::expected<LogicalTree, CopyError>;

tl::unexpected<CopyError> cannot(std::string reason) {
  return tl::unexpected(CopyError(CopyError::CannotCopy{std::move(reason)}));
}

std::string hex(std::uint32_t nid) { return text::cat("0x", text::Hex{nid, 0}); }

// What one message's read may take, whatever its subnode trees claim: the
// subnode trees on the way down (a tree that names one of them again loops),
// how many subnodes and how many bytes of data kept as bytes.
struct Walk {
  const PstFile& file;
  const OpenOptions& options;
  std::vector<std::uint64_t> path;  // the bid_sub of each node on the way down
  std::uint64_t subnodes = 0;
  std::uint64_t raw_bytes = 0;
  TreeRowSink* rows = nullptr;

  tl::expected<void, CopyError> enter(std::uint64_t bid_sub, std::uint32_t nid) {
    if (path.size() >= kMaxSubnodeNesting) return cannot("subnodes nested too deep");
    if (bid_sub != 0 && std::find(path.begin(), path.end(), bid_sub) != path.end()) {
      return cannot("the subnode tree of subnode " + hex(nid) + " contains itself");
    }
    if (++subnodes > kMaxSubnodesOfMessage) {
      return cannot("more than " + std::to_string(kMaxSubnodesOfMessage) + " subnodes in one message");
    }
    path.push_back(bid_sub);
    return {};
  }
  void leave() { path.pop_back(); }

  Tree tree(std::uint32_t nid, std::uint64_t bid_data, std::uint64_t bid_sub);
  tl::expected<RawSubnode, CopyError> raw(const SubnodeEntry& entry);
  tl::expected<bool, CopyError> holds_context(std::uint64_t bid_data);
};

// A property or table context begins its heap with the heap's signature
// kHeapSignature and the context's own; anything else is data of no form we read.
// A context's signature lies in its first data block, so only that block
// is read here: the whole data is read once, by whichever read takes the
// subnode. A tree is at most two levels of XBLOCKs over its data; anything
// deeper is no context, and the raw read reports what is wrong with it.
tl::expected<bool, CopyError> Walk::holds_context(std::uint64_t bid_data) {
  if (bid_data == 0) return false;
  std::uint64_t first = bid_data;
  for (int level = 0; is_internal_bid(first); ++level) {
    if (level == 2) return false;
    auto tree = read_xblock(file, first, level > 0);
    if (!tree) return tl::unexpected(CopyError(std::move(tree.error())));
    if (tree->children.empty()) return false;
    first = tree->children.front();
  }
  auto block = read_block(file, first);
  if (!block) return tl::unexpected(CopyError(std::move(block.error())));
  return block->size() >= 4 && (*block)[2] == kHeapSignature &&
         ((*block)[3] == kPropertyContextSignature || (*block)[3] == kTableContextSignature);
}

tl::expected<RawSubnode, CopyError> Walk::raw(const SubnodeEntry& entry) {
  RawSubnode out{.nid = entry.nid, .data = {}, .subnodes = {}};
  if (entry.bid_data != 0) {
    auto blocks = read_node_blocks(file, entry.bid_data);
    if (!blocks) return tl::unexpected(CopyError(std::move(blocks.error())));
    std::uint64_t size = 0;
    for (const auto& block : *blocks) size += block.size();
    raw_bytes += size;
    if (raw_bytes > options.max_node_data) {
      return tl::unexpected(
          CopyError(PstError(err::TooLarge{raw_bytes, options.max_node_data, "subnode data of one message"})));
    }
    out.data.reserve(static_cast<std::size_t>(size));
    for (const auto& block : *blocks) out.data.insert(out.data.end(), block.begin(), block.end());
  }
  if (entry.bid_sub != 0) {
    auto map = read_subnode_tree(file, entry.bid_sub);
    if (!map) return tl::unexpected(CopyError(std::move(map.error())));
    for (const SubnodeEntry& child : *map) {
      if (auto in = enter(child.bid_sub, child.nid); !in) return tl::unexpected(std::move(in.error()));
      auto sub = raw(child);
      leave();
      if (!sub) return tl::unexpected(std::move(sub.error()));
      out.subnodes.push_back(std::move(*sub));
    }
  }
  return out;
}

Tree Walk::tree(std::uint32_t nid, std::uint64_t bid_data, std::uint64_t bid_sub) {
  // The map is read once for the node's values and its other subnodes both:
  // each read of it is a copy out of the file's cache, under a lock every
  // reading thread shares.
  SubnodeMap map;
  std::vector<std::uint32_t> referenced;
  auto node = read_logical_node(file, bid_data, bid_sub, options, map, referenced, rows);
  if (!node) return tl::unexpected(std::move(node.error()));
  LogicalTree tree{.nid = nid, .node = std::move(*node), .subnodes = {}, .raw = {}};
  for (const SubnodeEntry& entry : map) {
    const bool structural = is_structural_subnode(entry.nid);
    if (!structural && std::binary_search(referenced.begin(), referenced.end(), entry.nid)) continue;
    if (auto in = enter(entry.bid_sub, entry.nid); !in) return tl::unexpected(std::move(in.error()));
    std::optional<CopyError> failed;
    if (structural) {
      auto child = this->tree(entry.nid, entry.bid_data, entry.bid_sub);
      if (child) {
        tree.subnodes.push_back(std::move(*child));
      } else {
        failed = std::move(child.error());
      }
    } else {
      // A subnode no value names and of no type we know: a context is read
      // as a node, anything else (or a context that does not read) kept as
      // its bytes, so that nothing the message owns is left behind.
      auto context = holds_context(entry.bid_data);
      bool done = false;
      if (!context) {
        failed = std::move(context.error());
        done = true;
      } else if (*context) {
        const std::size_t depth = path.size();
        const std::uint64_t counted = subnodes;
        const std::size_t tables = rows != nullptr ? rows->tables() : 0;
        if (auto child = this->tree(entry.nid, entry.bid_data, entry.bid_sub)) {
          tree.subnodes.push_back(std::move(*child));
          done = true;
        } else {
          path.resize(depth);
          subnodes = counted;
          if (rows != nullptr) rows->back_to(tables);
        }
      }
      if (!done) {
        if (auto kept = raw(entry)) {
          tree.raw.push_back(std::move(*kept));
        } else {
          failed = std::move(kept.error());
        }
      }
    }
    leave();
    if (failed) return tl::unexpected(std::move(*failed));
  }
  return tree;
}

}  // namespace

tl::expected<LogicalTree, CopyError> read_node_tree(const PstFile& file, std::uint32_t nid,
                                                    const OpenOptions& options) {
  const std::optional<NodeEntry> entry = file.nodes().find(nid);
  if (!entry) return tl::unexpected(CopyError(PstError(err::NodeNotFound{nid, "message"})));
  return read_node_tree(file, nid, entry->bid_data, entry->bid_sub, options);
}

tl::expected<LogicalTree, CopyError> read_node_tree(const PstFile& file, std::uint32_t nid, const OpenOptions& options,
                                                    TreeRowSink& rows) {
  const std::optional<NodeEntry> entry = file.nodes().find(nid);
  if (!entry) return tl::unexpected(CopyError(PstError(err::NodeNotFound{nid, "message"})));
  Walk walk{.file = file, .options = options, .path = {entry->bid_sub}, .subnodes = 0, .raw_bytes = 0, .rows = &rows};
  return walk.tree(nid, entry->bid_data, entry->bid_sub);
}

tl::expected<LogicalTree, CopyError> read_node_tree(const PstFile& file, std::uint32_t nid, std::uint64_t bid_data,
                                                    std::uint64_t bid_sub, const OpenOptions& options) {
  Walk walk{.file = file, .options = options, .path = {bid_sub}, .subnodes = 0, .raw_bytes = 0, .rows = nullptr};
  return walk.tree(nid, bid_data, bid_sub);
}

}  // namespace pst
