/*
 * Wraps RTF text in the two PidTagRtfCompressed forms, stored raw or as an LZFu stream. Both
 * functions put the same 16-byte header before their data. The compressed form holds literals and
 * an end marker but no back-references, so it comes out longer than its input.
 */
#include "pstb/rtf.h"

namespace pstb {

namespace {

constexpr std::uint32_t kLzfu = 0x75465A4C;
constexpr std::uint32_t kMela = 0x414C454D;
constexpr std::size_t kRing = 4096;
constexpr std::size_t kPreloaded = 207;

// The first size field leaves itself out but counts the other three, hence 12: 5 data bytes give
// 17.
Bytes with_header(std::uint32_t type, std::size_t raw, const Bytes& data, std::uint32_t crc) {
  Bytes out;
  append_u32(out, static_cast<std::uint32_t>(data.size() + 12));
  append_u32(out, static_cast<std::uint32_t>(raw));
  append_u32(out, type);
  append_u32(out, crc);
  append(out, data);
  return out;
}

}  // namespace

Bytes rtf_uncompressed(std::string_view rtf) { return with_header(kMela, rtf.size(), bytes_of(rtf), 0); }

// Empty input gives one run: control 0x01, then write position 207 (0xCF) shifted to 0x0CF0.
Bytes rtf_compressed(std::string_view rtf) {
  Bytes data;
  std::size_t write = kPreloaded;
  for (std::size_t i = 0;;) {
    std::uint8_t control = 0;
    Bytes run;
    int flag = 0;
    for (; flag < 8 && i < rtf.size(); ++flag, ++i) {
      run.push_back(static_cast<std::uint8_t>(rtf[i]));
      write = (write + 1) % kRing;
    }
    // A reference to the current write position ends the stream. Input of exactly 8 bytes needs a
    // second run holding only this marker.
    if (flag < 8) {
      control = static_cast<std::uint8_t>(1u << flag);
      const auto end = static_cast<std::uint16_t>(write << 4);
      run.push_back(static_cast<std::uint8_t>(end >> 8));
      run.push_back(static_cast<std::uint8_t>(end));
    }
    data.push_back(control);
    append(data, run);
    if (flag < 8) break;
  }
  return with_header(kLzfu, rtf.size(), data, pst_crc(data));
}

const Bytes kRtfExample1 = {0x2d, 0x00, 0x00, 0x00, 0x2b, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xf1,
                            0xc5, 0xc7, 0xa7, 0x03, 0x00, 0x0a, 0x00, 0x72, 0x63, 0x70, 0x67, 0x31, 0x32,
                            0x35, 0x42, 0x32, 0x0a, 0xf3, 0x20, 0x68, 0x65, 0x6c, 0x09, 0x00, 0x20, 0x62,
                            0x77, 0x05, 0xb0, 0x6c, 0x64, 0x7d, 0x0a, 0x80, 0x0f, 0xa0};

const Bytes kRtfExample2 = {0x1a, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xe2, 0xd4, 0x4b,
                            0x51, 0x41, 0x00, 0x04, 0x20, 0x57, 0x58, 0x59, 0x5a, 0x0d, 0x6e, 0x7d, 0x01, 0x0e, 0xb0};

}  // namespace pstb
