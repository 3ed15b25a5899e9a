// Small hand-made file images for the header and B-tree tests: a header with
// its CRCs and B-tree pages with their trailers, laid into a byte buffer.
// Every derived field is filled in unless a test overrides it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "pst/format/header.h"
#include "pst/format/le.h"
#include "pst/format/page/btree_page.h"

namespace pst::testing {

// Little-endian: byte i takes the bits from 8 * i up, so 0x1234 is stored as 34 12. The buffer is
// neither grown nor checked, so it must already hold both bytes at `at`. The wider writers below
// work the same way.
inline void put_u16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_u64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct HeaderFields {
  // Written low byte first this gives 21 42 44 4E, which reads as !BDN at the start of the file.
  std::uint32_t magic = 0x4E444221;
  std::uint16_t client = 0x4D53;
  std::uint16_t version = 23;
  std::uint16_t client_version = 19;
  std::uint64_t file_eof = 0x8000;
  std::uint64_t amap_last = 0x4400;
  Bref nbt{0x10, 0x5000};
  Bref bbt{0x14, 0x5200};
  std::uint8_t amap_valid = 2;
  std::uint8_t sentinel = 0x80;
  std::uint8_t crypt = 1;
  std::optional<std::uint32_t> crc_partial;  // computed unless set
  std::optional<std::uint32_t> crc_full;
};

inline std::vector<std::uint8_t> make_header(const HeaderFields& f) {
  std::vector<std::uint8_t> h(kHeaderSize);
  put_u32(h, 0, f.magic);
  put_u16(h, 8, f.client);
  put_u16(h, 10, f.version);
  put_u16(h, 12, f.client_version);
  put_u64(h, 184, f.file_eof);
  put_u64(h, 192, f.amap_last);
  put_u64(h, 216, f.nbt.bid);
  put_u64(h, 224, f.nbt.ib);
  put_u64(h, 232, f.bbt.bid);
  put_u64(h, 240, f.bbt.ib);
  h[248] = f.amap_valid;
  h[512] = f.sentinel;
  h[513] = f.crypt;
  const std::span<const std::uint8_t> bytes(h);
  // Both CRCs start at byte 8, past the magic and the partial CRC itself. The first covers bytes 8
  // to 478, the second 8 to 523, just short of its own field. All other fields must be in place by
  // now. The sentinel and crypt bytes at 512 and 513 lie in the second range only, so changing
  // them leaves the partial CRC as it was.
  put_u32(h, 4, f.crc_partial.value_or(pst_crc32(bytes.subspan(8, 471))));
  put_u32(h, 524, f.crc_full.value_or(pst_crc32(bytes.subspan(8, 516))));
  return h;
}

// One entry of a B-tree page, as three u64 and an optional u32 at +24.
struct Entry {
  std::uint64_t a = 0;  // key / nid / bid
  std::uint64_t b = 0;  // child bid / bidData / ib
  std::uint64_t c = 0;  // child ib / bidSub / cb | cRef << 16
  std::uint32_t d = 0;  // nidParent
};

inline Entry child(std::uint64_t key, Bref ref) { return {key, ref.bid, ref.ib}; }
inline Entry node(std::uint32_t nid, std::uint64_t bid_data, std::uint64_t bid_sub = 0, std::uint32_t parent = 0) {
  return {nid, bid_data, bid_sub, parent};
}
// Packs both 16-bit counts into `c`: cb 100 with 2 refs becomes 0x20064, which put_page splits
// again into +16 and +18.
inline Entry block(std::uint64_t bid, std::uint64_t ib, std::uint16_t cb, std::uint16_t refs = 2) {
  return {bid, ib, static_cast<std::uint64_t>(cb) | (static_cast<std::uint64_t>(refs) << 16)};
}

struct PageSpec {
  std::optional<std::uint8_t> entry_size = std::nullopt;  // 32 on node leaves, 24 elsewhere
  std::optional<std::uint16_t> max_entries = std::nullopt;
  std::uint8_t type = kNodeBTreePage;
  std::uint8_t level = 0;
  std::uint64_t bid = 0;
  std::vector<Entry> entries = {};
};

// A file image: a header and pages at chosen offsets.
class Image {
 public:
  explicit Image(std::uint16_t version = 23, std::uint64_t size = 0x8000)
      : layout_(version == 36 ? kLargePageLayout : kSmallPageLayout), bytes_(size) {
    fields_.version = version;
    fields_.file_eof = size;
    // These root offsets lie past the default size, so a version 36 image that is to hold both
    // root pages needs a size of at least 0x25000.
    if (version == 36) {
      fields_.amap_last = kLargePageLayout.first_amap;
      fields_.nbt.ib = 0x23000;
      fields_.bbt.ib = 0x24000;
    }
    seal_header();
  }

  const PageLayout& layout() const { return layout_; }
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  // Changes made here reach the image only with the next seal_header, which also overwrites any
  // header bytes edited directly through bytes().
  HeaderFields& fields() { return fields_; }
  void seal_header() {
    auto h = make_header(fields_);
    std::copy(h.begin(), h.end(), bytes_.begin());
  }

  // Lays out a page at `offset` with its counts, trailer, signature and CRC.
  void put_page(std::uint64_t offset, const PageSpec& spec) {
    const std::uint8_t size = spec.entry_size.value_or(spec.type == kNodeBTreePage && spec.level == 0 ? 32 : 24);
    std::vector<std::uint8_t> page(layout_.page_size);
    for (std::size_t i = 0; i < spec.entries.size(); ++i) {
      const Entry& e = spec.entries[i];
      const std::size_t at = i * size;
      put_u64(page, at, e.a);
      put_u64(page, at + 8, e.b);
      if (spec.type == kBlockBTreePage && spec.level == 0) {
        put_u16(page, at + 16, static_cast<std::uint16_t>(e.c));
        put_u16(page, at + 18, static_cast<std::uint16_t>(e.c >> 16));
      } else {
        put_u64(page, at + 16, e.c);
        // A 24-byte entry ends at +24, so writing `d` there would spill into whatever follows it;
        // 28 bytes is the smallest size with room for it.
        if (size >= 28) put_u32(page, at + 24, e.d);
      }
    }
    const auto count = static_cast<std::uint16_t>(spec.entries.size());
    // The maximum is what fits in the entry area, unless overridden. It does not limit the loop
    // above, so the caller must keep the entries inside the page.
    const std::uint16_t max = spec.max_entries.value_or(static_cast<std::uint16_t>(layout_.btree_entry_area / size));
    const std::size_t counts = layout_.btree_entry_area;
    if (layout_.wide_btree_counts) {
      put_u16(page, counts, count);
      put_u16(page, counts + 2, max);
      page[counts + 4] = size;
      page[counts + 5] = spec.level;
    } else {
      // The narrow form keeps one byte per count, so 256 entries would be stored as 0.
      page[counts] = static_cast<std::uint8_t>(count);
      page[counts + 1] = static_cast<std::uint8_t>(max);
      page[counts + 2] = size;
      page[counts + 3] = spec.level;
    }
    const std::size_t trailer = layout_.page_data_size;
    page[trailer] = spec.type;
    page[trailer + 1] = spec.type;
    // The signature depends on the offset as well as the bid, so page bytes copied to another
    // offset keep a signature made for the old one.
    put_u16(page, trailer + 2, page_signature(offset, spec.bid));
    put_u64(page, trailer + 8, spec.bid);
    std::copy(page.begin(), page.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
    reseal_page(offset);
  }

  // Recomputes a page's CRC after a test changed its bytes.
  void reseal_page(std::uint64_t offset) {
    const std::size_t trailer = layout_.page_data_size;
    const std::span<const std::uint8_t> page(bytes_.data() + offset, layout_.page_size);
    // The CRC covers just the bytes before the trailer. Edits to the type, signature or bid
    // therefore need no new CRC, and this call does not renew them.
    put_u32(bytes_, offset + trailer + 4, pst_crc32(page.first(trailer)));
  }

 private:
  PageLayout layout_;
  std::vector<std::uint8_t> bytes_;
  HeaderFields fields_;
};

}  // namespace pst::testing
