/*
 * Flattens an opened store into a list of planned folders, each with the messages it takes. The
 * top goes in at index 0 and the other folders follow depth first, so a parent's index is known
 * before its children refer to it. Folders directly below the top carry kTop as their parent, not
 * 0.
 */
#include "copy_plan.h"

#include "pst/format/messaging/folder.h"
#include "pst/format/messaging/node.h"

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
  // Only a folder directly below the top can become the output's wastebasket; the same NID deeper
  // down would be planned as an ordinary folder.
  if (parent == kTop && folder.nid == wastebasket) planned.target = FolderTarget::wastebasket;
  planned.messages.reserve(folder.messages.size());
  for (std::uint32_t nid : folder.messages) planned.messages.push_back({input, nid});
  // The input's folder lists nothing after this, so a second plan from the same input would miss
  // these messages.
  folder.messages = {};
  plan.folders.push_back(std::move(planned));
  const std::size_t self = plan.folders.size() - 1;
  // A copy, because the recursion appends to `plan.folders`, which may move its elements and leave
  // a reference dangling.
  const std::string path = plan.folders[self].path;
  for (StoreFolder& child : folder.children) plan_folder(plan, child, self, path, input, wastebasket);
}

}  // namespace

std::uint64_t CopyPlan::message_count() const noexcept {
  std::uint64_t n = 0;
  for (const PlannedFolder& folder : folders) n += folder.messages.size();
  return n;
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
    top.messages.push_back({input_index, nid});
  }
  plan.folders.push_back(std::move(top));
  // An OST names no wastebasket; its Deleted Items is found by name, so the
  // output does not get two of them.
  std::uint32_t wastebasket = input.store.wastebasket;
  for (const StoreFolder& folder : input.store.folders) {
    // The first match sets `wastebasket`, which ends the search, so a second folder of that name
    // stays an ordinary one.
    if (wastebasket == 0 && folder.name == "Deleted Items" && nid_type(folder.nid) == kNidTypeNormalFolder) {
      wastebasket = folder.nid;
    }
  }
  for (StoreFolder& folder : input.store.folders) plan_folder(plan, folder, kTop, "", input_index, wastebasket);
  return plan;
}

}  // namespace pst::engine
