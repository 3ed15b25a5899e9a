/*
 * Builds allocation map pages by hand, damages them and checks which error the page checks report
 * first. map_page lays out the data and trailer, and seal then writes the CRC over the data part.
 * In the table tests a page is built, sealed, damaged, sealed again if the case asks for it, and
 * then checked. The second seal decides whether a case reaches the checks that come after the CRC.
 * The other tests pin the arithmetic that turns a map index into file offsets.
 */
#include <gtest/gtest.h>

#include <functional>

#include "images.h"
#include "pst/format/crc.h"
#include "pst/format/page/amap.h"
#include "pst/format/text.h"

namespace pst {
namespace {

using testing::put_u16;
using testing::put_u32;
using testing::put_u64;
using Bytes = std::vector<std::uint8_t>;

// A sound map page of `type` at `offset`: first byte 0xFF, the rest a pattern.
Bytes map_page(const PageLayout& layout, std::uint64_t offset, std::uint8_t type) {
  // The vector starts zeroed, so the signature at trailer + 2 is already the zero that the check
  // wants, and the CRC at trailer + 4 stays zero until seal runs.
  Bytes page(layout.page_size);
  for (std::size_t i = 0; i < layout.page_data_size; ++i) page[i] = static_cast<std::uint8_t>(i * 3);
  page[0] = 0xFF;
  const std::size_t trailer = layout.page_data_size;
  page[trailer] = type;
  page[trailer + 1] = type;
  put_u64(page, trailer + 8, offset);
  return page;
}

// The CRC covers the data part and not the trailer, so damage to the type, signature or BID leaves
// it valid. Damage to a data byte needs another seal, or the CRC error hides what the case is
// after.
void seal(Bytes& page, const PageLayout& layout) {
  put_u32(page, layout.page_data_size + 4, pst_crc32(std::span(page).first(layout.page_data_size)));
}

TEST(AMap, PositionsInBothLayouts) {
  EXPECT_EQ(amap_page_offset(kSmallPageLayout, 0), 0x4400u);
  // The step is the file space one map describes: 496 data bytes of 8 bits, one bit per 64 bytes,
  // give 496 * 8 * 64 = 0x3E000.
  EXPECT_EQ(amap_page_offset(kSmallPageLayout, 2), 0x4400u + 2 * 0x3E000u);
  EXPECT_EQ(amap_page_offset(kLargePageLayout, 0), 0x22000u);
  EXPECT_EQ(amap_page_offset(kLargePageLayout, 3), 0x22000u + 3 * 0xFE8000u);
}

TEST(AMap, ChecksInOrder) {
  struct Case {
    const char* name;
    // Takes the layout because the trailer starts at page_data_size, which differs between the two
    // layouts.
    std::function<void(Bytes&, const PageLayout&)> damage;
    // False keeps the CRC from before the damage, for the cases where the CRC or the page size is
    // what must fail.
    bool reseal;
    std::string detail;  // empty: sound
  };
  const Case cases[] = {
      {"sound", [](Bytes&, const PageLayout&) {}, true, ""},
      {"first byte 0x7F", [](Bytes& p, const PageLayout&) { p[0] = 0x7F; }, true, "first byte 0x7F, expected 0xFF"},
      {"trailer BID 0", [](Bytes& p, const PageLayout& l) { put_u64(p, l.page_data_size + 8, 0); }, true,
       "BID 0x0 differs from offset"},
      {"a PMap's type", [](Bytes& p, const PageLayout& l) { p[l.page_data_size] = 0x83; }, true,
       "page type 0x83, expected 0x84"},
      {"ptypeRepeat wrong", [](Bytes& p, const PageLayout& l) { p[l.page_data_size + 1] = 0x80; }, true,
       "page type 0x84, expected 0x84"},
      {"a signature", [](Bytes& p, const PageLayout& l) { put_u16(p, l.page_data_size + 2, 0x1234); }, true,
       "signature must be zero"},
      {"CRC wrong, and the type too",
       [](Bytes& p, const PageLayout& l) {
         // Changes a data byte without sealing again and also spoils the type, so the expected
         // text shows that the CRC is checked before the type.
         p[5] ^= 1;
         p[l.page_data_size] = 0x83;
       },
       false, "CRC mismatch"},
      {"short page", [](Bytes& p, const PageLayout&) { p.pop_back(); }, false,
       "{size} bytes, expected a {page}-byte page"},
  };
  for (const PageLayout& layout : {kSmallPageLayout, kLargePageLayout}) {
    const std::uint64_t offset = layout.first_amap;
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << layout.page_size << ": " << c.name);
      Bytes page = map_page(layout, offset, kAMapPage);
      // Sealing before the damage matters for cases without a reseal: their CRC is right for the
      // undamaged page, so the mismatch comes from the damage alone.
      seal(page, layout);
      c.damage(page, layout);
      if (c.reseal) seal(page, layout);
      auto r = check_amap_page(page, offset, layout);
      if (c.detail.empty()) {
        EXPECT_TRUE(r) << r.error();
        continue;
      }
      ASSERT_FALSE(r);
      std::string detail = c.detail;
      // The expected size depends on the layout, so the placeholder text is replaced here:
      // pop_back leaves 511 bytes of a 512-byte page.
      if (detail.starts_with("{size}"))
        detail = text::cat(layout.page_size - 1, " bytes, expected a ", layout.page_size, "-byte page");
      EXPECT_EQ(r.error().to_string(), text::cat("PST-N019: allocation map page at ", offset, ": ", detail));
    }
  }
}

TEST(AMap, LegacyMapPositions) {
  using P = LegacyMapPage;
  // Offset just behind AMap page n, which itself starts at 0x4400 + n * 0x3E000 and takes 512
  // bytes. For n = 0 this is 0x4600.
  const auto after = [](std::uint64_t n) { return 0x4400 + n * 0x3E000 + 512; };
  EXPECT_TRUE(legacy_map_pages(1).empty());
  EXPECT_EQ(legacy_map_pages(0), (std::vector<P>{{0x4600, 0x83}}));
  EXPECT_EQ(legacy_map_pages(8), (std::vector<P>{{after(8), 0x83}}));
  // 128 is a multiple of 8, which gives the 0x83 page, and also the first index with a 0x82 page,
  // which then follows 512 bytes later. The next 0x82 index is 128 + 496 = 624.
  EXPECT_EQ(legacy_map_pages(128), (std::vector<P>{{after(128), 0x83}, {after(128) + 512, 0x82}}));
  EXPECT_EQ(legacy_map_pages(624), (std::vector<P>{{after(624), 0x83}, {after(624) + 512, 0x82}}));
  EXPECT_EQ(legacy_map_pages(129), (std::vector<P>{}));
  // 8192 starts the 0x85 pages, and they repeat every 31744 maps, so the next is at 39936. Both
  // are multiples of 8 and so have a 0x83 page first.
  EXPECT_EQ(legacy_map_pages(8192), (std::vector<P>{{after(8192), 0x83}, {after(8192) + 512, 0x85}}));
  EXPECT_EQ(legacy_map_pages(8192 + 31744), (std::vector<P>{{after(39936), 0x83}, {after(39936) + 512, 0x85}}));
  // An FMap position that is not a multiple of 8 has no PMap before it.
  EXPECT_EQ(legacy_map_pages(128 + 496 * 3), (std::vector<P>{{after(1616), 0x83}, {after(1616) + 512, 0x82}}));
  EXPECT_EQ(legacy_map_pages(128 + 496 + 4), (std::vector<P>{}));
}

TEST(AMap, LegacyMapChecks) {
  const PageLayout& layout = kSmallPageLayout;
  // The place of the first legacy map, directly behind the AMap page at 0x4400.
  const std::uint64_t offset = 0x4600;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    bool reseal;
    std::string detail;
  };
  const Case cases[] = {
      {"sound", [](Bytes&) {}, true, ""},
      {"the content is not checked", [](Bytes& p) { p[0] = 0; }, true, ""},
      {"CRC wrong and type wrong: only the CRC",
       [](Bytes& p) {
         // Both faults are present and the page is not sealed again, so the CRC error must win
         // over the type error.
         p[5] ^= 1;
         p[496] = 0x84;
       },
       false, "legacy map page CRC mismatch"},
      {"an AMap where a PMap belongs", [](Bytes& p) { p[496] = 0x84; }, true,
       "page type 0x84, expected legacy map 0x83"},
      {"ptypeRepeat wrong", [](Bytes& p) { p[497] = 0x82; }, true, "page type 0x83, expected legacy map 0x83"},
      {"a signature", [](Bytes& p) { put_u16(p, 498, 1); }, true, "legacy map page signature or BID wrong"},
      {"BID wrong", [](Bytes& p) { put_u64(p, 504, 0x4400); }, true, "legacy map page signature or BID wrong"},
      {"not 512 bytes", [](Bytes& p) { p.resize(4096); }, false, "4096 bytes, expected a 512-byte page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes page = map_page(layout, offset, kPMapPage);
    seal(page, layout);
    c.damage(page);
    if (c.reseal) seal(page, layout);
    auto r = check_legacy_map_page(page, offset, kPMapPage);
    if (c.detail.empty()) {
      EXPECT_TRUE(r) << r.error();
      continue;
    }
    ASSERT_FALSE(r);
    // 17920 is 0x4600 in decimal. When only ptypeRepeat is wrong, the text still prints the first
    // type byte, which is why that case expects 0x83 on both sides.
    EXPECT_EQ(r.error().to_string(), "PST-N019: allocation map page at 17920: " + c.detail);
  }
}

}  // namespace
}  // namespace pst
