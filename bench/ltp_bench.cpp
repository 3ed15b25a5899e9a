// Opening heaps, property contexts and table contexts from blocks in memory,
// as the node layer does once a node's blocks are read: what a folder listing
// of a large contents table and a message export cost above the block reads.
#include <benchmark/benchmark.h>

#include "pst/format/ltp/heap.h"
#include "pst/format/ltp/property_context.h"
#include "pst/format/ltp/table_context.h"
#include "pstb/ltp.h"

namespace {

constexpr auto kLayout = pstb::Layout::Unicode512;
constexpr std::uint16_t kMaxBlockData = 8176;

// A contents table of `rows` rows with the columns a folder listing reads;
// the Row Matrix lies in a subnode, as it does for any sizeable folder.
pstb::LtpNode contents_table(std::size_t rows) {
  pstb::SubnodeNids nids;
  pstb::TableBuilder table(kLayout,
                           {0x0037001F, 0x0042001F, 0x0E060040, 0x0E070003, 0x0E080003, 0x0E1B000B, 0x00170003}, nids);
  for (std::uint32_t i = 0; i < rows; ++i) {
    const pstb::Bytes subject = pstb::bytes_of("Message number " + std::to_string(i));
    const pstb::Bytes size(4, 0x40);
    const pstb::Cell cells[] = {{0x0037001F, subject}, {0x0E080003, size}};
    table.add_row(0x200004 + 0x20 * i, cells);
  }
  return std::move(table).finish();
}

std::vector<pstb::Bytes> subnode_blocks(const pstb::LtpNode& node) {
  if (node.subnodes.empty()) return {};
  return node.subnodes.front().data.blocks;
}

void BM_OpenTableContext(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const pstb::LtpNode node = contents_table(rows);
  const std::vector<pstb::Bytes> matrix = subnode_blocks(node);
  const pst::SubnodeBlocksReader reader = [&](std::uint32_t) -> pst::Result<std::vector<pst::Bytes>> { return matrix; };
  std::size_t bytes = 0;
  for (const auto& b : node.blocks) bytes += b.size();
  for (const auto& b : matrix) bytes += b.size();
  for (auto _ : state) {
    auto heap = pst::open_heap_on_node(node.blocks, kMaxBlockData, false);
    auto table = pst::open_table_context(*heap, 10'000'000, reader);
    if (!table || table->rows.size() != rows) state.SkipWithError("table did not open");
    benchmark::DoNotOptimize(table);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_OpenTableContext)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// A message's property context: 150 properties, every referenced value read.
void BM_OpenPropertyContextAndReadValues(benchmark::State& state) {
  pstb::Props props;
  for (std::uint16_t i = 0; i < 50; ++i) props.i32(0x0E00 + i, i);
  for (std::uint16_t i = 0; i < 100; ++i) props.text(0x4000 + i, "value of property " + std::to_string(i));
  pstb::SubnodeNids nids;
  const pstb::LtpNode node = pstb::build_pc(kLayout, props, nids);
  const pst::SubnodeValueReader none = [](std::uint32_t nid) -> pst::Result<pst::Bytes> {
    return pst::fail(pst::err::ValueRefInvalid{nid, "no such subnode"});
  };
  for (auto _ : state) {
    auto heap = pst::open_heap_on_node(node.blocks, kMaxBlockData, false);
    auto pc = pst::open_property_context(*heap);
    std::size_t read = 0;
    for (const pst::PcEntry& e : pc->entries()) {
      if (pst::inline_value_width(e.prop_type) == 0)
        read += pst::read_value_reference(*heap, e.value, none)->value().size();
    }
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_OpenPropertyContextAndReadValues)->Unit(benchmark::kMicrosecond);

}  // namespace
