// Property and table contexts built from logical nodes: the node's heap
// blocks, with the values too large for the heap written at once as value
// subnodes of the node.
#pragma once

#include <cstdint>
#include <vector>

#include "ndb/blocks.h"
#include "pst/reader/logical.h"

namespace pst::writer {

struct NodeImage {
  std::vector<Bytes> blocks;              // the heap, in order
  std::vector<SubnodeRecord> subnodes;    // its value subnodes, ascending NIDs of type 0x1F
};

[[nodiscard]] tl::expected<NodeImage, WriterError> build_property_context(const logical::Properties& properties,
                                                                          BlockWriter& blocks);
[[nodiscard]] tl::expected<NodeImage, WriterError> build_table_context(const logical::Table& table,
                                                                       BlockWriter& blocks);

}  // namespace pst::writer
