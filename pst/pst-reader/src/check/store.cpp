// Step 9 of the check: the message store and its folder tree, read as every
// reader of the tree reads them, with the walk's findings as warnings.
#include "pst/format/messaging/store.h"

#include "check/steps.h"
#include "pst/format/text.h"
#include "pst/reader/check.h"

namespace pst {

// Calls itself for the children of each folder, so the report keeps the nesting and the sibling
// order of the store's tree. The recursion goes as deep as the tree does, and a folder without
// children ends it with an empty list.
std::vector<Folder> build_report_folders(std::span<const StoreFolder> folders) {
  std::vector<Folder> out;
  out.reserve(folders.size());
  for (const StoreFolder& folder : folders) {
    out.push_back({.nid = text::cat("0x", text::Hex{folder.nid}),
                   .name = folder.name,
                   .items = folder.content_count,
                   .unread = folder.unread_count,
                   .folders = build_report_folders(folder.children)});
  }
  return out;
}

// Takes the running totals and returns them with this folder and everything below it added.
// Starting from 0 and 0, a folder of 5 items with one child of 2 items goes to 1 and 5, then
// returns 2 and 7.
std::pair<std::uint64_t, std::uint64_t> count_folders_and_items(std::uint64_t folders, std::uint64_t items,
                                                                const StoreFolder& folder) {
  folders += 1;
  items += folder.content_count;
  for (const StoreFolder& child : folder.children)
    std::tie(folders, items) = count_folders_and_items(folders, items, child);
  return {folders, items};
}

namespace check {

void check_store(const PstFile& file, CheckOutcome& out) {
  auto store = read_message_store(file, FolderMessages::counted);
  // A failed read leaves `out.store` as it was and adds no warnings; the error note is all that
  // this step then reports.
  if (!store) {
    out.errors.add(Note{std::string(diagnostic_code(store.error())),
                        "folder tree could not be built: " + store.error().to_string()});
    return;
  }
  StoreSummary summary;
  summary.name = store->name;
  for (const StoreFolder& folder : store->folders)
    std::tie(summary.folder_count, summary.item_count) =
        count_folders_and_items(summary.folder_count, summary.item_count, folder);
  summary.folders = build_report_folders(store->folders);
  // `summary` is moved from here, so nothing below may read it; the findings come from `store`,
  // which is still whole.
  out.store = std::move(summary);
  for (const FolderFinding& finding : store->findings) {
    out.warnings.push_back({"PST-W002", text::cat("PST-W002: node 0x", text::Hex{finding.nid}, ": ", finding.message)});
  }
}

}  // namespace check
}  // namespace pst
