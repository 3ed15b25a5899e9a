// Heaps, property contexts and table contexts laid into whole files: the
// in-memory encoders of ltp_fixtures.h over the hand-made file images of
// ndb_image.h.
#pragma once

#include "ltp_fixtures.h"
#include "ndb_image.h"

namespace pst::fixtures {

using testing::NdbImage;

// Stores data blocks as one node's data: the block itself when there is one,
// else an XBLOCK over them. Returns the data's BID.
inline std::uint64_t store_blocks(NdbImage& image, const std::vector<Bytes>& blocks) {
  if (blocks.size() == 1) return image.data(blocks.front());
  std::vector<std::uint64_t> children;
  std::uint32_t total = 0;
  for (const Bytes& block : blocks) {
    children.push_back(image.data(block));
    total += static_cast<std::uint32_t>(block.size());
  }
  return image.xblock(1, total, children);
}

// A heap writer for the layout of `image`.
inline HeapWriter heap_for(const NdbImage& image, std::uint8_t client_signature) {
  return HeapWriter(client_signature, image.layout().wide_hids, image.layout().max_block_data);
}

}  // namespace pst::fixtures
