/*
 * Holds one constant table of sizes, offsets and feature flags per supported layout, from which
 * layout_info returns a reference that stays valid for the life of the program.
 */
#include "pstb/layout.h"

namespace pstb {

namespace {

constexpr LayoutInfo kUnicode512{
    .layout = Layout::Unicode512,
    .version = 23,
    .page_size = 512,
    .page_data_size = 496,
    .page_trailer = 16,
    .btree_entry_area = 488,
    .block_alignment = 64,
    .block_trailer = 16,
    .first_amap = 0x4400,
    .amap_span = 496 * 8 * 64,
    .max_block_data = 8192 - 16,
    .wide_btree_counts = false,
    .legacy_maps = true,
    .compressible = false,
    .wide_hids = false,
};

constexpr LayoutInfo kUnicode4K{
    .layout = Layout::Unicode4K,
    .version = 36,
    .page_size = 4096,
    .page_data_size = 4072,
    .page_trailer = 24,
    .btree_entry_area = 4056,
    .block_alignment = 512,
    .block_trailer = 24,
    .first_amap = 0x22000,
    .amap_span = 4072ull * 8 * 512,
    .max_block_data = 65536 - 24,
    .wide_btree_counts = true,
    .legacy_maps = false,
    .compressible = true,
    .wide_hids = true,
};

// One allocation map byte covers eight units, so a 496-byte map of 64-byte units spans 496 * 8 *
// 64 = 253952 bytes, or 0x3E000.
static_assert(kUnicode512.amap_span == 0x3E000);
static_assert(kUnicode4K.amap_span == 0xFE8000);

}  // namespace

const LayoutInfo& layout_info(Layout layout) { return layout == Layout::Unicode4K ? kUnicode4K : kUnicode512; }

}  // namespace pstb
