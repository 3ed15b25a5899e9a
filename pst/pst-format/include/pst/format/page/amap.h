// Allocation map pages (MS-PST 2.2.2.7.2 to 2.2.2.7.6) at their fixed places.
//
// The reader finds nothing through the maps; it only checks that each map
// page that should exist is a sound page of its kind. A map page is a page
// of page_size bytes whose trailer (as on B-tree pages) describes itself:
//
//   OFFSET              SIZE DESCRIPTION
//   0                   data the map's bits or bytes (not checked), covered by the CRC
//   page_data_size + 0  1    ptype: 0x84 AMap, 0x83 PMap, 0x82 FMap, 0x85 FPMap
//   page_data_size + 1  1    ptypeRepeat: the same
//   page_data_size + 2  2    wSig: 0 on map pages
//   page_data_size + 4  4    dwCRC: pst_crc32 of [0, page_data_size)
//   page_data_size + 8  8    bid: the page's own file offset
//
// Allocation map k lies at first_amap + k x amap_span (0x4400 + k x 0x3E000
// with 512-byte pages, 0x22000 + k x 0xFE8000 with 4 KiB pages); its first
// data byte is 0xFF, since its first bits stand for the map page itself.
// Only the 512-byte layout has the older PMap, FMap and FPMap pages, in that
// order right after some allocation maps (`legacy_map_pages`).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pst/format/header.h"
#include "pst/format/result.h"

namespace pst {

inline constexpr std::uint8_t kAMapPage = 0x84;
inline constexpr std::uint8_t kPMapPage = 0x83;
inline constexpr std::uint8_t kFMapPage = 0x82;
inline constexpr std::uint8_t kFPMapPage = 0x85;

// The offset of allocation map k.
[[nodiscard]] constexpr std::uint64_t amap_page_offset(const PageLayout& layout, std::uint64_t k) noexcept {
  return layout.first_amap + k * layout.amap_span;
}

struct LegacyMapPage {
  std::uint64_t offset = 0;
  std::uint8_t page_type = 0;

  friend bool operator==(const LegacyMapPage&, const LegacyMapPage&) = default;
};

// Checks one allocation map page read at `offset`: size, CRC, type,
// signature, BID and first byte, in that order.
[[nodiscard]] Result<void> check_amap_page(std::span<const std::uint8_t> page, std::uint64_t offset,
                                           const PageLayout& layout);

// The legacy map pages after allocation map n of a 512-byte-page file: a
// PMap when n mod 8 = 0, an FMap when n >= 128 and (n - 128) mod 496 = 0, an
// FPMap when n >= 8192 and (n - 8192) mod 31744 = 0, each 512 bytes after the
// one before, from 512 bytes after the allocation map.
[[nodiscard]] std::vector<LegacyMapPage> legacy_map_pages(std::uint64_t n);

// Checks one 512-byte legacy map page read at `offset` against its expected
// type: CRC first, then type, signature and BID.
[[nodiscard]] Result<void> check_legacy_map_page(std::span<const std::uint8_t> page, std::uint64_t offset,
                                                 std::uint8_t expected_type);

}  // namespace pst
