// An opened store for tests and benchmarks, as the viewer keeps one, whose
// folder map holds every folder NID of the node index: the viewer's folder
// walk is not what these exercise.
#pragma once

#include <memory>

#include "pst/format/byte_source.h"
#include "pst/format/messaging/nids.h"
#include "pst/format/ndb/pst_file.h"
#include "pst/view/open_store.h"

namespace pst::testing {

inline Result<OpenStore> open_index_store(std::unique_ptr<ReadAt> source) {
  const std::uint64_t size = source->len();
  const OpenOptions options = make_open_options();
  auto file = PstFile::open(std::move(source), options);
  if (!file) return tl::unexpected(std::move(file.error()));
  OpenStore store{.file = std::move(*file),
                  .size = size,
                  .options = options,
                  .store_name = {},
                  .wastebasket = 0,
                  .folders = {},
                  .folder_map = {},
                  .listing_cache = {},
                  .contents = {},
                  .unchecked = {}};
  for (const NodeEntry& node : store.file.nodes()) {
    const std::uint32_t type = nid_type(node.nid);
    if (type == kNidTypeNormalFolder || type == kNidTypeSearchFolder) {
      store.folder_map.emplace(node.nid, type == kNidTypeSearchFolder);
    }
  }
  return store;
}

}  // namespace pst::testing
