#include "pst/format/lzfu.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "pst/format/le.h"

namespace pst {
namespace {

using namespace std::string_view_literals;

// The initial dictionary text of MS-OXRTFCP, byte for byte; "\r\n" is a real CR LF.
constexpr std::string_view kInitialText =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript "
    "\\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par "
    "\\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx"sv;
static_assert(kInitialText.size() == kLzfuInitialDictionarySize);

constexpr auto kInitialDictionary = [] {
  std::array<std::uint8_t, kLzfuInitialDictionarySize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(kInitialText[i]);
  return bytes;
}();

constexpr std::size_t kRingMask = kLzfuDictionarySize - 1;
static_assert((kLzfuDictionarySize & kRingMask) == 0);

// The densest data are a control byte and eight references of 17 bytes each:
// 17 data bytes giving 136 output bytes. No stream decodes to more than
// 8 bytes per data byte, and no control byte to more than 136.
constexpr std::uint64_t kMaxExpansion = 8;
constexpr std::size_t kMaxGroupOutput = 136;

// The output grows in steps inside its one reservation, so a forged RAWSIZE
// costs address space, never touched memory.
constexpr std::size_t kGrowStep = 64 * 1024;
static_assert(kGrowStep >= kMaxGroupOutput);

tl::expected<std::vector<std::uint8_t>, LzfuFault> decode_lzfu(std::span<const std::uint8_t> data,
                                                               std::uint32_t raw_size) {
  std::array<std::uint8_t, kLzfuDictionarySize> ring{};
  std::copy(kInitialDictionary.begin(), kInitialDictionary.end(), ring.begin());
  std::size_t write = kLzfuInitialDictionarySize;

  // Neither the stated size nor the densest decoding can be passed, so this
  // reservation is never outgrown.
  const std::size_t limit = std::min<std::uint64_t>(raw_size, kMaxExpansion * data.size());
  std::vector<std::uint8_t> out;
  out.reserve(limit);
  std::size_t produced = 0;
  auto emit = [&](std::uint8_t byte) {
    out[produced++] = byte;
    ring[write] = byte;
    write = (write + 1) & kRingMask;
  };
  auto finish = [&]() {
    out.resize(produced);
    return std::move(out);
  };

  const std::size_t end = data.size();
  std::size_t pos = 0;
  while (pos < end) {
    // Room for a whole group, or the buffer already holds all there can be.
    if (out.size() - produced < kMaxGroupOutput && out.size() < limit) {
      out.resize(std::min(limit, produced + kGrowStep));
    }
    unsigned control = data[pos++];
    for (int flag = 0; flag < 8; ++flag, control >>= 1) {
      if (control & 1) {
        if (end - pos < 2) return tl::unexpected(LzfuFault::TruncatedToken);
        const std::size_t offset = (std::size_t{data[pos]} << 4) | (data[pos + 1] >> 4);
        if (offset == write) return finish();
        // Bytes past RAWSIZE would be cut at once, and the ring is not read
        // again, so they are never made.
        const std::size_t length = std::min<std::size_t>((data[pos + 1] & 0x0F) + 2, limit - produced);
        pos += 2;
        // One byte at a time: a reference overlapping the write position
        // repeats what it has just written.
        for (std::size_t k = 0; k < length; ++k) emit(ring[(offset + k) & kRingMask]);
      } else {
        if (pos == end) return tl::unexpected(LzfuFault::TruncatedToken);
        // Full only when RAWSIZE is reached, which ended the previous token.
        if (produced == limit) return finish();
        emit(data[pos++]);
      }
      if (produced >= raw_size || pos == end) return finish();
    }
  }
  return finish();
}

}  // namespace

std::span<const std::uint8_t, kLzfuInitialDictionarySize> lzfu_initial_dictionary() noexcept {
  return kInitialDictionary;
}

tl::expected<std::vector<std::uint8_t>, LzfuFault> lzfu_decode(std::span<const std::uint8_t> stream) {
  if (stream.size() < kLzfuHeaderSize) return tl::unexpected(LzfuFault::TooShort);
  const std::uint32_t comp_size = read_u32_le(stream, 0);
  const std::uint32_t raw_size = read_u32_le(stream, 4);
  const std::uint32_t comp_type = read_u32_le(stream, 8);
  if (comp_size < kLzfuHeaderSize - 4) return tl::unexpected(LzfuFault::CompSizeTooSmall);

  // COMPSIZE counts from offset 4; widened first so that 0xFFFFFFFF + 4 holds.
  const std::size_t data_end = std::min<std::uint64_t>(stream.size(), std::uint64_t{comp_size} + 4);
  const auto data = stream.subspan(kLzfuHeaderSize, data_end - kLzfuHeaderSize);

  switch (comp_type) {
    case kLzfuCompressed: return decode_lzfu(data, raw_size);
    case kLzfuUncompressed: {
      const auto kept = data.first(std::min<std::size_t>(data.size(), raw_size));
      return std::vector<std::uint8_t>(kept.begin(), kept.end());
    }
    default: return tl::unexpected(LzfuFault::UnknownType);
  }
}

std::optional<std::vector<std::uint8_t>> lzfu_decompress(std::span<const std::uint8_t> stream) {
  auto decoded = lzfu_decode(stream);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace pst
