// The LTP layers over blocks given in memory, with no file and no CRC in the
// way: the heap, its BTH, the node as a property context with every value
// read, and as a table context with every cell read. Every subnode NID names
// the input's subnode blocks, as a value or as a Row Matrix. Coded errors are the
// expected outcome; a crash, sanitizer report, hang or runaway allocation is
// a finding.
#include <cstddef>
#include <cstdint>

#include "ltp_input.h"
#include "pst/format/ltp/bth.h"
#include "pst/format/ltp/heap.h"
#include "pst/format/ltp/property_context.h"
#include "pst/format/ltp/table_context.h"

namespace {

constexpr std::uint64_t kMaxRows = 100'000;

void read_table(const pst::HeapOnNode& heap, const pst::SubnodeBlocksReader& blocks,
                const pst::SubnodeValueReader& values) {
  auto table = pst::open_table_context(heap, kMaxRows, blocks);
  if (!table) return;
  for (const pst::TableRow& row : table->rows) {
    for (const pst::ColumnDesc& column : table->columns) {
      const pst::CellValue cell = pst::read_row_cell(table->ceb_offset, row.bytes, column);
      if (const auto* ref = std::get_if<pst::cell::Reference>(&cell)) {
        (void)pst::read_value_reference(heap, ref->hnid, values);
      }
    }
  }
}

void read_properties(const pst::HeapOnNode& heap, const pst::SubnodeValueReader& values) {
  auto pc = pst::open_property_context(heap);
  if (!pc) return;
  for (const pst::PcEntry& entry : pc->entries()) {
    if (pst::inline_value_width(entry.prop_type) == 0) (void)pst::read_value_reference(heap, entry.value, values);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pst::fuzz::LtpInput input = pst::fuzz::parse_ltp_input({data, size});
  const auto subnode_blocks = input.subnode_blocks;
  const pst::SubnodeBlocksReader blocks = [&](std::uint32_t) -> pst::Result<std::vector<pst::Bytes>> {
    return subnode_blocks;
  };
  const pst::SubnodeValueReader values = [&](std::uint32_t nid) -> pst::Result<pst::Bytes> {
    auto parts = blocks(nid);
    if (!parts) return tl::unexpected(std::move(parts.error()));
    pst::Bytes joined;
    for (const auto& part : *parts) joined.insert(joined.end(), part.begin(), part.end());
    return joined;
  };

  const std::uint16_t max_block_data = input.wide_hids ? 65512 : 8176;
  auto heap = pst::open_heap_on_node(std::move(input.heap_blocks), max_block_data, input.wide_hids);
  if (!heap) return 0;
  // Every reading of the heap, whatever its client signature says.
  (void)pst::open_bth(*heap, heap->user_root(), kMaxRows);
  read_properties(*heap, values);
  read_table(*heap, blocks, values);
  return 0;
}
