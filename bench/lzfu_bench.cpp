// LZFu decompression speed over an 8 MiB RTF text, beside a plain copy of the
// same output size as the ceiling. Both report the output bytes per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "format/lzfu_writer.h"
#include "pst/format/lzfu.h"

namespace {

constexpr std::size_t kTextSize = 8 << 20;

const std::string& rtf_text() {
  static const std::string text = pst::testing::sample_rtf(kTextSize, 2024);
  return text;
}

void LzfuDecompress(benchmark::State& state) {
  const std::vector<std::uint8_t> stream = pst::testing::lzfu_compress(rtf_text());
  if (pst::lzfu_decompress(stream)->size() != kTextSize) {
    state.SkipWithError("the stream does not decode to its text");
    return;
  }
  for (auto _ : state) {
    auto out = pst::lzfu_decompress(stream);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTextSize));
  state.counters["ratio"] = static_cast<double>(kTextSize) / static_cast<double>(stream.size());
}
BENCHMARK(LzfuDecompress)->Unit(benchmark::kMillisecond);

// The ceiling: a fresh buffer of the output size, filled by one memcpy.
void CopyOfTheSameSize(benchmark::State& state) {
  const std::string& text = rtf_text();
  for (auto _ : state) {
    auto out = std::make_unique_for_overwrite<std::uint8_t[]>(text.size());
    std::memcpy(out.get(), text.data(), text.size());
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTextSize));
}
BENCHMARK(CopyOfTheSameSize)->Unit(benchmark::kMillisecond);

}  // namespace
