// Builder files for the header, B-tree and open tests: a sound file of a few
// nodes whose small B-tree pages give both trees a root over three leaves,
// and the open of a built file's bytes.
#pragma once

#include "pst/format/byte_source.h"
#include "pst/format/ndb/pst_file.h"
#include "pstb/file.h"

namespace pst::testing {

// Nine nodes of one 100-byte block each; pages of at most three entries make
// each B-tree a root (level 1) over three leaves of three entries.
inline pstb::FileSpec nine_nodes() {
  pstb::FileSpec spec;
  for (std::uint32_t i = 0; i < 9; ++i) {
    spec.nodes.push_back(pstb::Node{.nid = (0x100 + i) << 5 | 0x04,
                                    .parent = 0x122,
                                    .data = pstb::NodeData::of(pstb::Bytes(100, static_cast<std::uint8_t>(i)))});
  }
  spec.nbt = {.max_entries = 3};
  spec.bbt = {.max_entries = 3};
  return spec;
}

inline pstb::BuiltFile sound_file(pstb::Layout layout = pstb::Layout::Unicode512) {
  return pstb::build(nine_nodes(), layout);
}

inline Result<PstFile> open_built(const pstb::BuiltFile& file, const OpenOptions& options = {}) {
  return PstFile::open(std::make_unique<MemorySource>(file.bytes), options);
}

}  // namespace pst::testing
