// A node read whole with the subnodes that are part of its structure, for
// copying it into another file.
//
// Which subnodes are structure and which hold values is decided by the NID
// type alone: recipient tables (0x12), attachment tables (0x11), attachments
// (0x05) and embedded messages (0x04, 0x08) are structure and come back as
// trees of their own, read the same way; every other subnode (0x1F and the
// rest) holds a value or a Row Matrix that `read_logical_node` already folded
// into the node's properties or cells, so it is not returned.
#pragma once

#include <cstdint>

#include "pst/reader/logical.h"

namespace pst {

// Whether a subnode of this NID is read as a tree of its own.
[[nodiscard]] constexpr bool is_structural_subnode(std::uint32_t nid) noexcept {
  switch (nid & 0x1F) {
    case 0x04:  // an embedded message
    case 0x08:  // an embedded associated message
    case 0x05:  // an attachment
    case 0x11:  // the attachment table
    case 0x12:  // the recipient table
      return true;
    default:
      return false;
  }
}

// Node `nid` of the node index with its structural subnodes. The tree is at
// most as deep as subnode trees may nest. A missing NID is PST-M001.
[[nodiscard]] tl::expected<LogicalTree, CopyError> read_node_tree(const PstFile& file, std::uint32_t nid,
                                                                  const OpenOptions& options);

// The same for a node named by its two BIDs (a subnode, say); `nid` is only
// put into the result.
[[nodiscard]] tl::expected<LogicalTree, CopyError> read_node_tree(const PstFile& file, std::uint32_t nid,
                                                                  std::uint64_t bid_data, std::uint64_t bid_sub,
                                                                  const OpenOptions& options);

}  // namespace pst
