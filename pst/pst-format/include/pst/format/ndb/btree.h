// The walk of a node or block B-tree (MS-PST 2.2.2.7.7): every page is read
// once, checked, and its leaf entries handed to a visitor that loads them
// into an index. Depth-first and recursive; its depth is bounded by the
// options' max_btree_depth + 1 pages, and no page is read twice (which also
// stops cycles).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "pst/format/byte_source.h"
#include "pst/format/ndb/index.h"
#include "pst/format/ndb/open_options.h"
#include "pst/format/page/btree_page.h"

namespace pst {

// Called for each entry index of each leaf page, in key order, with the
// page above the leaf (none when the leaf is the root).
using LeafVisitor = std::function<Result<void>(const BTreePage& page, std::size_t entry, const BTreePage* parent)>;

// Walks the tree at `root`, whose pages must all have `page_type`. Returns
// the offsets of every page visited (in no particular order; the leaves only
// if `list_leaves`) or the first fault; a fault ends the walk, and what the
// visitor loaded is then stale.
[[nodiscard]] Result<std::vector<std::uint64_t>> walk_btree(const ReadAt& source, Bref root, std::uint8_t page_type,
                                                            const PageLayout& layout, const OpenOptions& options,
                                                            const LeafVisitor& visitor, bool list_leaves = true);

// The two visitors of an open. The walk's key checks guarantee that a NID
// reaches the node index once; BIDs that differ only in bit 0 pass them and
// are caught here (PST-N008).
[[nodiscard]] Result<void> visit_node_entry(NodeIndex& index, const BTreePage& page, std::size_t entry,
                                            const BTreePage* parent);
[[nodiscard]] Result<void> visit_block_entry(std::uint64_t file_eof, const PageLayout& layout, BlockIndex& index,
                                             const BTreePage& page, std::size_t entry, const BTreePage* parent);

}  // namespace pst
