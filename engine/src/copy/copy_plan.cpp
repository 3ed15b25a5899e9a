#include "engine/copy/copy_plan.h"

#include "pst/format/messaging/folder.h"
#include "pst/format/messaging/node.h"


#include <algorithm>

#include <unicode/unistr.h>

namespace pst::engine {
namespace {

// The messages a folder's contents table lists; none when it has no table
// or the table cannot be read (the store walk read every other one).
std::vector<std::uint32_t> listed_messages(const PstFile& file, std::uint32_t folder) {
  std::vector<std::uint32_t> messages;
  auto table = open_table(file, with_nid_type(folder, kNidTypeContentsTable), file.options().max_table_rows);
  if (!table || !*table) return messages;
  for (const TableRow& row : (*table)->rows) {
    if (nid_type(row.row_id) == kNidTypeNormalMessage) messages.push_back(row.row_id);
  }
  return messages;
}

void plan_folder(CopyPlan& plan, StoreFolder& folder, std::size_t parent, const std::string& parent_path,
                 std::size_t input, std::uint32_t wastebasket) {
  if (nid_type(folder.nid) == kNidTypeSearchFolder) return;
  PlannedFolder planned;
  planned.path = parent_path.empty() ? folder.name : parent_path + "/" + folder.name;
  planned.parent = parent;
  planned.input = input;
  planned.source_nid = folder.nid;
  if (parent == kTop && folder.nid == wastebasket) planned.target = FolderTarget::wastebasket;
  for (std::uint32_t nid : folder.messages) planned.messages.push_back({static_cast<std::uint32_t>(input), nid});
  // Not `= {}`: that assigns an empty list and keeps the capacity.
  std::vector<std::uint32_t>().swap(folder.messages);
  plan.folders.push_back(std::move(planned));
  const std::size_t self = plan.folders.size() - 1;
  const std::string path = plan.folders[self].path;
  for (StoreFolder& child : folder.children) plan_folder(plan, child, self, path, input, wastebasket);
}

}  // namespace

LogicalProperty text_property(std::uint16_t id, std::string_view utf8) {
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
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

void set_display_name(logical::Properties& props, std::string_view utf8) {
  constexpr std::uint16_t kPidTagDisplayName = 0x3001;
  std::erase_if(props.properties, [](const LogicalProperty& p) { return p.prop_id == kPidTagDisplayName; });
  auto at = std::find_if(props.properties.begin(), props.properties.end(),
                         [](const LogicalProperty& p) { return p.prop_id > kPidTagDisplayName; });
  props.properties.insert(at, text_property(kPidTagDisplayName, utf8));
}

void rename_named(LogicalTree& tree, const NamedIds& ids) {
  auto renamed = [&](std::uint16_t id) {
    auto it = ids.find(id);
    return it == ids.end() ? id : it->second;
  };
  // An ID renamed to 0 has no name left in the output and goes.
  auto gone = [&](std::uint16_t id) { return id >= 0x8000 && renamed(id) == 0; };
  if (auto* props = std::get_if<logical::Properties>(&tree.node)) {
    std::erase_if(props->properties, [&](const LogicalProperty& p) { return gone(p.prop_id); });
    for (LogicalProperty& p : props->properties) p.prop_id = renamed(p.prop_id);
    std::stable_sort(props->properties.begin(), props->properties.end(),
                     [](const LogicalProperty& a, const LogicalProperty& b) { return a.prop_id < b.prop_id; });
  } else if (auto* table = std::get_if<logical::Table>(&tree.node)) {
    for (std::size_t c = table->columns.size(); c-- > 0;) {
      if (!gone(static_cast<std::uint16_t>(table->columns[c] >> 16))) continue;
      table->columns.erase(table->columns.begin() + static_cast<std::ptrdiff_t>(c));
      for (LogicalRow& row : table->rows) {
        if (c < row.cells.size()) row.cells.erase(row.cells.begin() + static_cast<std::ptrdiff_t>(c));
      }
    }
    for (std::uint32_t& tag : table->columns) tag = std::uint32_t{renamed(static_cast<std::uint16_t>(tag >> 16))} << 16 | (tag & 0xFFFF);
    std::vector<std::size_t> order(table->columns.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return table->columns[a] < table->columns[b]; });
    std::vector<std::uint32_t> columns;
    for (std::size_t i : order) columns.push_back(table->columns[i]);
    table->columns = std::move(columns);
    for (LogicalRow& row : table->rows) {
      std::vector<std::optional<std::vector<std::uint8_t>>> cells;
      cells.reserve(order.size());
      for (std::size_t i : order) cells.push_back(i < row.cells.size() ? std::move(row.cells[i]) : std::nullopt);
      row.cells = std::move(cells);
    }
  }
  for (LogicalTree& sub : tree.subnodes) rename_named(sub, ids);
}

std::uint64_t CopyPlan::message_count() const noexcept {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < folders.size(); ++i) n += folder_message_count(i);
  return n;
}

std::uint64_t CopyPlan::folder_message_count(std::size_t i) const noexcept {
  return i < released_counts.size() ? released_counts[i] : folders[i].messages.size();
}

void CopyPlan::release_messages() {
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
  for (std::uint32_t nid : listed_messages(input.file, input.store.ipm_subtree)) {
    top.messages.push_back({static_cast<std::uint32_t>(input_index), nid});
  }
  plan.folders.push_back(std::move(top));
  // An OST names no wastebasket; its Deleted Items is found by name, so the
  // output does not get two of them.
  std::uint32_t wastebasket = input.store.wastebasket;
  for (const StoreFolder& folder : input.store.folders) {
    if (wastebasket == 0 && folder.name == "Deleted Items" && nid_type(folder.nid) == kNidTypeNormalFolder) {
      wastebasket = folder.nid;
    }
  }
  for (StoreFolder& folder : input.store.folders) plan_folder(plan, folder, kTop, "", input_index, wastebasket);
  return plan;
}

}  // namespace pst::engine
