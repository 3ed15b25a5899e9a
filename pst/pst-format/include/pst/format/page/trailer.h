// PAGETRAILER: the last 16 bytes of every page (B-tree pages, allocation
// maps and the legacy maps of the 512-byte layout).
//
//   OFFSET SIZE DESCRIPTION
//   0      1    ptype
//   1      1    ptypeRepeat
//   2      2    wSig: the page signature (0 for map pages)
//   4      4    dwCRC: CRC-32 of the page's data, the bytes before the trailer
//   8      8    bid: the page's BID (its offset for map pages)
#pragma once

#include <cstdint>
#include <span>

#include "pst/format/crc.h"
#include "pst/format/le.h"

namespace pst {

struct PageTrailer {
  std::uint8_t ptype = 0;
  std::uint8_t ptype_repeat = 0;
  std::uint16_t signature = 0;
  std::uint32_t crc = 0;
  std::uint64_t bid = 0;
  bool crc_matches = false;  // dwCRC is the CRC of the page's data

  // The trailer of a page whose data are its first `data_size` bytes; the
  // caller has checked that the page holds data_size + 16 bytes.
  [[nodiscard]] static PageTrailer decode(std::span<const std::uint8_t> page, std::size_t data_size) noexcept {
    PageTrailer out{.ptype = read_u8(page, data_size),
                    .ptype_repeat = read_u8(page, data_size + 1),
                    .signature = read_u16_le(page, data_size + 2),
                    .crc = read_u32_le(page, data_size + 4),
                    .bid = read_u64_le(page, data_size + 8)};
    out.crc_matches = pst_crc32(page.first(data_size)) == out.crc;
    return out;
  }
};

}  // namespace pst
