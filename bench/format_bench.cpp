// The hot paths of the format library's foundation: the CRC over every page
// and block, and the block index lookup behind every block read.
#include <benchmark/benchmark.h>

#include <random>

#include "pst/le.h"
#include "pst/ndb/index.h"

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

}  // namespace
