// The two Unicode page layouts the builder writes. The builder keeps its own
// table of the sizes (MS-PST 2.2.2.7 and the 4 KiB variant of OST 2013) rather
// than borrowing the reader's, so each is a check on the other.
#pragma once

#include <cstdint>

namespace pstb {

enum class Layout { Unicode512, Unicode4K };

struct LayoutInfo {
  Layout layout;
  std::uint16_t version;           // wVer: 23 or 36
  std::uint64_t page_size;         // 512 or 4096
  std::uint64_t page_data_size;    // bytes before the page trailer, covered by its CRC
  std::uint64_t page_trailer;      // 16 or 24 (the 4 KiB trailer has 8 unread bytes at its end)
  std::uint64_t btree_entry_area;  // bytes for B-tree entries; the counts follow
  std::uint64_t block_alignment;   // 64 or 512: also the unit of one allocation map bit
  std::uint64_t block_trailer;     // 16 or 24
  std::uint64_t first_amap;        // 0x4400 or 0x22000
  std::uint64_t amap_span;         // bytes one allocation map covers
  std::uint16_t max_block_data;    // 8176 or 65512
  bool wide_btree_counts;          // cEnt and cEntMax are u16
  bool legacy_maps;                // PMap, FMap and FPMap pages exist
  bool compressible;               // trailers carry the inflated size
  bool wide_hids;                  // HIDs split 14 index bits / 13 block bits
};

const LayoutInfo& layout_info(Layout layout);

// Largest heap allocation MS-PST allows; bigger values go to subnodes.
inline constexpr std::uint32_t kMaxHeapAllocation = 3580;

}  // namespace pstb
