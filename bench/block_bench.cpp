// Block decoding speed: permute and cyclic decoding in place, inflation into
// a caller's buffer, the format's CRC, and a whole block read (look-up, read,
// trailer and CRC checks, decoding), each beside a plain memcpy of the same
// bytes as the ceiling. All report the plain bytes per second.
//
// Inflation and the CRC are measured for each library Debian ships for them,
// side by side, so that the product's choice can be read off one run:
//   Inflate/<library>/<input>  zlib, libdeflate's whole-buffer API, ISA-L's
//                              igzip; generated mail text cut into 8 KiB and
//                              64 KiB blocks, and the compressed blocks of a
//                              built version 36 store
//   Crc/<library>/<size>       the byte-wise table, zlib's crc32_z, ISA-L's
//                              crc32_gzip_refl, over 512 B, 8 KiB and 1 MiB
#include <benchmark/benchmark.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "format/images.h"
#include "format/zlib_stream.h"
#include "pst/format/crc.h"
#include "pst/format/ndb/block.h"
#include "pst/format/ndb/crypt.h"
#include "pst/format/ndb/inflate.h"
#include "pstb/store.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kTotal = 8 << 20;
constexpr std::size_t kSmallBlock = 8176;   // the largest block of 512-byte pages
constexpr std::size_t kLargeBlock = 65512;  // and of 4 KiB pages

// Mail-like bytes: words from a small vocabulary, so zlib finds what it would in a message.
const Bytes& sample() {
  static const Bytes bytes = [] {
    const char* words[] = {"the ",      "meeting ", "Re: ",    "invoice ", "<p>",   "</p>\r\n", "regards ", "2024 ",
                           "attached ", "please ",  "=20\r\n", "Outlook ", "from ", "subject ", "to ",      "and "};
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

// One compressed block: its zlib stream and its plain size.
struct Stream {
  Bytes stored;
  std::size_t plain = 0;
};

std::vector<Stream> mail_streams(std::size_t block) {
  const Bytes& plain = sample();
  std::vector<Stream> streams;
  for (std::size_t at = 0; at < plain.size(); at += block) {
    const std::size_t n = std::min(block, plain.size() - at);
    streams.push_back({pst::testing_zlib::deflate_stream(std::span(plain).subspan(at, n)), n});
  }
  return streams;
}

// The compressed blocks of a version 36 store as the builder writes one:
// heaps, tables, bodies and attachments of mail.
std::vector<Stream> file_streams() {
  pstb::Store s;
  s.file.compression = pstb::Compression::Always;
  const Bytes& text = sample();
  pstb::Folder inbox{.name = "Inbox"};
  for (std::size_t i = 0; i < 400; ++i) {
    const std::size_t at = (i * 7919) % (text.size() - 20000);
    pstb::Message m{.subject = "Message " + std::to_string(i),
                    .body = std::string(text.begin() + static_cast<std::ptrdiff_t>(at),
                                        text.begin() + static_cast<std::ptrdiff_t>(at + 200 + (i * 37) % 12000))};
    m.sender = {.name = "Sender " + std::to_string(i % 17), .address = "sender@example.org"};
    m.recipients = {{.address = {.name = "Reader", .address = "reader@example.org"}}};
    if (i % 10 == 0) m.attachments.push_back({.filename = "a.txt", .data = Bytes(text.begin(), text.begin() + 30000)});
    inbox.messages.push_back(std::move(m));
  }
  s.folders = {inbox};
  pstb::BuiltStore built = pstb::build(s, pstb::Layout::Unicode4K);
  std::vector<Stream> streams;
  for (const pstb::BlockRef& b : built.map.blocks) {
    if (!b.compressed) continue;
    const auto stored = built.stored(b.bid);
    streams.push_back({Bytes(stored.begin(), stored.end()), b.inflated});
  }
  return streams;
}

const std::vector<Stream>& streams_of(int input) {
  static const std::vector<Stream> small = mail_streams(8192);
  static const std::vector<Stream> large = mail_streams(kLargeBlock);
  static const std::vector<Stream> file = file_streams();
  return input == 0 ? small : input == 1 ? large : file;
}

const char* const kInputs[] = {"mail_8KiB", "mail_64KiB", "v36_file_blocks"};

// Each library inflates a whole block into its exact-size buffer, as the
// reader does, and tells only whether it came out whole.
bool inflate_with_zlib(const Stream& s, std::uint8_t* out) {
  uLongf size = static_cast<uLongf>(s.plain);
  return uncompress(out, &size, s.stored.data(), static_cast<uLong>(s.stored.size())) == Z_OK && size == s.plain;
}

bool inflate_with_libdeflate(const Stream& s, std::uint8_t* out) {
  static thread_local libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  return libdeflate_zlib_decompress(d, s.stored.data(), s.stored.size(), out, s.plain, nullptr) == LIBDEFLATE_SUCCESS;
}

bool inflate_with_isal(const Stream& s, std::uint8_t* out) {
  static thread_local inflate_state state;
  isal_inflate_init(&state);
  state.next_in = const_cast<std::uint8_t*>(s.stored.data());
  state.avail_in = static_cast<std::uint32_t>(s.stored.size());
  state.next_out = out;
  state.avail_out = static_cast<std::uint32_t>(s.plain);
  state.crc_flag = ISAL_ZLIB;
  return isal_inflate_stateless(&state) == ISAL_DECOMP_OK && state.total_out == s.plain;
}

bool inflate_with_product(const Stream& s, std::uint8_t* out) {
  auto inflated = pst::inflate_zlib(s.stored, std::span(out, s.plain));
  return inflated && *inflated == s.plain;
}

template <bool (*inflate)(const Stream&, std::uint8_t*)>
void Inflate(benchmark::State& state) {
  const std::vector<Stream>& streams = streams_of(static_cast<int>(state.range(0)));
  std::size_t plain = 0, stored = 0;
  for (const Stream& s : streams) plain += s.plain, stored += s.stored.size();
  Bytes out(kLargeBlock);
  for (auto _ : state) {
    for (const Stream& s : streams) {
      if (!inflate(s, out.data())) {
        state.SkipWithError("a block did not inflate");
        return;
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetLabel(kInputs[state.range(0)]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain));
  state.counters["ratio"] = static_cast<double>(plain) / static_cast<double>(stored);
}
BENCHMARK(Inflate<inflate_with_zlib>)->Name("Inflate/zlib")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(Inflate<inflate_with_libdeflate>)
    ->Name("Inflate/libdeflate")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Inflate<inflate_with_isal>)->Name("Inflate/isal")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(Inflate<inflate_with_product>)->Name("Inflate/product")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The format's CRC (start 0, no final inversion) from each library: the
// libraries' CRC-32 inverts on entry and exit, which inverting around the
// call undoes.
std::uint32_t crc_bytewise(std::span<const std::uint8_t> bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0;
  for (std::uint8_t b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc;
}
std::uint32_t crc_zlib(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(~crc32_z(0xFFFFFFFFul, bytes.data(), bytes.size()));
}
std::uint32_t crc_isal(std::span<const std::uint8_t> bytes) {
  return ~crc32_gzip_refl(0xFFFFFFFFu, bytes.data(), bytes.size());
}
std::uint32_t crc_product(std::span<const std::uint8_t> bytes) { return pst::pst_crc32(bytes); }

template <std::uint32_t (*crc)(std::span<const std::uint8_t>)>
void Crc(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::span<const std::uint8_t> all(sample());
  // Many ranges of the size, so that a small one is not served from one cache line.
  const std::size_t count = std::max<std::size_t>(1, (4u << 20) / size);
  if (crc(all.first(size)) != crc_bytewise(all.first(size))) {
    state.SkipWithError("differs from the byte-wise CRC");
    return;
  }
  for (auto _ : state) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += crc(all.subspan((i * size) % (all.size() - size + 1), size));
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * size));
}
BENCHMARK(Crc<crc_bytewise>)->Name("Crc/bytewise")->Arg(512)->Arg(8192)->Arg(1 << 20);
BENCHMARK(Crc<crc_zlib>)->Name("Crc/zlib")->Arg(512)->Arg(8192)->Arg(1 << 20);
BENCHMARK(Crc<crc_isal>)->Name("Crc/isal")->Arg(512)->Arg(8192)->Arg(1 << 20);
BENCHMARK(Crc<crc_product>)->Name("Crc/product")->Arg(512)->Arg(8192)->Arg(1 << 20);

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
