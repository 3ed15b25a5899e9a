// The compressed-RTF decoder against a plain model of MS-OXRTFCP: a ring
// dictionary written byte by byte, with no shortcut of the real decoder.
// Any difference in acceptance or output, or an output past RAWSIZE, traps.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pst/format/le.h"
#include "pst/format/lzfu.h"

namespace {

// Returns nothing where the decoder must refuse the input; cases accepted here must be accepted
// there too.
std::optional<std::vector<std::uint8_t>> model(std::span<const std::uint8_t> in) {
  if (in.size() < 16) return std::nullopt;
  const std::uint32_t comp_size = pst::read_u32_le(in, 0);
  const std::uint32_t raw_size = pst::read_u32_le(in, 4);
  const std::uint32_t type = pst::read_u32_le(in, 8);
  if (comp_size < 12) return std::nullopt;
  // The stored size leaves out its own 4 bytes: 20 means the data ends at byte 24. The sum is
  // 64-bit so that a huge size cannot wrap, and both operands are at least 16, so the subtraction
  // below cannot underflow.
  const std::uint64_t end = std::min<std::uint64_t>(in.size(), std::uint64_t{comp_size} + 4);
  const auto data = in.subspan(16, end - 16);
  if (type == pst::kLzfuUncompressed) {
    const auto kept = data.first(std::min<std::size_t>(data.size(), raw_size));
    return std::vector<std::uint8_t>(kept.begin(), kept.end());
  }
  if (type != pst::kLzfuCompressed) return std::nullopt;

  std::array<std::uint8_t, 4096> ring{};
  const auto initial = pst::lzfu_initial_dictionary();
  std::copy(initial.begin(), initial.end(), ring.begin());
  std::size_t write = initial.size();
  std::vector<std::uint8_t> out;
  std::size_t pos = 0;
  bool done = false;
  while (!done && pos < data.size()) {
    const std::uint8_t control = data[pos++];
    for (int bit = 0; bit < 8 && !done; ++bit) {
      if (control & (1u << bit)) {
        if (data.size() - pos < 2) return std::nullopt;
        // Twelve bits of offset, then four of length less 2: bytes 0x0D 0x24 give offset 210 and
        // length 6.
        const std::size_t offset = (std::size_t{data[pos]} << 4) | (data[pos + 1] >> 4);
        const std::size_t length = (data[pos + 1] & 0x0F) + 2;
        // A reference to the write position itself marks the end and copies nothing.
        if (offset == write) {
          done = true;
          break;
        }
        pos += 2;
        // The source may overlap what is being written: an offset one behind `write` repeats the
        // last byte, so a block copy would differ.
        for (std::size_t k = 0; k < length; ++k) {
          const std::uint8_t byte = ring[(offset + k) % 4096];
          out.push_back(byte);
          ring[write] = byte;
          write = (write + 1) % 4096;
        }
      } else {
        if (pos == data.size()) return std::nullopt;
        out.push_back(data[pos]);
        ring[write] = data[pos++];
        write = (write + 1) % 4096;
      }
      // Checked after each token, so data ending between tokens is accepted, while a control byte
      // with nothing after it is refused.
      done = out.size() >= raw_size || pos == data.size();
    }
  }
  // The last reference may overshoot: 8 bytes plus a length of 6 make 14, cut to 10 if that is
  // RAWSIZE.
  if (out.size() > raw_size) out.resize(raw_size);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::span<const std::uint8_t> input(bytes, size);
  const auto decoded = pst::lzfu_decompress(input);
  if (decoded && size >= 16 && decoded->size() > pst::read_u32_le(input, 4)) __builtin_trap();
  if (decoded != model(input)) __builtin_trap();
  return 0;
}
