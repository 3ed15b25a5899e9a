// Opening a file and reading what the check reads of it below the heaps:
// every node's data, its subnode tree and every subnode's data and nested
// tree, and the allocation map pages. Any crash, sanitizer report, hang or
// runaway allocation is a finding; coded errors are the expected outcome.
//
// Block CRCs stop a fuzzer at the first changed byte, so an input that opens
// is read a second time with every block's trailer mended (size, BID,
// signature and CRC as its index entry says), which lets the mutations reach
// the data trees and subnode trees themselves.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "mend_blocks.h"
#include "pst/format/ndb/block.h"
#include "pst/format/ndb/data_tree.h"
#include "pst/format/ndb/pst_file.h"
#include "pst/format/ndb/subnode.h"
#include "pst/format/page/amap.h"

namespace {

void read_subnodes(const pst::PstFile& file, std::uint64_t bid_sub) {
  auto map = pst::read_subnode_tree(file, bid_sub);
  if (!map) return;
  // Validation has bounded the nesting, so this recursion is at most 32 deep.
  for (const pst::SubnodeEntry& entry : *map) {
    (void)pst::read_subnode_value(*map, file, entry.nid);
    if (entry.bid_sub != 0) read_subnodes(file, entry.bid_sub);
  }
}

void check_maps(const pst::PstFile& file) {
  const pst::PageLayout& layout = file.layout();
  std::vector<std::uint8_t> page(layout.page_size);
  for (std::uint64_t k = 0;; ++k) {
    const std::uint64_t at = pst::amap_page_offset(layout, k);
    if (at > file.header().file_eof || !file.source().read_at(at, page)) return;
    (void)pst::check_amap_page(page, at, layout);
    if (!layout.has_legacy_maps) continue;
    for (const pst::LegacyMapPage& legacy : pst::legacy_map_pages(k)) {
      std::vector<std::uint8_t> bytes(512);
      if (file.source().read_at(legacy.offset, bytes))
        (void)pst::check_legacy_map_page(bytes, legacy.offset, legacy.page_type);
    }
  }
}

// Reads what the check reads below the heaps.
void read_everything(const pst::PstFile& file) {
  for (const pst::NodeEntry& node : file.nodes()) {
    (void)pst::read_node_data(file, node.bid_data);
    if (node.bid_sub != 0) read_subnodes(file, node.bid_sub);
  }
  check_maps(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pst::fuzz::open_and_read_twice(data, size, read_everything);
  return 0;
}
