#include "pst/writer/store_writer.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <tuple>

#include "ltp/contexts.h"
#include "ndb/blocks.h"
#include "ndb/btree.h"
#include "ndb/output.h"
#include "pst/format/messaging/nids.h"
#include "pst/writer/embedded.h"
#include "store/properties.h"
#include "store/row_spill.h"
#include "store/templates.h"

namespace pst::writer {
namespace {

tl::unexpected<WriterError> invalid(std::string detail) {
  return tl::unexpected(WriterError(writer_err::InvalidInput{std::move(detail)}));
}

constexpr std::uint32_t kMessageRead = 0x01;                    // MSGFLAG_READ
constexpr std::uint32_t kFolderMaskValid = 0x01 | 0x08 | 0x20;  // IPM subtree, wastebasket, finder

// The cells of `columns` for one row, from the properties whose ID and type
// both match; the row ID and version are the table's own.
LogicalRow row_of(std::span<const std::uint32_t> columns, const logical::Properties& props, std::uint32_t row_id,
                  std::uint32_t version) {
  // Room for the cells made once: a long display list (200,000 names in
  // PidTagDisplayTo) would otherwise be held twice while the row grows.
  std::size_t bytes = 8;
  for (std::uint32_t tag : columns) {
    const LogicalProperty* p = find_property(props, static_cast<std::uint16_t>(tag >> 16));
    if (p != nullptr && p->prop_type == static_cast<std::uint16_t>(tag)) bytes += p->value.size();
  }
  LogicalRow row{.cells = {}, .row_id = row_id};
  row.cells.reserve(columns.size(), bytes);
  for (std::uint32_t tag : columns) {
    if (tag == kTagLtpRowId) {
      row.cells.emplace_back(le32(row_id));
    } else if (tag == kTagLtpRowVer) {
      row.cells.emplace_back(le32(version));
    } else if (const LogicalProperty* p = find_property(props, static_cast<std::uint16_t>(tag >> 16));
               p != nullptr && p->prop_type == static_cast<std::uint16_t>(tag)) {
      row.cells.emplace_back(p->value);
    } else {
      row.cells.emplace_back(std::nullopt);
    }
  }
  return row;
}

logical::Table empty_table(std::span<const std::uint32_t> columns) {
  return logical::Table{.columns = {columns.begin(), columns.end()}, .rows = {}};
}

bool is_unread(const logical::Properties& props) {
  const LogicalProperty* flags = find_property(props, tag::kMessageFlags);
  return flags == nullptr || flags->value.size() != 4 || (flags->value[0] & kMessageRead) == 0;
}

// Subnodes nested deeper than this are refused: readers stop following them.
constexpr std::uint32_t kMaxSubnodeDepth = 32;

tl::expected<std::uint64_t, WriterError> write_subnode_tree(BlockWriter& blocks, std::vector<SubnodeRecord>& subnodes) {
  std::sort(subnodes.begin(), subnodes.end(),
            [](const SubnodeRecord& a, const SubnodeRecord& b) { return a.nid < b.nid; });
  for (std::size_t i = 1; i < subnodes.size(); ++i) {
    if (subnodes[i - 1].nid == subnodes[i].nid)
      return invalid("subnode " + std::to_string(subnodes[i].nid) + " listed twice");
  }
  return blocks.subnodes(subnodes);
}

// A subnode of no form the writer knows, as its bytes and with its own.
tl::expected<std::pair<std::uint64_t, std::uint64_t>, WriterError> write_raw(BlockWriter& blocks, const RawSubnode& raw,
                                                                             std::uint32_t depth) {
  if (depth > kMaxSubnodeDepth) return invalid("subnodes nested deeper than a reader follows");
  std::vector<SubnodeRecord> subnodes;
  subnodes.reserve(raw.subnodes.size());
  for (const RawSubnode& child : raw.subnodes) {
    auto written = write_raw(blocks, child, depth + 1);
    if (!written) return tl::unexpected(written.error());
    subnodes.push_back({child.nid, written->first, written->second});
  }
  auto bid_sub = write_subnode_tree(blocks, subnodes);
  if (!bid_sub) return tl::unexpected(bid_sub.error());
  auto bid_data = raw.data.empty() ? blocks.block({}, false) : blocks.stream(raw.data);
  if (!bid_data) return tl::unexpected(bid_data.error());
  return std::pair{*bid_data, *bid_sub};
}

// A node and the subnodes below it; answers its (bidData, bidSub). Every
// subnode keeps its NID (its parent's rows and values name it), so the
// value subnodes the writer lays out take NIDs none of them has.
tl::expected<std::pair<std::uint64_t, std::uint64_t>, WriterError> write_tree(BlockWriter& blocks, const NodeTree& tree,
                                                                              std::uint32_t depth) {
  if (depth > kMaxSubnodeDepth) return invalid("subnodes nested deeper than a reader follows");
  std::vector<std::uint32_t> owned;
  owned.reserve(tree.subnodes.size() + tree.raw.size());
  for (const NodeTree& child : tree.subnodes) owned.push_back(child.nid);
  for (const RawSubnode& child : tree.raw) owned.push_back(child.nid);
  std::sort(owned.begin(), owned.end());
  auto image = std::holds_alternative<logical::Properties>(tree.node)
                   ? build_property_context(std::get<logical::Properties>(tree.node), blocks, owned)
                   : build_table_context(std::get<logical::Table>(tree.node), blocks, owned);
  if (!image) return tl::unexpected(image.error());
  std::vector<SubnodeRecord> subnodes = std::move(image->subnodes);
  for (const NodeTree& child : tree.subnodes) {
    auto written = write_tree(blocks, child, depth + 1);
    if (!written) return tl::unexpected(written.error());
    subnodes.push_back({child.nid, written->first, written->second});
  }
  for (const RawSubnode& child : tree.raw) {
    auto written = write_raw(blocks, child, depth + 1);
    if (!written) return tl::unexpected(written.error());
    subnodes.push_back({child.nid, written->first, written->second});
  }
  auto bid_sub = write_subnode_tree(blocks, subnodes);
  if (!bid_sub) return tl::unexpected(bid_sub.error());
  auto bid_data = blocks.tree(image->blocks);
  if (!bid_data) return tl::unexpected(bid_data.error());
  return std::pair{*bid_data, *bid_sub};
}

// A map with one name in it, PidLidCommonStart (PSETID_Common 0x8516) as
// 0x8000, as a new store has a few: readers refuse a map whose GUID or entry
// stream is empty. An entry is dwPropertyID, (wGuid << 1 | N) with wGuid 3
// for the stream's first GUID, and wPropIdx; its bucket is
// 0x1000 + (dwPropertyID XOR (wGuid << 1 | N)) mod 251.
logical::Properties default_name_map() {
  constexpr std::uint32_t kBuckets = 251;
  constexpr std::uint32_t kCommonStart = 0x8516;
  constexpr std::uint16_t kFirstGuid = 3 << 1;
  const Bytes psetid_common = {0x08, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
  Bytes entry = le32(kCommonStart);
  append_le(entry, kFirstGuid, 2);
  append_le(entry, 0, 2);
  logical::Properties map;
  set_property(map, tag::kNameidBucketCount, kPtypInteger32, le32(kBuckets));
  set_property(map, tag::kNameidStreamGuid, kPtypBinary, psetid_common);
  set_property(map, tag::kNameidStreamEntry, kPtypBinary, entry);
  set_property(map, tag::kNameidStreamString, kPtypBinary, {});
  set_property(map, static_cast<std::uint16_t>(tag::kNameidBucketBase + (kCommonStart ^ kFirstGuid) % kBuckets),
               kPtypBinary, entry);
  return map;
}

}  // namespace

struct StoreWriter::State {
  struct Folder {
    std::uint32_t nid = 0;
    std::uint32_t parent = 0;
    logical::Properties props;
    std::vector<std::uint32_t> children;
    // Its contents table's rows, set aside until the end: the chain's ends.
    std::uint64_t first_row = RowSpill::kEnd, last_row = RowSpill::kEnd;
    std::uint64_t content_count = 0;
    std::uint64_t unread = 0;
  };

  State(Output output, RowSpill rows, Spool block_records, Spool message_records, Spool leaf_records, StoreOptions opts)
      : out(std::move(output)),
        pages(out),
        spill(std::move(rows)),
        blocks(out, opts.encoding, std::move(block_records)),
        message_nodes(std::move(message_records)),
        message_leaves(std::move(leaf_records)),
        options(std::move(opts)) {
    next_index.fill(0x400);
    next_index[kNidTypeNormalFolder] = 0x401;
    next_index[kNidTypeNormalMessage] = 0x10000;
  }

  Output out;
  PageWriter pages;
  RowSpill spill;
  BlockWriter blocks;
  // The messages' node index entries, ascending by NID as they are handed
  // out; the few other nodes, written at the end, are kept in `nodes`.
  Spool message_nodes;
  std::uint64_t message_node_count = 0;
  // The node B-tree's leaves of the messages go out as soon as a page of
  // them is known, among the mail they index: a copy cut short (a full
  // disk, a transfer stopped) still holds the index of every message before
  // the cut, where the tree written at the end is gone. Their keys follow
  // every other node's (message NIDs start above the folders'), so they are
  // the last leaves of that tree; `message_leaves` keeps where each went,
  // `leaf` the entries of the one being filled.
  Spool message_leaves;
  std::uint64_t message_leaf_count = 0;
  std::vector<NodeRecord> leaf;
  std::uint32_t first_message = 0;
  // Folders no early index page names yet. Before the next message their
  // properties as they stand go out with a node index page naming them (the
  // first also names the store and the root written before), so a cut copy
  // keeps its folders too. No tree names those pages: `finish` writes every
  // folder's final node. The map is left to the recovery's search for it,
  // as it may be given again and rewritten at the end.
  std::vector<std::uint32_t> unindexed_folders;
  bool store_indexed = false;
  StoreOptions options;
  std::vector<NodeRecord> nodes;
  std::map<std::uint32_t, Folder> folders;
  std::array<std::uint32_t, 32> next_index{};
  std::array<std::uint8_t, 16> record_key{};
  std::uint32_t ipm_subtree = 0, deleted_items = 0, finder = 0;
  std::uint64_t messages = 0;
  logical::Properties name_map;
  bool finished = false;
  // The store node, the root folder's properties and a name-to-ID map given
  // before the first folder or message are written first (`write_early`).
  bool early_written = false, map_given = false, map_written = false;
  std::optional<std::tuple<std::uint64_t, std::uint64_t, bool>> root_written;  // its counts and subfolders flag then

  std::uint32_t new_nid(std::uint32_t type) { return (next_index[type]++ << 5) | type; }

  Bytes entry_id(std::uint32_t target) const {
    Bytes id(24, 0);
    std::copy(record_key.begin(), record_key.end(), id.begin() + 4);
    put_u32(id, 20, target);
    return id;
  }

  std::uint32_t add_folder_state(std::uint32_t parent, logical::Properties props) {
    const std::uint32_t nid = parent == 0 ? kNidRootFolder : new_nid(kNidTypeNormalFolder);
    Folder f{.nid = nid, .parent = parent == 0 ? nid : parent, .props = std::move(props), .children = {}};
    folders.emplace(nid, std::move(f));
    if (parent != 0) folders.at(parent).children.push_back(nid);
    if (nid != kNidRootFolder) unindexed_folders.push_back(nid);
    return nid;
  }

  tl::expected<void, WriterError> write_node(std::uint32_t nid, std::uint32_t parent, const LogicalNode& node) {
    NodeTree tree{.nid = nid, .node = node, .subnodes = {}, .raw = {}};
    auto written = write_tree(blocks, tree, 1);
    if (!written) return tl::unexpected(written.error());
    nodes.push_back({nid, parent, written->first, written->second});
    return {};
  }

  // A node with no data of its own yet (a search queue): one empty block.
  tl::expected<void, WriterError> write_empty_node(std::uint32_t nid) {
    auto bid = blocks.block({}, false);
    if (!bid) return tl::unexpected(bid.error());
    nodes.push_back({nid, 0, *bid, 0});
    return {};
  }

  logical::Properties final_folder_props(const Folder& f) const {
    logical::Properties props = f.props;
    set_property(props, tag::kContentCount, kPtypInteger32, le32(static_cast<std::uint32_t>(f.content_count)));
    set_property(props, tag::kContentUnreadCount, kPtypInteger32, le32(static_cast<std::uint32_t>(f.unread)));
    set_property(props, tag::kSubfolders, kPtypBoolean, Bytes{static_cast<std::uint8_t>(!f.children.empty())});
    return props;
  }

  // The contents table, its rows read back one at a time.
  tl::expected<void, WriterError> write_contents(std::uint32_t nid, const Folder& f) {
    auto table = TableWriter::create({kContentsColumns.begin(), kContentsColumns.end()}, blocks);
    if (!table) return tl::unexpected(table.error());
    (*table)->reserve_rows(static_cast<std::size_t>(f.content_count));
    for (std::uint64_t at = f.first_row; at != RowSpill::kEnd;) {
      auto row = spill.get(at);
      if (!row) return tl::unexpected(row.error());
      if (auto added = (*table)->add_row(row->first); !added) return added;
      at = row->second;
    }
    auto image = (*table)->finish();
    if (!image) return tl::unexpected(image.error());
    auto bid_sub = blocks.subnodes(image->subnodes);
    if (!bid_sub) return tl::unexpected(bid_sub.error());
    auto bid_data = blocks.tree(image->blocks);
    if (!bid_data) return tl::unexpected(bid_data.error());
    nodes.push_back({nid, 0, *bid_data, *bid_sub});
    return {};
  }

  // What a recovery of a cut copy cannot do without, written before any
  // folder or message so that it lies near the file's start: the store
  // node, the root folder's properties, and the name-to-ID map once it is
  // given (a caller that gives it after the mail has it written last).
  tl::expected<void, WriterError> write_early() {
    if (early_written) return {};
    early_written = true;
    if (auto w = write_node(kNidMessageStore, 0, store_props()); !w) return w;
    const Folder& root = folders.at(kNidRootFolder);
    if (auto w = write_node(root.nid, root.parent, final_folder_props(root)); !w) return w;
    root_written = std::tuple(root.content_count, root.unread, !root.children.empty());
    if (!map_given) return {};
    map_written = true;
    return write_node(kNidNameToIdMap, 0, name_map);
  }

  tl::expected<void, WriterError> write_folder(const Folder& f) {
    const bool early =
        f.nid == kNidRootFolder && root_written == std::tuple(f.content_count, f.unread, !f.children.empty());
    if (!early) {
      if (auto w = write_node(f.nid, f.parent, final_folder_props(f)); !w) return w;
    }
    logical::Table hierarchy = empty_table(kHierarchyColumns);
    for (std::uint32_t child : f.children) {
      const auto version = static_cast<std::uint32_t>(hierarchy.rows.size() + 1);
      hierarchy.rows.push_back(row_of(kHierarchyColumns, final_folder_props(folders.at(child)), child, version));
    }
    const std::uint32_t base = f.nid & ~0x1Fu;
    if (auto w = write_node(base | kNidTypeHierarchyTable, 0, hierarchy); !w) return w;
    if (auto w = write_contents(base | kNidTypeContentsTable, f); !w) return w;
    return write_node(base | kNidTypeAssociatedContentsTable, 0, empty_table(kAssociatedColumns));
  }

  logical::Properties store_props() const {
    logical::Properties props = options.store;
    for (std::uint16_t id = tag::kValidFolderMask; id <= tag::kFinderEntryId; ++id) erase_property(props, id);
    set_property(props, tag::kRecordKey, kPtypBinary, Bytes(record_key.begin(), record_key.end()));
    if (find_property(props, tag::kDisplayName) == nullptr)
      set_property(props, tag::kDisplayName, kPtypString, utf16("Personal Folders"));
    set_property(props, tag::kValidFolderMask, kPtypInteger32, le32(kFolderMaskValid));
    set_property(props, tag::kIpmSubTreeEntryId, kPtypBinary, entry_id(ipm_subtree));
    set_property(props, tag::kIpmWastebasketEntryId, kPtypBinary, entry_id(deleted_items));
    set_property(props, tag::kFinderEntryId, kPtypBinary, entry_id(finder));
    return props;
  }

  tl::expected<Written, WriterError> finish(Flush flush) {
    if (auto w = write_early(); !w) return tl::unexpected(w.error());
    for (const auto& [nid, folder] : folders) {
      if (auto w = write_folder(folder); !w) return tl::unexpected(w.error());
    }
    if (!map_written) {
      if (auto w = write_node(kNidNameToIdMap, 0, name_map); !w) return tl::unexpected(w.error());
    }
    const std::pair<std::uint32_t, std::span<const std::uint32_t>> templates[] = {
        {kNidHierarchyTableTemplate, kHierarchyColumns},
        {kNidContentsTableTemplate, kContentsColumns},
        {kNidAssociatedContentsTableTemplate, kAssociatedColumns},
        {kNidSearchContentsTableTemplate, kContentsColumns},
        {kNidAttachmentTable, kAttachmentColumns},
        {kNidRecipientTable, kRecipientColumns}};
    for (const auto& [nid, columns] : templates) {
      if (auto w = write_node(nid, 0, empty_table(columns)); !w) return tl::unexpected(w.error());
    }
    for (std::uint32_t nid : kNidSearchNodes) {
      if (auto w = write_empty_node(nid); !w) return tl::unexpected(w.error());
    }

    std::sort(nodes.begin(), nodes.end(), [](const NodeRecord& a, const NodeRecord& b) { return a.nid < b.nid; });
    auto nbt = node_tree();
    if (!nbt) return tl::unexpected(nbt.error());
    SpoolReader spooled_blocks(blocks.records(), BlockRecord::kSpooled);
    auto bbt = pages.block_tree(blocks.record_count(), [&]() -> tl::expected<BlockRecord, WriterError> {
      auto record = spooled_blocks.next();
      if (!record) return tl::unexpected(record.error());
      if (record->empty()) return tl::unexpected(WriterError(writer_err::Failed{"the block index", "records missing"}));
      return BlockRecord::from(*record);
    });
    if (!bbt) return tl::unexpected(bbt.error());
    auto maps = out.finish_maps();
    if (!maps) return tl::unexpected(maps.error());
    const std::uint64_t node_count = nodes.size() + message_node_count;
    HeaderFields header{.crypt = static_cast<std::uint8_t>(options.encoding == Encoding::permute ? 1 : 0),
                        .next_block_bid = blocks.next_bid(),
                        .next_page_bid = pages.next_bid(),
                        .unique = static_cast<std::uint32_t>(node_count),
                        .next_nid_index = next_index,
                        .maps = *maps,
                        .nbt_root = *nbt,
                        .bbt_root = *bbt};
    auto flushing = out.finish(build_header(header), flush == Flush::background);
    if (!flushing) return tl::unexpected(flushing.error());
    std::uint64_t listed = 0;
    for (const auto& [nid, folder] : folders) listed += nid != kNidRootFolder && nid != ipm_subtree && nid != finder;
    return Written{.size_bytes = maps->end, .messages = messages, .folders = listed, .flush = std::move(*flushing)};
  }

  // The node B-tree over `nodes` (sorted) and the messages' leaves written
  // as they came. With so many folders that their NIDs reach the messages'
  // those leaves would be out of order: then the tree is written whole from
  // the spooled entries, and the early leaves stay unnamed.
  tl::expected<PageRef, WriterError> node_tree() {
    if (auto last = write_message_leaf(); !last) return tl::unexpected(last.error());
    std::size_t kept = 0;
    if (message_node_count == 0 || nodes.empty() || nodes.back().nid < first_message) {
      SpoolReader written(message_leaves, ChildPage::kSpooled);
      return pages.node_tree(
          nodes.size(), [&]() -> tl::expected<NodeRecord, WriterError> { return nodes[kept++]; }, message_leaf_count,
          [&]() -> tl::expected<ChildPage, WriterError> {
            auto record = written.next();
            if (!record) return tl::unexpected(record.error());
            if (record->empty())
              return tl::unexpected(WriterError(writer_err::Failed{"the node index", "pages missing"}));
            return ChildPage::from(*record);
          });
    }
    // The spooled messages and the nodes kept here, merged by NID.
    SpoolReader spooled_nodes(message_nodes, NodeRecord::kSpooled);
    std::optional<NodeRecord> spooled;
    std::uint64_t spooled_taken = 0;
    return pages.node_tree(nodes.size() + message_node_count, [&]() -> tl::expected<NodeRecord, WriterError> {
      if (!spooled && spooled_taken < message_node_count) {
        auto record = spooled_nodes.next();
        if (!record) return tl::unexpected(record.error());
        if (record->empty())
          return tl::unexpected(WriterError(writer_err::Failed{"the node index", "records missing"}));
        spooled = NodeRecord::from(*record);
        ++spooled_taken;
      }
      if (spooled && (kept == nodes.size() || spooled->nid < nodes[kept].nid))
        return *std::exchange(spooled, std::nullopt);
      return nodes[kept++];
    });
  }

  tl::expected<void, WriterError> index_new_folders() {
    if (unindexed_folders.empty()) return {};
    std::vector<NodeRecord> entries;
    if (!store_indexed) {  // what `write_early` wrote, in their final form
      std::copy_if(nodes.begin(), nodes.end(), std::back_inserter(entries),
                   [](const NodeRecord& n) { return n.nid != kNidNameToIdMap; });
    }
    store_indexed = true;
    for (std::uint32_t nid : unindexed_folders) {
      const Folder& f = folders.at(nid);
      NodeTree tree{.nid = nid, .node = final_folder_props(f), .subnodes = {}, .raw = {}};
      auto written = write_tree(blocks, tree, 1);
      if (!written) return tl::unexpected(written.error());
      entries.push_back({nid, f.parent, written->first, written->second});
    }
    unindexed_folders.clear();
    std::sort(entries.begin(), entries.end(), [](const NodeRecord& a, const NodeRecord& b) { return a.nid < b.nid; });
    for (std::size_t at = 0; at < entries.size(); at += pages.node_leaf_capacity()) {
      const std::size_t n = std::min(pages.node_leaf_capacity(), entries.size() - at);
      if (auto page = pages.node_leaf(std::span(entries).subspan(at, n)); !page) return tl::unexpected(page.error());
    }
    return {};
  }

  // What every message passes before it takes a NID; answers its folder.
  tl::expected<Folder*, WriterError> admit(std::uint32_t folder, bool property_context) {
    if (finished) return invalid("the store is finished");
    auto at = folders.find(folder);
    if (at == folders.end()) return invalid("no folder " + std::to_string(folder) + " to add a message to");
    if (!property_context) return invalid("a message must be a property context");
    if (next_index[kNidTypeNormalMessage] >= (1u << 27)) return invalid("too many messages");
    if (auto early = write_early(); !early) return tl::unexpected(early.error());
    if (auto indexed = index_new_folders(); !indexed) return tl::unexpected(indexed.error());
    return &at->second;
  }

  // Message `nid`, its blocks written, into the node index under `f`.
  tl::expected<void, WriterError> index_message(const Folder& f, std::uint32_t nid, std::uint64_t bid_data,
                                                std::uint64_t bid_sub) {
    std::array<std::uint8_t, NodeRecord::kSpooled> record{};
    NodeRecord{nid, f.nid, bid_data, bid_sub}.put(record);
    if (auto spooled = message_nodes.append(record); !spooled) return tl::unexpected(spooled.error());
    ++message_node_count;
    if (first_message == 0) first_message = nid;
    leaf.push_back({nid, f.nid, bid_data, bid_sub});
    if (leaf.size() == pages.node_leaf_capacity()) return write_message_leaf();
    return {};
  }

  // A message's contents row put at `row`, the last of `f`'s.
  void count_row(Folder& f, std::uint64_t row, bool unread) {
    if (f.first_row == RowSpill::kEnd) f.first_row = row;
    f.last_row = row;
    ++f.content_count;
    f.unread += unread;
    ++messages;
  }

  tl::expected<void, WriterError> write_message_leaf() {
    if (leaf.empty()) return {};
    auto page = pages.node_leaf(leaf);
    if (!page) return tl::unexpected(page.error());
    std::array<std::uint8_t, ChildPage::kSpooled> record{};
    page->put(record);
    if (auto spooled = message_leaves.append(record); !spooled) return tl::unexpected(spooled.error());
    ++message_leaf_count;
    leaf.clear();
    return {};
  }
};

StoreWriter::StoreWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
StoreWriter::StoreWriter(StoreWriter&&) noexcept = default;
StoreWriter& StoreWriter::operator=(StoreWriter&&) noexcept = default;
StoreWriter::~StoreWriter() = default;

tl::expected<StoreWriter, WriterError> StoreWriter::create(const std::filesystem::path& path, StoreOptions options) {
  for (std::size_t i = 1; i < options.store.properties.size(); ++i) {
    if (options.store.properties[i - 1].prop_id >= options.store.properties[i].prop_id)
      return invalid("store properties out of order or repeated");
  }
  auto out = Output::create(path);
  if (!out) return tl::unexpected(out.error());
  auto spill = RowSpill::create(path);
  auto block_records = Spool::create(path, "the block index");
  auto message_records = Spool::create(path, "the node index");
  auto leaf_records = Spool::create(path, "the node index pages");
  if (!spill || !block_records || !message_records || !leaf_records) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return tl::unexpected(!spill             ? spill.error()
                          : !block_records   ? block_records.error()
                          : !message_records ? message_records.error()
                                             : leaf_records.error());
  }
  auto state = std::make_unique<State>(std::move(*out), std::move(*spill), std::move(*block_records),
                                       std::move(*message_records), std::move(*leaf_records), std::move(options));
  if (state->options.record_key) {
    state->record_key = *state->options.record_key;
  } else {
    std::random_device random;
    for (std::size_t i = 0; i < state->record_key.size(); i += 4) {
      const std::uint32_t r = random();
      for (std::size_t j = 0; j < 4; ++j) state->record_key[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
    }
  }
  auto folder = [](std::string_view name, std::string_view container_class) {
    logical::Properties props;
    set_property(props, tag::kDisplayName, kPtypString, utf16(name));
    if (!container_class.empty()) set_property(props, tag::kContainerClass, kPtypString, utf16(container_class));
    return props;
  };
  state->add_folder_state(0, folder("", ""));
  state->ipm_subtree = state->add_folder_state(kNidRootFolder, folder("Top of Personal Folders", ""));
  state->finder = state->add_folder_state(kNidRootFolder, folder("Search Root", ""));
  state->deleted_items = state->add_folder_state(state->ipm_subtree, folder("Deleted Items", "IPF.Note"));
  state->name_map = default_name_map();
  return StoreWriter(std::move(state));
}

std::uint32_t StoreWriter::root_folder() const noexcept { return kNidRootFolder; }
std::uint32_t StoreWriter::ipm_subtree() const noexcept { return state_->ipm_subtree; }
std::uint32_t StoreWriter::deleted_items() const noexcept { return state_->deleted_items; }
Encoding StoreWriter::encoding() const noexcept { return state_->options.encoding; }

tl::expected<std::uint32_t, WriterError> StoreWriter::add_folder(std::uint32_t parent, logical::Properties properties) {
  if (state_->finished) return invalid("the store is finished");
  if (!state_->folders.contains(parent)) return invalid("no folder " + std::to_string(parent) + " to add a folder to");
  const LogicalProperty* name = find_property(properties, tag::kDisplayName);
  if (name == nullptr || name->prop_type != kPtypString) return invalid("a folder needs a Unicode display name");
  for (std::size_t i = 1; i < properties.properties.size(); ++i) {
    if (properties.properties[i - 1].prop_id >= properties.properties[i].prop_id)
      return invalid("folder properties out of order or repeated");
  }
  if (state_->next_index[kNidTypeNormalFolder] >= (1u << 27)) return invalid("too many folders");
  if (auto early = state_->write_early(); !early) return tl::unexpected(early.error());
  return state_->add_folder_state(parent, std::move(properties));
}

tl::expected<std::uint32_t, WriterError> StoreWriter::add_message(std::uint32_t folder, NodeTree message) {
  return add_message_from(folder, message);
}

tl::expected<std::uint32_t, WriterError> StoreWriter::add_message_from(std::uint32_t folder, NodeTree& message) {
  const auto* props = std::get_if<logical::Properties>(&message.node);
  auto admitted = state_->admit(folder, props != nullptr);
  if (!admitted) return tl::unexpected(admitted.error());
  const std::uint32_t nid = state_->new_nid(kNidTypeNormalMessage);
  renumber_embedded(message, [this](std::uint32_t old) { return state_->new_nid(old & 0x1F); });
  auto written = write_tree(state_->blocks, message, 1);
  if (!written) return tl::unexpected(written.error());
  State::Folder& f = **admitted;
  if (auto indexed = state_->index_message(f, nid, written->first, written->second); !indexed) {
    return tl::unexpected(indexed.error());
  }
  const auto version = static_cast<std::uint32_t>(f.content_count + 1);
  auto row = state_->spill.put(row_of(kContentsColumns, *props, nid, version), f.last_row);
  if (!row) return tl::unexpected(row.error());
  state_->count_row(f, *row, is_unread(*props));
  return nid;
}

// What a prepared message holds until the output has written it: the
// writer then frees none of it.
struct LaidOutMessage {
  StagedBlocks blocks;
  // Its contents row, as the row spill keeps it, and where its row ID
  // and version go in it.
  Bytes row;
  std::size_t row_id_at = 0, version_at = 0;
};

namespace {

// What a message laid out holds, of the room it was laid out in.
std::size_t laid_bytes(const LaidOutMessage& laid) {
  return laid.blocks.frames.size() + laid.blocks.list.size() * sizeof(StagedBlocks::Frame) + laid.row.size();
}

// Messages are laid out again in the room of ones written before. The
// thread that writes the output would otherwise free each into the arena
// of the reader that laid it out, while that reader allocates the next
// there: both queued on the arena's lock.
class LaidOutRoom {
 public:
  static LaidOutRoom& the() {
    static LaidOutRoom& room = *new LaidOutRoom;  // never destroyed: a last message may be freed at exit
    return room;
  }

  std::shared_ptr<LaidOutMessage> take() {
    std::unique_ptr<LaidOutMessage> laid;
    {
      const std::lock_guard lock(mutex_);
      if (!kept_.empty()) {
        laid = std::move(kept_.back());
        kept_.pop_back();
        kept_bytes_ -= room_of(*laid);
      }
    }
    if (!laid) laid = std::make_unique<LaidOutMessage>();
    return {laid.release(), [](LaidOutMessage* done) { the().give(done); }};
  }

 private:
  // A large message's room is not kept, nor more room than a copy's
  // messages in flight take.
  static constexpr std::size_t kKeptRoom = std::size_t{256} << 10;
  static constexpr std::size_t kKeptBytes = std::size_t{32} << 20;
  static constexpr std::size_t kSlack = 4096;

  static std::size_t room_of(const LaidOutMessage& laid) {
    return laid.blocks.frames.capacity() + laid.blocks.list.capacity() * sizeof(StagedBlocks::Frame) +
           laid.row.capacity();
  }

  void give(LaidOutMessage* done) {
    std::unique_ptr<LaidOutMessage> laid(done);
    // Nor room grown by a larger message than the last it held: kept, the
    // rooms in flight would each grow to the largest message they met.
    const std::size_t room = room_of(*laid);
    const std::size_t used = laid_bytes(*laid);
    if (room > kKeptRoom || room > 2 * used + kSlack) return;
    laid->blocks.frames.clear();
    laid->blocks.list.clear();
    laid->row.clear();
    const std::lock_guard lock(mutex_);
    if (kept_bytes_ + room > kKeptBytes) return;  // freed, once the lock is let go
    kept_bytes_ += room;
    kept_.push_back(std::move(laid));
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<LaidOutMessage>> kept_;
  std::size_t kept_bytes_ = 0;  // the room they hold
};

}  // namespace

PreparedMessage::PreparedMessage() = default;
PreparedMessage::PreparedMessage(PreparedMessage&&) noexcept = default;
PreparedMessage& PreparedMessage::operator=(PreparedMessage&&) noexcept = default;
PreparedMessage::~PreparedMessage() = default;

std::uint64_t PreparedMessage::bytes() const noexcept {
  if (!laid_) return sizeof *this;
  return sizeof *this + sizeof *laid_ + laid_bytes(*laid_);
}

std::optional<PreparedMessage> StoreWriter::prepare(const NodeTree& message, Encoding encoding) {
  if (has_embedded_message(message)) return std::nullopt;
  PreparedMessage out;
  const auto* props = std::get_if<logical::Properties>(&message.node);
  if (props == nullptr) {
    out.not_properties_ = true;
    return out;
  }
  std::shared_ptr<LaidOutMessage> laid = LaidOutRoom::the().take();
  // Laid out as the output lays its blocks: it has the one layout.
  BlockWriter blocks(laid->blocks, encoding, kSmallPageLayout);
  auto written = write_tree(blocks, message, 1);
  if (!written) {
    out.refused_ = std::move(written.error());
    return out;
  }
  out.bid_data_ = written->first;
  out.bid_sub_ = written->second;
  RowSpill::record_of(row_of(kContentsColumns, *props, 0, 0), laid->row);
  laid->row_id_at = RowSpill::cell_at(laid->row, kContentsRowId);
  laid->version_at = RowSpill::cell_at(laid->row, kContentsRowVersion);
  out.unread_ = is_unread(*props);
  out.laid_ = std::move(laid);
  return out;
}

tl::expected<std::uint32_t, WriterError> StoreWriter::add_prepared(std::uint32_t folder, PreparedMessage message) {
  auto admitted = state_->admit(folder, !message.not_properties_);
  if (!admitted) return tl::unexpected(admitted.error());
  const std::uint32_t nid = state_->new_nid(kNidTypeNormalMessage);
  if (message.refused_) return tl::unexpected(std::move(*message.refused_));
  if (!message.laid_) return invalid("a prepared message is added once");
  LaidOutMessage& laid = *message.laid_;
  auto delta = state_->blocks.place(std::shared_ptr<StagedBlocks>(message.laid_, &laid.blocks));
  if (!delta) return tl::unexpected(delta.error());
  // A message without subnodes has no subnode tree: 0 stays 0.
  const std::uint64_t bid_sub = message.bid_sub_ == 0 ? 0 : message.bid_sub_ + *delta;
  State::Folder& f = **admitted;
  if (auto indexed = state_->index_message(f, nid, message.bid_data_ + *delta, bid_sub); !indexed) {
    return tl::unexpected(indexed.error());
  }
  RowSpill::set_row_id(laid.row, nid);
  put_u32(laid.row, laid.row_id_at, nid);
  put_u32(laid.row, laid.version_at, static_cast<std::uint32_t>(f.content_count + 1));
  auto row = state_->spill.put_record(laid.row, f.last_row);
  if (!row) return tl::unexpected(row.error());
  state_->count_row(f, *row, message.unread_);
  return nid;
}

tl::expected<void, WriterError> StoreWriter::set_name_to_id_map(logical::Properties map) {
  if (state_->finished) return invalid("the store is finished");
  state_->name_map = std::move(map);
  state_->map_given = true;
  // Given again after it was written early: the new one is written at the
  // end, in its place.
  if (state_->map_written) {
    std::erase_if(state_->nodes, [](const NodeRecord& n) { return n.nid == kNidNameToIdMap; });
    state_->map_written = false;
  }
  return {};
}

tl::expected<Written, WriterError> StoreWriter::finish(Flush flush) {
  if (state_->finished) return invalid("the store is finished");
  state_->finished = true;
  return state_->finish(flush);
}

}  // namespace pst::writer
