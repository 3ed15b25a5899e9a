#include "viewer/folders.h"

#include "pst/format/messaging/nids.h"

namespace quellbox::viewer {
namespace {

// An explicit stack instead of recursion: the tree is bounded in depth by
// the folder walk, but nothing here has to rely on it.
struct Pending {
  pst::StoreFolder* from;
  pst::ViewFolder* to;
};

}  // namespace

pst::ViewFolder build_folder_node(pst::StoreFolder& folder, std::unordered_map<std::uint32_t, bool>& folder_map,
                                  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>& contents) {
  pst::ViewFolder top;
  std::vector<Pending> stack{{&folder, &top}};
  while (!stack.empty()) {
    auto [from, to] = stack.back();
    stack.pop_back();
    to->nid = from->nid;
    to->search = pst::nid_type(from->nid) == pst::kNidTypeSearchFolder;
    folder_map[from->nid] = to->search;
    to->name = from->name;
    to->count = from->content_count;
    to->unread = from->unread_count;
    contents[from->nid] = std::move(from->messages);
    // Sized once, so the children's addresses stay put while they are filled.
    to->folders.resize(from->children.size());
    // Pushed last to first, so a folder's children are registered in order
    // and before its next sibling.
    for (std::size_t i = from->children.size(); i-- > 0;) stack.push_back({&from->children[i], &to->folders[i]});
  }
  return top;
}

commands::Answer serialize_view_folders(const std::vector<pst::ViewFolder>& folders) {
  commands::Answer out = commands::Answer::array();
  for (const auto& folder : folders) {
    commands::Answer entry = commands::Answer::object();
    entry["nid"] = folder.nid;
    entry["name"] = folder.name;
    entry["count"] = folder.count;
    entry["unread"] = folder.unread;
    entry["search"] = folder.search;
    entry["folders"] = serialize_view_folders(folder.folders);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace quellbox::viewer
