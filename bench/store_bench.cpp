// Opening a store as the viewer does: the message store and the whole folder
// walk, over a built file of many folders (wide, and one chain at the depth
// limit) with messages in some. Run with --benchmark_counters_tabular=true.
#include <benchmark/benchmark.h>

#include "pst/format/byte_source.h"
#include "pst/format/messaging/store.h"
#include "pst/format/ndb/open_options.h"
#include "pstb/store.h"

namespace {

pstb::BuiltStore many_folders(int top, int below) {
  pstb::Store s;
  for (int i = 0; i < top; ++i) {
    pstb::Folder f{.name = "Folder " + std::to_string(i)};
    for (int j = 0; j < below; ++j) f.folders.push_back(pstb::Folder{.name = "Sub " + std::to_string(below - j)});
    if (i % 10 == 0) f.messages.resize(50, pstb::Message{.subject = "m"});
    s.folders.push_back(std::move(f));
  }
  pstb::Folder chain{.name = "level 1"};
  pstb::Folder* at = &chain;
  for (int depth = 2; depth <= 64; ++depth) {
    at->folders = {pstb::Folder{.name = "level " + std::to_string(depth)}};
    at = &at->folders.front();
  }
  s.folders.push_back(std::move(chain));
  return pstb::build(s, pstb::Layout::Unicode512);
}

void BM_ReadMessageStore(benchmark::State& state) {
  const auto top = static_cast<int>(state.range(0));
  const pstb::BuiltStore built = many_folders(top, 20);
  auto file = pst::PstFile::open(std::make_unique<pst::MemorySource>(built.bytes), pst::make_open_options());
  if (!file) {
    state.SkipWithError(file.error().to_string().c_str());
    return;
  }
  std::size_t folders = 0;
  for (auto _ : state) {
    auto store = pst::read_message_store(*file);
    if (!store) {
      state.SkipWithError(store.error().to_string().c_str());
      return;
    }
    folders = store->folders.size();
    benchmark::DoNotOptimize(store);
  }
  const double walked = static_cast<double>(top) * 21 + 64 + 1;
  state.counters["folders"] = walked;
  state.counters["folders/s"] =
      benchmark::Counter(walked * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  benchmark::DoNotOptimize(folders);
}
BENCHMARK(BM_ReadMessageStore)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
