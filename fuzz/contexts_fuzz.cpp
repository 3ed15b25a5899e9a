// Opening a file and every property and table context in it, the way the
// layers above reach them: each node through the node layer (every property
// read, with the getters; every row and referenced cell of a table), and each
// node and context subnode copied whole as a logical node. Coded errors are
// the expected outcome; a crash, sanitizer report, hang or runaway
// allocation is a finding. Inputs that open are read again with their block
// trailers mended (see mend_blocks.h).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "mend_blocks.h"
#include "pst/format/messaging/node.h"
#include "pst/format/messaging/properties.h"
#include "pst/format/ndb/subnode.h"
#include "pst/reader/logical.h"

namespace {

void read_context(const pst::PstFile& file, std::uint32_t nid) {
  auto ctx = pst::open_node_context(file, nid, "node");
  if (!ctx) return;
  for (const pst::PcEntry& entry : ctx->properties.entries()) {
    (void)pst::pc_find_property(*ctx, entry.prop_id, entry.prop_type);
    (void)pst::pc_get_text(*ctx, entry.prop_id);
  }
  (void)pst::pc_get_display_name(*ctx);
}

void read_table(const pst::PstFile& file, std::uint32_t nid) {
  auto table = pst::open_table(file, nid, file.options().max_table_rows);
  if (!table || !*table) return;
  auto node = pst::read_node(file, nid, "table");
  if (!node) return;
  const pst::SubnodeValueReader reader = [&](std::uint32_t sub) {
    return pst::read_subnode_value(node->subnodes, file, sub);
  };
  for (const pst::TableRow& row : (*table)->rows) {
    for (const pst::ColumnDesc& column : (*table)->columns) {
      const pst::CellValue cell = pst::read_row_cell((*table)->ceb_offset, row.bytes, column);
      if (const auto* ref = std::get_if<pst::cell::Reference>(&cell)) {
        (void)pst::read_value_reference(node->heap, ref->hnid, reader);
      }
    }
  }
}

// Subnode trees are validated to at most 32 levels, so this recursion is bounded.
void copy_subnodes(const pst::PstFile& file, std::uint64_t bid_sub) {
  if (bid_sub == 0) return;
  auto map = pst::read_subnode_tree(file, bid_sub);
  if (!map) return;
  for (const pst::SubnodeEntry& entry : *map) {
    if ((entry.nid & 0x1F) == 0x1F) continue;  // values, read through the references that name them
    (void)pst::read_logical_node(file, entry.bid_data, entry.bid_sub, file.options());
    copy_subnodes(file, entry.bid_sub);
  }
}

void read_everything(const pst::PstFile& file) {
  for (const pst::NodeEntry& node : file.nodes()) {
    read_context(file, node.nid);
    read_table(file, node.nid);
    (void)pst::read_logical_node(file, node.bid_data, node.bid_sub, file.options());
    copy_subnodes(file, node.bid_sub);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pst::fuzz::open_and_read_twice(data, size, read_everything);
  return 0;
}
