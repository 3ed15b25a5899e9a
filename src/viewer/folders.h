// The folder tree as the viewer keeps and sends it.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "commands/command_call.h"
#include "pst/format/messaging/folder.h"
#include "pst/view/open_store.h"

namespace quellbox::viewer {

// The folder as a `ViewFolder`, with every folder below it, in the tree's
// order. Each is registered in `folder_map` with its search flag (NID type
// 3) before its children, a NID seen twice keeping the later flag. The
// message NIDs each folder holds are moved into `contents` under its NID.
[[nodiscard]] pst::ViewFolder build_folder_node(
    pst::StoreFolder& folder, std::unordered_map<std::uint32_t, bool>& folder_map,
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>& contents);

// The `folders` array of the answer: {nid, name, count, unread, search,
// folders} for each, recursively.
[[nodiscard]] commands::Answer serialize_view_folders(const std::vector<pst::ViewFolder>& folders);

}  // namespace quellbox::viewer
