#include "pst/format/messaging/folder.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "pst/format/le.h"
#include "pst/format/ltp/bth.h"
#include "pst/format/messaging/debug_text.h"
#include "pst/format/messaging/node.h"
#include "pst/format/messaging/properties.h"
#include "pst/format/ndb/block.h"
#include "pst/format/ndb/data_tree.h"
#include "pst/format/ndb/subnode.h"
#include "pst/format/text.h"

namespace pst {
namespace {

using text::cat;
using text::Hex;

tl::unexpected<PstError> wrapped(PstError error, std::uint32_t nid) {
  return fail(PstError::in_node(std::move(error), nid));
}

// What the walk keeps of a folder's hierarchy table while it walks the
// children. The table node is read once; its heap and rows are released
// before the first child is entered, so a deep tree holds per level only
// these few bytes per row and the names.
struct Hierarchy {
  struct Row {
    std::uint32_t nid = 0;
    std::optional<std::uint32_t> name_ref;  // the HNID of a name cell, when the row has one
  };
  std::uint32_t table_nid = 0;
  std::vector<Row> rows;
  // Names kept in the table's heap, by HID, decoded once however many rows
  // share one; their bytes are bounded by the heap's size.
  std::unordered_map<std::uint32_t, Result<std::string>> heap_names;
  // Names kept in subnodes are read one at a time, when their row is due.
  SubnodeMap subnodes;
};

// The folder's hierarchy table, or none when the node index has none.
Result<std::optional<Hierarchy>> read_hierarchy(const FolderWalk& walk, std::uint32_t folder) {
  Hierarchy hierarchy;
  hierarchy.table_nid = with_nid_type(folder, kNidTypeHierarchyTable);
  if (!walk.file.nodes().find(hierarchy.table_nid)) return std::optional<Hierarchy>();

  auto node = read_node(walk.file, hierarchy.table_nid, kTableLabel);
  if (!node) return wrapped(std::move(node.error()), hierarchy.table_nid);
  auto table = open_table_context(node->heap, walk.options.max_table_rows, [&](std::uint32_t nid) {
    return read_subnode_blocks(node->subnodes, walk.file, nid);
  });
  if (!table) return wrapped(std::move(table.error()), hierarchy.table_nid);

  const auto name_column = std::find_if(table->columns.begin(), table->columns.end(),
                                        [](const ColumnDesc& c) { return c.tag == kTagDisplayName; });
  hierarchy.rows.reserve(table->rows.size());
  for (const TableRow& row : table->rows) {
    Hierarchy::Row kept{.nid = row.row_id, .name_ref = std::nullopt};
    if (name_column != table->columns.end()) {
      // A PT_UNICODE cell always holds a reference; inline bytes would be a
      // cell of another type and are not compared.
      const CellValue cell = read_row_cell(table->ceb_offset, row.bytes, *name_column);
      if (const auto* ref = std::get_if<cell::Reference>(&cell)) kept.name_ref = ref->hnid;
    }
    if (kept.name_ref && *kept.name_ref != 0 && !hnid_is_subnode(*kept.name_ref) &&
        !hierarchy.heap_names.contains(*kept.name_ref)) {
      auto bytes = resolve_hid(node->heap, *kept.name_ref);
      hierarchy.heap_names.emplace(*kept.name_ref, bytes ? decode_utf16_name(*bytes, folder, tag::kDisplayName)
                                                         : wrapped(std::move(bytes.error()), folder));
    }
    hierarchy.rows.push_back(kept);
  }
  hierarchy.subnodes = node->subnodes;
  return std::optional<Hierarchy>(std::move(hierarchy));
}

// The name a hierarchy row lists; a failed read names the containing folder.
Result<std::string> listed_name(const FolderWalk& walk, const Hierarchy& hierarchy, std::uint32_t folder,
                                std::uint32_t hnid) {
  if (hnid == 0) return std::string();
  if (!hnid_is_subnode(hnid)) return hierarchy.heap_names.at(hnid);
  auto bytes = read_subnode_value(hierarchy.subnodes, walk.file, hnid);
  if (!bytes) return wrapped(std::move(bytes.error()), folder);
  return decode_utf16_name(*bytes, folder, tag::kDisplayName);
}

struct FolderProperties {
  std::string name;
  bool name_mended = false;  // an unpaired surrogate read as U+FFFD
  std::uint64_t content_count = 0;
  std::uint64_t unread_count = 0;
  bool has_subfolders = false;
};

// Reads the folder's own properties; its context is released on return.
Result<FolderProperties> read_folder_properties(const PstFile& file, std::uint32_t nid) {
  auto ctx = open_node_context(file, nid, "folder");
  if (!ctx) return fail(std::move(ctx.error()));
  FolderProperties props;
  auto name = pc_get_display_name(*ctx);
  if (!name) return fail(std::move(name.error()));
  props.name = std::move(*name);
  if (auto stored = pc_find_property(*ctx, tag::kDisplayName, kPtypString); stored && *stored) {
    props.name_mended = utf16_name_mended(**stored);
  }
  for (auto [prop_id, count] : {std::pair{tag::kContentCount, &props.content_count},
                                std::pair{tag::kContentUnreadCount, &props.unread_count}}) {
    auto stored = pc_get_i32(*ctx, prop_id);
    if (!stored) return fail(std::move(stored.error()));
    auto checked = count_from_i32(nid, prop_id, *stored);
    if (!checked) return fail(std::move(checked.error()));
    *count = *checked;
  }
  auto has_subfolders = pc_get_has_subfolders(*ctx);
  if (!has_subfolders) return fail(std::move(has_subfolders.error()));
  props.has_subfolders = *has_subfolders;
  return props;
}

// A folder's contents table may hold a row per message of a large mailbox,
// with their texts in its heap: tens of MB that the walk needs only the row
// IDs of. So its heap is read a block at a time, each block judged as
// opening the heap judges it, and only the blocks that hold the table's own
// structure (TCINFO, the row index, a Row Matrix kept in the heap) are kept;
// the others stand in as blocks without allocations, which the table never
// looks into. Its Row Matrix is walked a block at a time too. A structure
// that cannot be followed that way, as in a damaged file, is read whole, so
// that every fault is named as any reader of the table names it.
class TableHeapBlocks {
 public:
  TableHeapBlocks(const PstFile& file, std::vector<std::uint64_t> bids, Bytes first)
      : file_(file), bids_(std::move(bids)) {
    kept_.emplace(0, std::move(first));
  }

  // The allocation `hid` names, its block read when not yet kept; none when
  // anything about it is not as in a sound heap.
  std::optional<ByteView> allocation(std::uint32_t hid) {
    const std::optional<HidPlace> place = hid_place(hid, file_.layout().wide_hids);
    if (!place || place->block >= bids_.size()) return std::nullopt;
    auto at = kept_.find(place->block);
    if (at == kept_.end()) {
      auto block = read_block(file_, bids_[place->block]);
      if (!block) return std::nullopt;
      at = kept_.emplace(place->block, std::move(*block)).first;
    }
    return heap_block_allocation(at->second, place->block, place->index);
  }

  // The heap of the kept blocks; every other block stands in with a page
  // map of no allocations, which any block after the first may have.
  Result<HeapOnNode> heap() && {
    constexpr std::uint16_t kStandInMap = 66;  // past either header a later block can have
    std::vector<Bytes> blocks(bids_.size());
    for (std::size_t n = 0; n < blocks.size(); ++n) {
      if (auto at = kept_.find(n); at != kept_.end()) {
        blocks[n] = std::move(at->second);
        continue;
      }
      Bytes& stand_in = blocks[n];
      stand_in.assign(kStandInMap + 6, 0);
      stand_in[0] = kStandInMap;
      stand_in[kStandInMap + 4] = kStandInMap;  // cAlloc 0, cFree 0, one offset
    }
    return open_heap_on_node(std::move(blocks), file_.layout().max_block_data, file_.layout().wide_hids);
  }

 private:
  const PstFile& file_;
  std::vector<std::uint64_t> bids_;
  std::map<std::size_t, Bytes> kept_;  // never moves a block once kept
};

// Reads every allocation of the row index tree below `hid`, at `level`.
bool follow_row_index(TableHeapBlocks& blocks, std::uint32_t hid, std::uint8_t level, std::size_t key_size,
                      std::unordered_set<std::uint32_t>& visited) {
  if (!visited.insert(hid).second) return false;
  const auto bytes = blocks.allocation(hid);
  if (!bytes || bytes->empty()) return false;
  if (level == 0) return true;
  const std::size_t record_size = key_size + 4;
  if (bytes->size() % record_size != 0) return false;
  for (std::size_t at = 0; at < bytes->size(); at += record_size) {
    if (!follow_row_index(blocks, read_u32_le(*bytes, at + key_size), static_cast<std::uint8_t>(level - 1), key_size,
                          visited))
      return false;
  }
  return true;
}

// Reads every allocation the table's structure lies in, from its TCINFO
// at `user_root`; false at the first that is not as in a sound table.
bool follow_table_structure(TableHeapBlocks& blocks, std::uint32_t user_root) {
  constexpr std::size_t kTcInfoSize = 22;
  const auto info = blocks.allocation(user_root);
  if (!info || info->size() < kTcInfoSize || (*info)[0] != kTableContextSignature) return false;
  const std::uint32_t hid_row_index = read_u32_le(*info, 10);
  const std::uint32_t hnid_rows = read_u32_le(*info, 14);
  if (hnid_rows != 0 && !hnid_is_subnode(hnid_rows) && !blocks.allocation(hnid_rows)) return false;
  // BTHHEADER: bType, cbKey, cbEnt, bIdxLevels, hidRoot.
  const auto header = blocks.allocation(hid_row_index);
  if (!header || header->size() != 8 || (*header)[0] != kBthType || (*header)[3] > kBthMaxIndexLevels) return false;
  const std::uint32_t root = read_u32_le(*header, 4);
  if (root == 0) return true;
  if (const auto top = blocks.allocation(root); top && top->empty()) return true;
  std::unordered_set<std::uint32_t> visited;
  return follow_row_index(blocks, root, (*header)[3], (*header)[1], visited);
}

// The row IDs of the table node `entry`, as table_row_ids gives them; none
// when its structure could not be followed.
Result<std::optional<std::vector<std::uint32_t>>> read_row_ids(const PstFile& file, const NodeEntry& entry,
                                                               std::uint64_t max_rows) {
  using Ids = std::optional<std::vector<std::uint32_t>>;
  // The node's data tree, every block judged as a heap block; the tree's
  // own faults come first, as when the blocks are read whole.
  std::vector<std::uint64_t> bids;
  Bytes first;
  std::optional<PstError> heap_fault;
  auto walked = walk_node_data(file, entry.bid_data, [&](std::uint64_t bid) -> Result<std::uint64_t> {
    auto block = read_block(file, bid);
    if (!block) return fail(std::move(block.error()));
    const std::size_t n = bids.size();
    bids.push_back(bid);
    if (!heap_fault) {
      if (auto judged = check_heap_block(*block, n, file.layout().max_block_data, file.layout().wide_hids); !judged)
        heap_fault = std::move(judged.error());
    }
    const std::size_t size = block->size();
    if (n == 0) first = std::move(*block);
    return size;
  });
  if (!walked) return fail(std::move(walked.error()));
  if (heap_fault) return fail(std::move(*heap_fault));
  SubnodeMap subnodes;
  if (entry.bid_sub != 0) {
    auto map = read_subnode_tree(file, entry.bid_sub);
    if (!map) return fail(std::move(map.error()));
    subnodes = std::move(*map);
  }

  const std::uint32_t user_root = read_u32_le(first, 4);
  TableHeapBlocks blocks(file, std::move(bids), std::move(first));
  if (!follow_table_structure(blocks, user_root)) return Ids();
  auto heap = std::move(blocks).heap();
  if (!heap) return Ids();
  const SubnodeBlocksWalk walk = [&](std::uint32_t nid, const std::function<void(ByteView)>& each) -> Result<void> {
    const SubnodeEntry* subnode = subnodes.find(nid);
    if (subnode == nullptr) return fail(err::ValueRefInvalid{nid, "no such subnode"});  // as the subnode reader says
    return walk_node_data(file, subnode->bid_data, [&](std::uint64_t bid) -> Result<std::uint64_t> {
      auto block = read_block(file, bid);
      if (!block) return fail(std::move(block.error()));
      each(*block);
      return block->size();
    });
  };
  auto ids = table_row_ids(*heap, max_rows, walk);
  if (!ids) return fail(std::move(ids.error()));
  return Ids(std::move(*ids));
}

// Counts the folder's contents table rows, noting the first that is not a
// normal message and keeping those that are. An absent table has no rows.
Result<std::uint64_t> count_contents(FolderWalk& walk, std::uint32_t nid, std::vector<std::uint32_t>& messages) {
  auto ids = contents_row_ids(walk.file, with_nid_type(nid, kNidTypeContentsTable), walk.options.max_table_rows);
  if (!ids) return fail(std::move(ids.error()));
  if (!*ids) return 0;
  const std::vector<std::uint32_t>& rows = **ids;
  bool noted = false;
  if (walk.list_messages) messages.reserve(rows.size());
  for (const std::uint32_t row_id : rows) {
    if (nid_type(row_id) == kNidTypeNormalMessage) {
      if (walk.list_messages) messages.push_back(row_id);
    } else if (!noted) {
      walk.findings.push_back({cat("contents table row 0x", Hex{row_id}, " is not a normal message NID"), nid});
      noted = true;
    }
  }
  return rows.size();
}

// std::string compares as memcmp does: unsigned bytes, a prefix first.
bool name_before(const StoreFolder& a, const StoreFolder& b) {
  return a.name != b.name ? a.name < b.name : a.nid < b.nid;
}

}  // namespace

Result<std::optional<std::vector<std::uint32_t>>> contents_row_ids(const PstFile& file, std::uint32_t nid,
                                                                   std::uint64_t max_rows) {
  using Ids = std::optional<std::vector<std::uint32_t>>;
  const std::optional<NodeEntry> entry = file.nodes().find(nid);
  if (!entry) return Ids();
  auto ids = read_row_ids(file, *entry, max_rows);
  if (!ids) return wrapped(std::move(ids.error()), nid);
  if (*ids) return ids;
  auto table = open_table(file, nid, max_rows);
  if (!table) return fail(std::move(table.error()));
  std::vector<std::uint32_t> whole;
  if (*table) {
    whole.reserve((*table)->rows.size());
    for (const TableRow& row : (*table)->rows) whole.push_back(row.row_id);
  }
  return Ids(std::move(whole));
}

Result<StoreFolder> check_folder(FolderWalk& walk, std::uint32_t nid, std::optional<std::uint32_t> parent,
                                 std::uint64_t depth) {
  if (depth > kMaxFolderDepth) return fail(err::FolderTooDeep{nid, kMaxFolderDepth});
  if (!walk.visited.insert(nid).second) return fail(err::FolderRepeated{nid});
  if ((nid & 0x1E) != kNidTypeNormalFolder) {
    return fail(err::NodeInvalid{nid, cat("NID type 0x", Hex{nid_type(nid), 2}, " is not a folder")});
  }

  auto props = read_folder_properties(walk.file, nid);
  if (!props) return fail(std::move(props.error()));
  StoreFolder folder{.nid = nid,
                     .name = std::move(props->name),
                     .content_count = props->content_count,
                     .unread_count = props->unread_count,
                     .children = {},
                     .messages = {}};

  if (props->name_mended) walk.findings.push_back({std::string(kMendedNameFinding), nid});
  if (parent) {
    const std::optional<NodeEntry> entry = walk.file.nodes().find(nid);
    if (!entry || entry->nid_parent != *parent) {
      const auto stored = entry ? std::optional<std::uint64_t>(entry->nid_parent) : std::nullopt;
      walk.findings.push_back(
          {cat("parent link ", debug_optional(stored), " differs from containing folder 0x", Hex{*parent}), nid});
    }
  }

  auto rows = count_contents(walk, nid, folder.messages);
  if (!rows) return fail(std::move(rows.error()));
  // A stale count leaves the tree as usable as a right one, so it is a
  // finding, not a reason to refuse the whole file.
  if (*rows != folder.content_count) {
    walk.findings.push_back(
        {cat("content count ", folder.content_count, " but contents table has ", *rows, " rows"), nid});
  }

  auto hierarchy = read_hierarchy(walk, nid);
  if (!hierarchy) return fail(std::move(hierarchy.error()));
  if (!*hierarchy) {
    if (props->has_subfolders) return fail(err::NodeInvalid{nid, "folder has subfolders but no hierarchy table"});
    return folder;
  }
  const auto& rows_listed = (*hierarchy)->rows;
  if (!props->has_subfolders && !rows_listed.empty()) {
    walk.findings.push_back({cat(rows_listed.size(), " subfolders but PidTagSubfolders is false"), nid});
  }

  folder.children.reserve(rows_listed.size());
  for (const Hierarchy::Row& row : rows_listed) {
    auto child = check_folder(walk, row.nid, nid, depth + 1);
    if (!child) return fail(std::move(child.error()));
    if (row.name_ref) {
      auto listed = listed_name(walk, **hierarchy, nid, *row.name_ref);
      if (!listed) return fail(std::move(listed.error()));
      check_hierarchy_name(walk, *listed, *child);
    }
    folder.children.push_back(std::move(*child));
  }
  sort_folder_children(folder.children);
  return folder;
}

void check_hierarchy_name(FolderWalk& walk, const std::string& listed, const StoreFolder& child) {
  if (listed == child.name) return;
  walk.findings.push_back(
      {cat("hierarchy table name ", debug_quoted(listed), " differs from folder name ", debug_quoted(child.name)),
       child.nid});
}

Result<std::uint64_t> count_from_i32(std::uint32_t nid, std::uint16_t prop_id, std::int32_t value) {
  if (value < 0) return fail(err::PropertyInvalid{prop_id, nid, cat("negative count ", value)});
  return static_cast<std::uint64_t>(value);
}

void sort_folder_children(std::vector<StoreFolder>& children) {
  std::stable_sort(children.begin(), children.end(), name_before);
}

}  // namespace pst
