// The hot paths of the format library's foundation: the CRC over every page
// and block, the block index lookup behind every block read, and the open of
// a file with many nodes (header and both B-trees).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <random>

#include "pst/format/byte_source.h"
#include "pst/format/crc.h"
#include "pst/format/ndb/index.h"
#include "pst/format/ndb/pst_file.h"
#include "pstb/file.h"

namespace {

void BM_Crc32(benchmark::State& state) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(pst::pst_crc32(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(512)->Arg(8192)->Arg(65536);

// Loads n blocks in key order, as a B-tree walk does, then looks up random BIDs.
void BM_BlockIndexFind(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  pst::BlockIndex index;
  for (std::uint64_t i = 0; i < n; ++i) index.insert({.bid = 4 * (i + 1), .ib = 512 * i, .cb = 100, .ref_count = 2});
  std::mt19937_64 random(1);
  std::vector<std::uint64_t> wanted(4096);
  for (auto& bid : wanted) bid = 4 * (random() % n + 1) | 1;  // bit 0 set: must be ignored
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(index.find(wanted[i++ & 4095]));
  }
}
BENCHMARK(BM_BlockIndexFind)->Arg(1'000)->Arg(1'000'000)->Arg(10'000'000);

void BM_BlockIndexLoad(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    pst::BlockIndex index;
    for (std::uint64_t i = 0; i < n; ++i) index.insert({.bid = 4 * (i + 1), .ib = 512 * i, .cb = 100, .ref_count = 2});
    benchmark::DoNotOptimize(index.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BlockIndexLoad)->Arg(1'000'000);

// A builder file of n nodes with one small block each, so both trees hold n
// leaf entries over several levels of full pages.
const pstb::BuiltFile& many_nodes(std::int64_t n, pstb::Layout layout) {
  static std::map<std::pair<std::int64_t, pstb::Layout>, pstb::BuiltFile> built;
  auto [at, fresh] = built.try_emplace({n, layout});
  if (fresh) {
    pstb::FileSpec spec;
    for (std::uint32_t i = 0; i < n; ++i)
      spec.nodes.push_back(pstb::Node{
          .nid = (0x400 + i) << 5 | 0x04, .parent = 0x122, .data = pstb::NodeData::of(pstb::Bytes(40, 0x5A))});
    at->second = pstb::build(spec, layout);
  }
  return at->second;
}

// Reads a built file in place, so that the open is timed without a copy of it.
class ViewSource final : public pst::ReadAt {
 public:
  explicit ViewSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  pst::Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
    if (auto range = pst::check_read_range(offset, buffer.size(), len()); !range) return range;
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), buffer.size(), buffer.begin());
    return {};
  }
  std::uint64_t len() const noexcept override { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
};

void BM_OpenFile(benchmark::State& state) {
  const auto layout = state.range(1) ? pstb::Layout::Unicode4K : pstb::Layout::Unicode512;
  const pstb::BuiltFile& file = many_nodes(state.range(0), layout);
  for (auto _ : state) {
    auto opened = pst::PstFile::open(std::make_unique<ViewSource>(file.bytes), pst::make_open_options());
    if (!opened) state.SkipWithError(opened.error().to_string().c_str());
    benchmark::DoNotOptimize(opened);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);  // entries of both trees
}
BENCHMARK(BM_OpenFile)->Args({1'000, 0})->Args({100'000, 0})->Args({100'000, 1})->Unit(benchmark::kMillisecond);

// Block lookups in an open file of 100,000 blocks, its index packed (0) or
// paged (1), in BID order (0) or at random (1): a paged index in BID order
// mostly finds its page in the cache, at random mostly reads it again. Shared
// by the benchmark's threads, as the readers of one file share it; the
// counter is what the index holds per entry.
void BM_FindInOpenFile(benchmark::State& state) {
  static const pstb::BuiltFile& file = many_nodes(100'000, pstb::Layout::Unicode512);
  static const auto opened = [] {
    std::array<std::optional<pst::PstFile>, 2> both;
    for (bool paged : {false, true}) {
      pst::OpenOptions options = pst::make_open_options();
      options.paged_indexes = paged;
      if (auto f = pst::PstFile::open(std::make_unique<ViewSource>(file.bytes), options))
        both[paged].emplace(std::move(*f));
    }
    return both;
  }();
  const auto& f = opened[static_cast<std::size_t>(state.range(0))];
  if (!f) {
    state.SkipWithError("the file does not open");
    return;
  }
  const std::vector<pstb::BlockRef>& blocks = file.map.blocks;
  std::vector<std::uint64_t> wanted;
  for (std::size_t i = 0; i < blocks.size(); i += 3) wanted.push_back(blocks[i].bid);
  if (state.range(1))
    std::shuffle(wanted.begin(), wanted.end(), std::mt19937_64(static_cast<unsigned>(state.thread_index())));
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f->blocks().find(wanted[i++ % wanted.size()]));
  }
  state.counters["bytes/entry"] =
      benchmark::Counter(static_cast<double>(f->blocks().memory_bytes()) / static_cast<double>(f->blocks().size()),
                         benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_FindInOpenFile)->ArgsProduct({{0, 1}, {0, 1}})->Threads(1)->Threads(8);

}  // namespace
