/*
 * Turns an input's walked store into a copy plan, a flat list of folders in which a parent comes
 * before its children, and edits the property trees written with it. `plan_whole_store` puts the
 * top at index 0, adds the walked tree through `plan_folder`, then has `plan_outside` look for
 * folders beside the top, starting at the root. Message lists are moved out of the walked tree on
 * the way, so one input can be planned this way only once. `order_as_stored` can then sort the
 * finished plan and rewrite its parent indexes.
 */
#include "engine/copy/copy_plan.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "pst/format/le.h"
#include "pst/format/messaging/folder.h"
#include "pst/format/messaging/nids.h"
#include "pst/format/messaging/node.h"
#include "pst/format/messaging/properties.h"
#include "pst/format/messaging/store.h"
#include "pst/format/messaging/tags.h"

namespace pst::engine {
namespace {

// The messages a folder's contents table lists; none when it has no table
// or the table cannot be read (the store walk read every other one).
std::vector<std::uint32_t> listed_messages(const PstFile& file, std::uint32_t folder) {
  std::vector<std::uint32_t> messages;
  auto table = open_table(file, with_nid_type(folder, kNidTypeContentsTable), file.options().max_table_rows);
  // `!table` is a failed read, `!*table` a folder without the table; both count as no messages.
  if (!table || !*table) return messages;
  for (const TableRow& row : (*table)->rows) {
    if (nid_type(row.row_id) == kNidTypeNormalMessage) messages.push_back(row.row_id);
  }
  return messages;
}

// The folder itself counts too: one with two childless subfolders gives 3.
std::uint64_t count_tree(const StoreFolder& folder) {
  std::uint64_t n = 1;
  for (const StoreFolder& child : folder.children) n += count_tree(child);
  return n;
}

// The rows of the folder's table of `type`; none when it has none or it
// cannot be read.
std::uint64_t table_rows(const PstFile& file, std::uint32_t folder, std::uint32_t type) {
  auto rows = contents_row_ids(file, with_nid_type(folder, type), file.options().max_table_rows);
  return rows && *rows ? (*rows)->size() : 0;
}

// The row IDs of a hierarchy table are the subfolders' NIDs. Their order is kept, because
// `order_as_stored` sorts by it.
std::vector<std::uint32_t> hierarchy_rows(const PstFile& file, std::uint32_t folder) {
  std::vector<std::uint32_t> children;
  auto rows = contents_row_ids(file, with_nid_type(folder, kNidTypeHierarchyTable), file.options().max_table_rows);
  if (rows && *rows) children = std::move(**rows);
  return children;
}

void plan_folder(CopyPlan& plan, const PstFile& file, StoreFolder& folder, std::size_t parent,
                 const std::string& parent_path, std::size_t input, std::uint32_t wastebasket, bool outside_ipm) {
  // A search folder is counted with its whole tree and not entered, so nothing below it reaches
  // the plan.
  if (nid_type(folder.nid) == kNidTypeSearchFolder) {
    plan.left_out.search_folders += count_tree(folder);
    return;
  }
  plan.left_out.associated_items += table_rows(file, folder.nid, kNidTypeAssociatedContentsTable);
  PlannedFolder planned;
  planned.path = parent_path.empty() ? folder.name : parent_path + "/" + folder.name;
  planned.parent = parent;
  planned.outside_ipm = outside_ipm;
  planned.input = input;
  planned.source_nid = folder.nid;
  // A folder deeper down never becomes the wastebasket, even if its NID matches; it must hang
  // right below the top.
  if (parent == kTop && folder.nid == wastebasket) planned.target = FolderTarget::wastebasket;
  // Each message carries its input's index, so a folder can hold messages of several inputs.
  for (std::uint32_t nid : folder.messages) planned.messages.push_back({static_cast<std::uint32_t>(input), nid});
  // Not `= {}`: that assigns an empty list and keeps the capacity.
  std::vector<std::uint32_t>().swap(folder.messages);
  // Pushed before its children, which is what keeps parents at lower indexes than their
  // subfolders.
  plan.folders.push_back(std::move(planned));
  const std::size_t self = plan.folders.size() - 1;
  // A copy, not a reference: the calls below push into `plan.folders`, which can move its
  // elements.
  const std::string path = plan.folders[self].path;
  for (StoreFolder& child : folder.children)
    plan_folder(plan, file, child, self, path, input, wastebasket, outside_ipm);
}

// The NID an entry ID of the store names (its last four bytes), or 0.
std::uint32_t entry_id_nid(const PstFile& file, std::uint16_t prop_id) {
  // An entry ID here is 24 bytes: 4 of flags, 16 of store UID, then the NID at offset 20. An
  // unreadable store node, an absent property or another length gives 0, which callers take as
  // "not named".
  auto ctx = open_node_properties(file, kNidMessageStore, "message store");
  if (!ctx) return 0;
  auto id = pc_get_binary(*ctx, prop_id);
  if (!id || id->size() != 24) return 0;
  return read_u32_le(*id, 20);
}

// The folders beside the top of the personal folders, below the root: each
// child of `folder` but the top itself and the finder (whose search folders
// are counted as left out), with its whole tree.
void plan_outside(CopyPlan& plan, FolderWalk& walk, std::uint32_t folder, std::size_t parent, const std::string& path,
                  std::size_t input, const std::vector<std::uint32_t>& above_top, std::uint32_t top,
                  std::uint32_t finder, std::uint64_t depth) {
  const PstFile& file = walk.file;
  for (const std::uint32_t child : hierarchy_rows(file, folder)) {
    // The root can be listed as its own child; without the second test the walk would enter the
    // same folder again.
    if (child == top || child == folder) continue;
    if (child == finder) {
      plan.left_out.search_folders += hierarchy_rows(file, child).size();
      continue;
    }
    if (nid_type(child) == kNidTypeSearchFolder) {
      ++plan.left_out.search_folders;
      continue;
    }
    // The depth limit also ends the recursion when damaged tables list folders in a circle.
    if (nid_type(child) != kNidTypeNormalFolder || depth >= kMaxFolderDepth) continue;
    if (std::find(above_top.begin(), above_top.end(), child) != above_top.end()) {
      // A folder above the top (an OST's "Root - Mailbox") is the mailbox's
      // frame, which a PST does not have: its other folders come beside the
      // top, under the root, as a PST keeps them; itself only when it holds
      // messages of its own.
      plan.left_out.associated_items += table_rows(file, child, kNidTypeAssociatedContentsTable);
      const std::vector<std::uint32_t> own = listed_messages(file, child);
      if (own.empty()) {
        // `parent` and `path` are passed on unchanged, so the subfolders take the place of the
        // skipped frame: "Views" below an empty "Root - Mailbox" gets the path "Views" and the
        // parent kTop.
        plan_outside(plan, walk, child, parent, path, input, above_top, top, finder, depth + 1);
        continue;
      }
      auto ctx = open_node_properties(file, child, "folder");
      if (!ctx) {
        // Counts one, whatever lies below the folder, since its subfolders are not looked at
        // either.
        ++plan.left_out.unreadable_folders;
        continue;
      }
      PlannedFolder planned;
      const std::string name = pc_get_text(*ctx, tag::kDisplayName).value_or("");
      planned.path = path.empty() ? name : path + "/" + name;
      planned.parent = parent;
      planned.outside_ipm = true;
      planned.input = input;
      planned.source_nid = child;
      for (std::uint32_t nid : own) planned.messages.push_back({static_cast<std::uint32_t>(input), nid});
      plan.folders.push_back(std::move(planned));
      const std::size_t self = plan.folders.size() - 1;
      plan_outside(plan, walk, child, self, plan.folders[self].path, input, above_top, top, finder, depth + 1);
      continue;
    }
    auto tree = check_folder(walk, child, folder, depth + 1);
    if (!tree) {
      ++plan.left_out.unreadable_folders;
      continue;
    }
    // A store without entry IDs (an OST) names its finder only so.
    if (finder == 0 && (tree->name == "Finder" || tree->name == "Search Root")) {
      // Less one for the finder itself, so that only what it holds is counted: a finder with three
      // search folders adds 3.
      plan.left_out.search_folders += count_tree(*tree) - 1;
      continue;
    }
    // The wastebasket is 0 here because a folder beside the top can also have the parent kTop, and
    // must not be taken for the output's Deleted Items.
    plan_folder(plan, file, *tree, parent, path, input, 0, true);
  }
}

}  // namespace

// Writes UTF-16 units low byte first, without a terminator: "é" (C3 A9) becomes E9 00. A character
// beyond U+FFFF takes two units, and ICU puts U+FFFD for malformed UTF-8.
LogicalProperty text_property(std::uint16_t id, std::string_view utf8) {
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
  LogicalProperty p;
  p.prop_id = id;
  p.prop_type = 0x001F;
  p.value.reserve(static_cast<std::size_t>(text.length()) * 2);
  for (std::int32_t i = 0; i < text.length(); ++i) {
    const char16_t unit = text.charAt(i);
    p.value.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    p.value.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return p;
}

// Removes any name already there, then inserts before the first higher ID. The list must come in
// ascending order for the result to be ascending too. An empty `utf8` still leaves a display name
// property, with an empty value.
void set_display_name(logical::Properties& props, std::string_view utf8) {
  std::erase_if(props.properties, [](const LogicalProperty& p) { return p.prop_id == tag::kDisplayName; });
  auto at = std::find_if(props.properties.begin(), props.properties.end(),
                         [](const LogicalProperty& p) { return p.prop_id > tag::kDisplayName; });
  props.properties.insert(at, text_property(tag::kDisplayName, utf8));
}

// Each ID is looked up once in `ids`, never a second time under its new value, so a map may swap
// two IDs: 0x8001 to 0x8002 and 0x8002 to 0x8001.
void rename_named(LogicalTree& tree, const NamedIds& ids) {
  auto renamed = [&](std::uint16_t id) {
    auto it = ids.find(id);
    return it == ids.end() ? id : it->second;
  };
  // An ID renamed to 0 has no name left in the output and goes.
  auto gone = [&](std::uint16_t id) { return id >= 0x8000 && renamed(id) == 0; };
  if (auto* props = std::get_if<logical::Properties>(&tree.node)) {
    // Must run before the renaming, as `gone` expects old IDs. With 0x8001 to 0x8005 and 0x8005 to
    // 0, the renamed property would otherwise be dropped as well.
    std::erase_if(props->properties, [&](const LogicalProperty& p) { return gone(p.prop_id); });
    for (LogicalProperty& p : props->properties) p.prop_id = renamed(p.prop_id);
    std::stable_sort(props->properties.begin(), props->properties.end(),
                     [](const LogicalProperty& a, const LogicalProperty& b) { return a.prop_id < b.prop_id; });
  } else if (auto* table = std::get_if<logical::Table>(&tree.node)) {
    // The columns kept, renamed, in their new tag order; each row's cells
    // taken in that order once.
    std::vector<std::size_t> order;
    // `order` holds old column indexes, which the rows' cells still follow. Take columns
    // 0x8003001F, 0x3001001F, 0x8002001F with 0x8003 to 0x8001 and 0x8002 to 0: `order` starts as
    // 0, 1 and is sorted to 1, 0, so cells a, b, c become b, a.
    for (std::size_t c = 0; c < table->columns.size(); ++c) {
      if (!gone(static_cast<std::uint16_t>(table->columns[c] >> 16))) order.push_back(c);
    }
    // A tag is the ID in the high 16 bits and the type in the low 16; only the ID changes. Dropped
    // columns are rewritten too, which does no harm as `order` does not name them.
    for (std::uint32_t& tag : table->columns)
      tag = std::uint32_t{renamed(static_cast<std::uint16_t>(tag >> 16))} << 16 | (tag & 0xFFFF);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return table->columns[a] < table->columns[b]; });
    std::vector<std::uint32_t> columns;
    for (std::size_t i : order) columns.push_back(table->columns[i]);
    table->columns = std::move(columns);
    for (LogicalRow& row : table->rows) {
      RowCells cells;
      cells.reserve(order.size());
      // A row can have fewer cells than there are columns; the cells it lacks become empty ones,
      // so afterwards every row is as wide as `columns`.
      for (std::size_t i : order) cells.push_back(i < row.cells.size() ? row.cells[i] : std::nullopt);
      row.cells = std::move(cells);
    }
  }
  // Subnodes are visited whatever the node itself holds, even when it is neither properties nor a
  // table.
  for (LogicalTree& sub : tree.subnodes) rename_named(sub, ids);
}

LeftOut& LeftOut::operator+=(const LeftOut& other) noexcept {
  search_folders += other.search_folders;
  associated_items += other.associated_items;
  unreadable_folders += other.unreadable_folders;
  return *this;
}

// Zero counts are skipped, and the first part written brings the prefix: counts 2, 0, 1 give "left
// out: 2 search folders, 1 folder outside the top that cannot be read".
std::string LeftOut::text() const {
  std::string out;
  auto add = [&](std::uint64_t n, const char* one, const char* many) {
    if (n == 0) return;
    out += (out.empty() ? "left out: " : ", ") + std::to_string(n) + " " + (n == 1 ? one : many);
  };
  add(search_folders, "search folder", "search folders");
  add(associated_items, "associated item", "associated items");
  add(unreadable_folders, "folder outside the top that cannot be read", "folders outside the top that cannot be read");
  return out;
}

nlohmann::json LeftOut::to_json() const {
  return {{"search_folders", search_folders},
          {"associated_items", associated_items},
          {"unreadable_folders", unreadable_folders},
          {"why",
           "search folders hold only the results of their searches; associated items are a folder's views, "
           "rules and forms, kept by the mail program, not mail"}};
}

std::uint64_t CopyPlan::message_count() const noexcept {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < folders.size(); ++i) n += folder_message_count(i);
  return n;
}

// `released_counts` goes by position, so folders must not be added or reordered once the messages
// are released.
std::uint64_t CopyPlan::folder_message_count(std::size_t i) const noexcept {
  return i < released_counts.size() ? released_counts[i] : folders[i].messages.size();
}

void CopyPlan::release_messages() {
  // On a second call the lists are already empty, and counting them again would record zeros.
  if (!released_counts.empty()) return;
  released_counts.reserve(folders.size());
  for (PlannedFolder& folder : folders) {
    released_counts.push_back(folder.messages.size());
    folder.messages.clear();
  }
}

CopyPlan plan_whole_store(OpenedInput& input, std::size_t input_index, std::string out) {
  CopyPlan plan;
  plan.out = std::move(out);
  plan.store_input = input_index;
  PlannedFolder top;
  top.target = FolderTarget::top;
  top.input = input_index;
  top.source_nid = input.store.ipm_subtree;
  // The walked folders begin below the top, so the top's own messages are read from its contents
  // table here.
  for (std::uint32_t nid : listed_messages(input.file, input.store.ipm_subtree)) {
    top.messages.push_back({static_cast<std::uint32_t>(input_index), nid});
  }
  plan.folders.push_back(std::move(top));
  // An OST names no wastebasket; its Deleted Items is found by name, so the
  // output does not get two of them.
  std::uint32_t wastebasket = input.store.wastebasket;
  for (const StoreFolder& folder : input.store.folders) {
    // The name must match exactly, and the first such folder wins, as `wastebasket` is no longer 0
    // after it.
    if (wastebasket == 0 && folder.name == "Deleted Items" && nid_type(folder.nid) == kNidTypeNormalFolder) {
      wastebasket = folder.nid;
    }
  }
  for (StoreFolder& folder : input.store.folders) {
    // Folders right below the top get the parent kTop, not the top's index 0; `outside_ipm` being
    // false is what hangs them from the top rather than the root.
    plan_folder(plan, input.file, folder, kTop, "", input_index, wastebasket, false);
  }
  plan.left_out.associated_items += table_rows(input.file, input.store.ipm_subtree, kNidTypeAssociatedContentsTable);

  // The root's other folders. The folders between the root and the top are
  // found through the node index's parent links.
  std::vector<std::uint32_t> above_top;
  // For root, "Root - Mailbox", top, the climb collects the mailbox folder and stops, as its
  // parent is the root. Where the top hangs directly from the root the list stays empty. The size
  // limit ends a circle of parent links.
  for (std::uint32_t at = input.store.ipm_subtree; above_top.size() < kMaxFolderDepth;) {
    auto node = input.file.nodes().find(at);
    if (!node || node->nid_parent == at || node->nid_parent == kNidRootFolder || node->nid_parent == 0) break;
    at = node->nid_parent;
    above_top.push_back(at);
  }
  FolderWalk walk(input.file);
  plan_outside(plan, walk, kNidRootFolder, kTop, "", input_index, above_top, input.store.ipm_subtree,
               entry_id_nid(input.file, tag::kFinderEntryId), 0);
  return plan;
}

void order_as_stored(CopyPlan& plan, const PstFile& file) {
  const std::size_t n = plan.folders.size();
  // Each folder's row in its parent's hierarchy table, SIZE_MAX where none
  // lists it; each table read once.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> rows_of;
  // SIZE_MAX is the highest key, so folders without a row sort behind those with one.
  std::vector<std::size_t> row(n, SIZE_MAX);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t nid = plan.folders[i].source_nid;
    if (nid == 0) continue;
    auto node = file.nodes().find(nid);
    // The parent is taken from the node index, not from the plan: the real parent may be a frame
    // folder that `plan_outside` left out.
    if (!node || node->nid_parent == nid) continue;
    auto [it, fresh] = rows_of.try_emplace(node->nid_parent);
    // An empty result is kept as well, so a table that cannot be read is not tried again for the
    // next sibling.
    if (fresh) it->second = hierarchy_rows(file, node->nid_parent);
    const auto at = std::find(it->second.begin(), it->second.end(), nid);
    if (at != it->second.end()) row[i] = static_cast<std::size_t>(at - it->second.begin());
  }
  std::vector<std::vector<std::size_t>> children(n);
  std::vector<std::size_t> roots;
  for (std::size_t i = 0; i < n; ++i)
    (plan.folders[i].parent == kTop ? roots : children[plan.folders[i].parent]).push_back(i);
  // The top's own first; the folders beside the top after the top's tree,
  // as the plan has them.
  auto by_row = [&](std::vector<std::size_t>& list) {
    std::stable_sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
      // False sorts before true, so the key puts index 0 first, then folders below the top, then
      // those outside, each group by row. Roots 0, 1 (row 2), 2 (row 1) and 3 (outside, row 0)
      // come out as 0, 2, 1, 3. The stable sort keeps plan order between equal keys.
      const auto key = [&](std::size_t i) { return std::tuple(i != 0, plan.folders[i].outside_ipm, row[i]); };
      return key(a) < key(b);
    });
  };
  std::vector<std::size_t> order;
  order.reserve(n);
  // Depth first, a folder before its subfolders, which keeps the plan's rule of parents before
  // children. The lambda gets itself as `self` in order to recurse.
  auto visit = [&](auto& self, std::vector<std::size_t>& list) -> void {
    by_row(list);
    for (const std::size_t i : list) {
      order.push_back(i);
      self(self, children[i]);
    }
  };
  visit(visit, roots);
  std::vector<std::size_t> place(n);
  // `place` turns an old index into the new one: with `order` 0, 2, 1 the folder once at 2 is now
  // at 1.
  for (std::size_t k = 0; k < n; ++k) place[order[k]] = k;
  std::vector<PlannedFolder> folders;
  folders.reserve(n);
  for (const std::size_t i : order) {
    folders.push_back(std::move(plan.folders[i]));
    // The moved folder still has its parent's old index; kTop is no index and stays as it is.
    if (folders.back().parent != kTop) folders.back().parent = place[folders.back().parent];
  }
  plan.folders = std::move(folders);
}

std::vector<StoreFolder> folders_outside_ipm(const PstFile& file, const MessageStore& store) {
  std::vector<StoreFolder> out;
  const std::uint32_t finder = entry_id_nid(file, tag::kFinderEntryId);
  FolderWalk walk(file);
  // Set before the first `check_folder`, since every tree below is walked with it.
  walk.list_messages = false;
  for (const std::uint32_t child : hierarchy_rows(file, kNidRootFolder)) {
    // Reads just the root's own rows and, unlike `plan_outside`, does not look through frame
    // folders above the top.
    if (child == store.ipm_subtree || child == finder || child == kNidRootFolder) continue;
    if (nid_type(child) != kNidTypeNormalFolder) continue;
    // A tree that cannot be read is passed over without being counted or reported to the caller.
    if (auto tree = check_folder(walk, child, kNidRootFolder, 1)) out.push_back(std::move(*tree));
  }
  return out;
}

}  // namespace pst::engine
