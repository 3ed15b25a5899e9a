// A node read whole with every subnode it owns, for copying it into another
// file.
//
// Recipient tables (0x12), attachment tables (0x11), attachments (0x05) and
// embedded messages (0x04, 0x08) are structure and come back as trees of
// their own, read the same way. A subnode that one of the node's values or
// its Row Matrix was read from is folded into the node's properties or cells
// by `read_logical_node` and not returned. Every other subnode, of any NID
// type (an OLE object that PidTagAttachDataObject names, or one nothing
// names), is the node's too: read as a tree where its data is a property or
// table context, else kept as its bytes (`RawSubnode`) with its own subnodes.
// A subnode tree that contains itself, more than kMaxSubnodesOfMessage
// subnodes, or more bytes kept as bytes than max_node_data fail the read.
#pragma once

#include <cstdint>

#include "pst/reader/logical.h"

namespace pst {

inline constexpr std::uint64_t kMaxSubnodesOfMessage = 173'400;

// Whether a subnode of this NID is read as a tree of its own.
[[nodiscard]] constexpr bool is_structural_subnode(std::uint32_t nid) noexcept {
  switch (nid & 0x1F) {
    case 0x04:  // an embedded message
    case 0x08:  // an embedded associated message
    case 0x05:  // an attachment
    case 0x11:  // the attachment table
    case 0x12:  // the recipient table
      return true;
    default: return false;
  }
}

// Node `nid` of the node index with its structural subnodes. The tree is at
// most as deep as subnode trees may nest. A missing NID is PST-M001.
[[nodiscard]] tl::expected<LogicalTree, CopyError> read_node_tree(const PstFile& file, std::uint32_t nid,
                                                                  const OpenOptions& options);

// A sink for the tables of a whole tree, which meets them in the tree's own
// order (a node's table before its subnodes'). A subnode read as a node whose
// read then fails is kept as its bytes instead: the tables it gave are taken
// back (`back_to` the count `tables` said before it).
class TreeRowSink : public RowSink {
 public:
  [[nodiscard]] virtual std::size_t tables() const = 0;  // how many have ended
  virtual void back_to(std::size_t tables) = 0;
};

// The same with every table's rows given to `rows` in place of the tree's
// keeping them.
[[nodiscard]] tl::expected<LogicalTree, CopyError> read_node_tree(const PstFile& file, std::uint32_t nid,
                                                                  const OpenOptions& options, TreeRowSink& rows);

// The same for a node named by its two BIDs (a subnode, say); `nid` is only
// put into the result.
[[nodiscard]] tl::expected<LogicalTree, CopyError> read_node_tree(const PstFile& file, std::uint32_t nid,
                                                                  std::uint64_t bid_data, std::uint64_t bid_sub,
                                                                  const OpenOptions& options);

}  // namespace pst
