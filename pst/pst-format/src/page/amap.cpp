/*
 * Checks the pages that map a file's free space and works out which legacy map pages follow the
 * n-th allocation map page. Both checks test size first, then the CRC, and only then trust the
 * trailer's fields. Legacy positions and sizes are those of the 512-byte layout, while
 * check_amap_page takes its sizes from the layout it is given.
 */
#include "pst/format/page/amap.h"

#include "pst/format/page/trailer.h"
#include "pst/format/text.h"

namespace pst {
namespace {

using text::cat;
using text::Hex;

// The positions of the legacy maps are fixed numbers of the 512-byte layout.
constexpr std::uint64_t kLegacyPageSize = 512;
constexpr std::uint64_t kLegacyDataSize = 496;

tl::unexpected<PstError> invalid(std::uint64_t offset, std::string detail) {
  return fail(err::AMapPageInvalid{offset, std::move(detail)});
}

Result<void> check_size(std::span<const std::uint8_t> page, std::uint64_t offset, std::uint64_t page_size) {
  if (page.size() != page_size)
    return invalid(offset, cat(page.size(), " bytes, expected a ", page_size, "-byte page"));
  return {};
}

}  // namespace

Result<void> check_amap_page(std::span<const std::uint8_t> page, std::uint64_t offset, const PageLayout& layout) {
  // The size has to be right before decoding, which looks for the trailer at page_data_size.
  if (auto size = check_size(page, offset, layout.page_size); !size) return size;
  const PageTrailer trailer = PageTrailer::decode(page, layout.page_data_size);
  if (!trailer.crc_matches) return invalid(offset, "CRC mismatch");
  if (trailer.ptype != kAMapPage || trailer.ptype_repeat != kAMapPage)
    return invalid(offset, cat("page type 0x", Hex{trailer.ptype, 2}, ", expected 0x84"));
  if (trailer.signature != 0) return invalid(offset, "signature must be zero");
  // A map page carries its own file offset as its BID, so a valid page found at another place
  // fails here.
  if (trailer.bid != offset) return invalid(offset, cat("BID 0x", Hex{trailer.bid}, " differs from offset"));
  if (page[0] != 0xFF) return invalid(offset, cat("first byte 0x", Hex{page[0], 2}, ", expected 0xFF"));
  return {};
}

std::vector<LegacyMapPage> legacy_map_pages(std::uint64_t n) {
  std::vector<LegacyMapPage> pages;
  // Each page added moves the position on by 512 bytes, so the order of the tests below is the
  // order of the pages in the file.
  std::uint64_t at = amap_page_offset(kSmallPageLayout, n) + kLegacyPageSize;
  const auto add = [&](std::uint8_t type) {
    pages.push_back({at, type});
    at += kLegacyPageSize;
  };
  if (n % 8 == 0) add(kPMapPage);
  if (n >= 128 && (n - 128) % 496 == 0) add(kFMapPage);
  // The lower bound keeps the unsigned subtraction from wrapping. For n = 8192 the first and third
  // tests hold but the second does not (8064 is no multiple of 496), so this page comes 1024 bytes
  // after the allocation map page.
  if (n >= 8192 && (n - 8192) % 31744 == 0) add(kFPMapPage);
  return pages;
}

Result<void> check_legacy_map_page(std::span<const std::uint8_t> page, std::uint64_t offset,
                                   std::uint8_t expected_type) {
  // Callers read 512 bytes; a page of another size cannot be a legacy map.
  if (auto size = check_size(page, offset, kLegacyPageSize); !size) return size;
  const PageTrailer trailer = PageTrailer::decode(page, kLegacyDataSize);
  if (!trailer.crc_matches) return invalid(offset, "legacy map page CRC mismatch");
  if (trailer.ptype == expected_type && trailer.ptype_repeat == expected_type) {
    if (trailer.signature == 0 && trailer.bid == offset) return {};
    return invalid(offset, "legacy map page signature or BID wrong");
  }
  return invalid(offset, cat("page type 0x", Hex{trailer.ptype, 2}, ", expected legacy map 0x", Hex{expected_type, 2}));
}

}  // namespace pst
