// Listing every folder and exporting every message of a large builder file,
// beside readpst exporting the same file into /dev/shm, in the same run.
// Both report messages per second and their peak resident size; ours also
// what the listing cache adds over the opened file (rows_MiB, which grows
// with the messages by design) and what exporting every message adds after
// it (export_MiB, which must not).
//
//   build/bin/bench_export --benchmark_counters_tabular=true
//
// The file is made by pst-build (next to this executable) in /dev/shm, one
// per message count, and removed at exit.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "export/index_store.h"
#include "export/run_program.h"
#include "pst/export/message/export.h"
#include "pst/format/batches.h"
#include "pst/reader/file.h"
#include "pst/view/listing.h"

namespace {

namespace fs = std::filesystem;

// A scratch directory in /dev/shm for the run, removed at exit.
const fs::path& scratch() {
  static const struct Dir {
    fs::path path = fs::path("/dev/shm") / ("quellbox-bench-" + std::to_string(::getpid()));
    Dir() { fs::create_directories(path); }
    ~Dir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } dir;
  return dir.path;
}

// The benchmark file of `messages` messages in 8 folders, built once.
const fs::path* benchmark_file(std::int64_t messages) {
  static std::map<std::int64_t, fs::path> built;
  if (auto it = built.find(messages); it != built.end()) return &it->second;
  const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / "pst-build";
  const fs::path file = scratch() / ("bench-" + std::to_string(messages) + ".pst");
  if (!pst::testing::run_program(
          {tool.string(), "--messages", std::to_string(messages), "--folders", "8", file.string()}))
    return nullptr;
  return &built.emplace(messages, file).first->second;
}

// Resident bytes now, from /proc/self/statm.
double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))) / (1 << 20);
}

// Lists the first page of every folder, as the viewer shows a folder, which
// builds each folder's cached rows; then exports every message of them, on
// this thread alone (threads 1) or shared out among it and three more, as
// an export of many messages may (the opened file may be read from several
// threads). cache_MiB is what the file's subnode map cache holds at the end;
// it is bounded (32 MiB) and part of export_MiB until it is full.
void ListAndExport(benchmark::State& state) {
  const fs::path* file = benchmark_file(state.range(0));
  if (!file) {
    state.SkipWithError("pst-build failed");
    return;
  }
  const bool shared = state.range(1) > 1;
  std::uint64_t messages = 0;
  double rows_mib = 0;
  double export_mib = 0;
  double peak_mib = 0;
  double cache_mib = 0;
  for (auto _ : state) {
    auto source = pst::FileSource::open(*file);
    if (!source) {
      state.SkipWithError("the benchmark file does not open");
      return;
    }
    auto store = pst::testing::open_index_store(std::make_unique<pst::FileSource>(std::move(*source)));
    if (!store) {
      state.SkipWithError(store.error().to_string().c_str());
      return;
    }
    const double opened = resident_mib();
    for (const auto& [folder, search] : store->folder_map) {
      auto page = pst::list_folder_messages(*store, folder, 0, 100, "");
      if (!page) {
        state.SkipWithError(page.error().to_string().c_str());
        return;
      }
    }
    const double listed = resident_mib();
    std::vector<std::uint32_t> nids;
    for (const auto& [folder, rows] : store->listing_cache)
      for (const pst::MessageRow& row : rows) nids.push_back(row.nid);

    double peak = listed;
    std::atomic<bool> failed{false};
    const pst::BatchPlan plan{.batch = 64, .share_from = shared ? 0 : nids.size() + 1, .max_helpers = 3};
    pst::share_out(
        nids.size(), plan,
        [&](std::size_t begin, std::size_t end, unsigned) {
          for (std::size_t i = begin; i < end; ++i) {
            auto message = pst::export_message(*store, nids[i]);
            if (!message) failed = true;
            benchmark::DoNotOptimize(message);
          }
        },
        [&](std::size_t) { peak = std::max(peak, resident_mib()); }, [&] { return failed.load(); });
    if (failed) {
      state.SkipWithError("a message did not export");
      return;
    }
    messages += nids.size();
    peak_mib = std::max(peak_mib, std::max(peak, resident_mib()));
    rows_mib = std::max(rows_mib, listed - opened);
    export_mib = std::max(export_mib, std::max(peak, resident_mib()) - listed);
    cache_mib = std::max(cache_mib, static_cast<double>(store->file.subnode_state().maps.held_bytes()) / (1 << 20));
  }
  state.counters["messages"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
  state.counters["rows_MiB"] = rows_mib;
  state.counters["export_MiB"] = export_mib;
  state.counters["cache_MiB"] = cache_mib;
  state.counters["peak_MiB"] = peak_mib;
}
BENCHMARK(ListAndExport)
    ->ArgNames({"messages", "threads"})
    ->Args({5000, 1})
    ->Args({20000, 1})
    ->Args({80000, 1})
    ->Args({20000, 4})
    ->Args({80000, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// readpst's own peak comes from GNU time: a child spawned from here would
// carry this process's resident size into its ru_maxrss at exec.
void Readpst(benchmark::State& state) {
  const fs::path* file = benchmark_file(state.range(0));
  if (!file) {
    state.SkipWithError("pst-build failed");
    return;
  }
  const fs::path out = scratch() / ("readpst-" + std::to_string(state.range(0)));
  const fs::path peak_file = scratch() / "readpst-peak";
  double peak_mib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    if (!pst::testing::run_program({"/usr/bin/time", "-f", "%M", "-o", peak_file.string(), "readpst", "-q", "-e", "-o",
                                    out.string(), file->string()})) {
      state.SkipWithError("readpst (or GNU time) is not installed, or it failed");
      return;
    }
    state.PauseTiming();
    double kib = 0;
    std::ifstream(peak_file) >> kib;
    peak_mib = std::max(peak_mib, kib / 1024);
    state.ResumeTiming();
  }
  fs::remove_all(out);
  state.counters["messages"] =
      benchmark::Counter(static_cast<double>(state.range(0) * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["peak_MiB"] = peak_mib;
}
BENCHMARK(Readpst)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
