// The file header (MS-PST 2.2.2.6, Unicode HEADER) and the page layouts.
//
// The first 564 bytes of a PST or OST file. Only these fields are read:
//
//   OFFSET SIZE DESCRIPTION
//        0    4 dwMagic: "!BDN" (u32 0x4E444221)
//        4    4 dwCRCPartial: CRC of the 471 bytes [8, 479)
//        8    2 wMagicClient: 0x4D53 PST, 0x4F53 OST
//       10    2 wVer: 14/15 ANSI (refused), 23 Unicode 512-byte pages, 36 Unicode 4 KiB pages
//       12    2 wVerClient: client version
//      184    8 ibFileEof: declared end of the file
//      192    8 ibAMapLast: offset of the last allocation map page
//      216    8 BREFNBT.bid: BID of the node B-tree's root page
//      224    8 BREFNBT.ib: offset of the node B-tree's root page
//      232    8 BREFBBT.bid: BID of the block B-tree's root page
//      240    8 BREFBBT.ib: offset of the block B-tree's root page
//      248    1 fAMapValid: allocation map status, 0..2
//      512    1 bSentinel: 0x80
//      513    1 bCryptMethod: 0 none, 1 permutation, 2 cyclic
//      524    4 dwCRCFull: CRC of the 516 bytes [8, 524)
//
// Everything that differs between versions 23 and 36 is in `PageLayout`;
// later layers read sizes from it and never test the version.
#pragma once

#include <cstdint>
#include <span>

#include "pst/format/result.h"

namespace pst {

inline constexpr std::uint64_t kHeaderSize = 564;

struct PageLayout {
  std::uint64_t page_size;         // a B-tree or map page
  std::uint64_t page_data_size;    // bytes covered by a page's CRC; the trailer starts here
  std::uint64_t btree_entry_area;  // where a B-tree page's counts start
  std::uint64_t block_alignment;   // block offsets and allocation sizes
  std::uint64_t trailer_size;      // a block trailer
  std::uint64_t first_amap;        // offset of allocation map 0
  std::uint64_t amap_span;         // distance between allocation maps
  std::uint16_t max_block_data;    // largest cb of a block
  bool wide_btree_counts;          // cEnt, cEntMax are u16 rather than u8
  bool has_legacy_maps;            // PMap, FMap and FPMap pages exist
  bool trailer_has_inflated_size;  // block trailers carry the inflated size
  bool wide_hids;                  // heap IDs use the wide split of index and block bits

  friend bool operator==(const PageLayout&, const PageLayout&) = default;
};

// Version 23: 512-byte pages.
inline constexpr PageLayout kSmallPageLayout{
    .page_size = 512,
    .page_data_size = 496,
    .btree_entry_area = 488,
    .block_alignment = 64,
    .trailer_size = 16,
    .first_amap = 0x4400,
    .amap_span = 0x3E000,
    .max_block_data = 8176,
    .wide_btree_counts = false,
    .has_legacy_maps = true,
    .trailer_has_inflated_size = false,
    .wide_hids = false,
};

// Version 36: 4 KiB pages.
inline constexpr PageLayout kLargePageLayout{
    .page_size = 4096,
    .page_data_size = 4072,
    .btree_entry_area = 4056,
    .block_alignment = 512,
    .trailer_size = 24,
    .first_amap = 0x22000,
    .amap_span = 0xFE8000,
    .max_block_data = 65512,
    .wide_btree_counts = true,
    .has_legacy_maps = false,
    .trailer_has_inflated_size = true,
    .wide_hids = true,
};

// A reference to a page or block: its BID and file offset.
struct Bref {
  std::uint64_t bid = 0;
  std::uint64_t ib = 0;

  friend bool operator==(const Bref&, const Bref&) = default;
};

struct Header {
  bool is_ost = false;
  std::uint16_t version = 0;
  std::uint16_t client_version = 0;
  std::uint8_t crypt_method = 0;
  std::uint8_t amap_valid = 0;
  std::uint64_t file_eof = 0;
  std::uint64_t trailing_bytes = 0;  // the file's real size minus file_eof
  std::uint64_t amap_last = 0;
  Bref nbt_root;
  Bref bbt_root;
  PageLayout layout = kSmallPageLayout;
};

// Checks and parses the header. `bytes` are the first min(file size, 564)
// bytes of the file, `file_size` its real length. Runs the checks in a fixed
// order and returns the first failure; reads nothing but `bytes`.
[[nodiscard]] Result<Header> parse_pst_header(std::span<const std::uint8_t> bytes, std::uint64_t file_size);

}  // namespace pst
