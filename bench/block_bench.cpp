// Block decoding speed: permute and cyclic decoding in place, zlib inflation
// into a caller's buffer, and a whole block read (look-up, read, trailer and
// CRC checks, decoding), each beside a plain memcpy of the same bytes as the
// ceiling. All report the plain bytes per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "format/ndb_image.h"
#include "format/zlib_stream.h"
#include "pst/format/ndb/block.h"
#include "pst/format/ndb/crypt.h"
#include "pst/format/ndb/inflate.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kTotal = 8 << 20;
constexpr std::size_t kSmallBlock = 8176;   // the largest block of 512-byte pages
constexpr std::size_t kLargeBlock = 65512;  // and of 4 KiB pages

// Mail-like bytes: words from a small vocabulary, so zlib finds what it would in a message.
const Bytes& sample() {
  static const Bytes bytes = [] {
    const char* words[] = {"the ", "meeting ", "Re: ", "invoice ", "<p>", "</p>\r\n", "regards ", "2024 ",
                           "attached ", "please ", "=20\r\n", "Outlook ", "from ", "subject ", "to ", "and "};
    std::mt19937 random(7);
    Bytes b;
    b.reserve(kTotal);
    while (b.size() < kTotal) {
      const char* w = words[random() % 16];
      b.insert(b.end(), w, w + std::strlen(w));
    }
    b.resize(kTotal);
    return b;
  }();
  return bytes;
}

void decode_in_blocks(benchmark::State& state, std::uint8_t method) {
  Bytes data = sample();
  for (auto _ : state) {
    std::uint64_t bid = 4;
    for (std::size_t at = 0; at < data.size(); at += kSmallBlock, bid += 4) {
      const std::size_t n = std::min(kSmallBlock, data.size() - at);
      pst::decode_block_data(method, bid, std::span(data).subspan(at, n));
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void PermuteDecode(benchmark::State& state) { decode_in_blocks(state, pst::kCryptPermute); }
BENCHMARK(PermuteDecode)->Unit(benchmark::kMillisecond);

void CyclicDecode(benchmark::State& state) { decode_in_blocks(state, pst::kCryptCyclic); }
BENCHMARK(CyclicDecode)->Unit(benchmark::kMillisecond);

void Inflate(benchmark::State& state) {
  const Bytes& plain = sample();
  std::vector<Bytes> streams;
  std::size_t stored = 0;
  for (std::size_t at = 0; at < plain.size(); at += kLargeBlock) {
    const std::size_t n = std::min(kLargeBlock, plain.size() - at);
    streams.push_back(pst::testing_zlib::deflate_stream(std::span(plain).subspan(at, n)));
    stored += streams.back().size();
  }
  Bytes out(plain.size());
  for (auto _ : state) {
    std::size_t at = 0;
    for (const Bytes& stream : streams) {
      const std::size_t n = std::min(kLargeBlock, plain.size() - at);
      auto inflated = pst::inflate_zlib(stream, std::span(out).subspan(at, n));
      if (!inflated || *inflated != n) {
        state.SkipWithError("a block did not inflate");
        return;
      }
      at += n;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["ratio"] = static_cast<double>(kTotal) / static_cast<double>(stored);
}
BENCHMARK(Inflate)->Unit(benchmark::kMillisecond);

// read_block over a file in memory: every block of a permute-encoded file.
void ReadBlockPermute(benchmark::State& state) {
  const Bytes& plain = sample();
  pst::testing::NdbImage image(36, pst::kCryptPermute);
  std::vector<std::uint64_t> bids;
  constexpr std::size_t kBytes = 2 << 20;  // 32 blocks: one leaf page of the block B-tree
  for (std::size_t at = 0; at < kBytes; at += kLargeBlock)
    bids.push_back(image.data(Bytes(plain.begin() + at, plain.begin() + std::min(kBytes, at + kLargeBlock))));
  auto file = image.open();
  if (!file) {
    state.SkipWithError("the image does not open");
    return;
  }
  for (auto _ : state) {
    for (std::uint64_t bid : bids) {
      auto block = pst::read_block(*file, bid);
      benchmark::DoNotOptimize(block);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(ReadBlockPermute)->Unit(benchmark::kMillisecond);

// The ceiling: the same bytes copied into a caller's buffer.
void CopyOfTheSameBytes(benchmark::State& state) {
  const Bytes& plain = sample();
  Bytes out(plain.size());
  for (auto _ : state) {
    std::memcpy(out.data(), plain.data(), plain.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(CopyOfTheSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace
