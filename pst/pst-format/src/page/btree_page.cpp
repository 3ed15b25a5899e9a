/*
 * Turns raw B-tree pages and their entries into checked structures. parse_btree_page proves the
 * trailer first and then the entry counts and sizes, and the entry parsers depend on that: they
 * read fixed offsets without testing the length themselves. Level 0 pages hold node or block
 * entries, while higher levels hold child references, whose BID is the expected_bid for parsing
 * the next page down.
 */
#include "pst/format/page/btree_page.h"

#include "pst/format/checked.h"
#include "pst/format/le.h"
#include "pst/format/page/trailer.h"
#include "pst/format/text.h"

namespace pst {
namespace {

// Sizes the format needs an entry to have at least.
constexpr std::uint8_t kNodeLeafEntryMin = 32;
constexpr std::uint8_t kEntryMin = 24;

}  // namespace

Result<BTreePage> parse_btree_page(std::vector<std::uint8_t> bytes, std::uint64_t offset, std::uint64_t expected_bid,
                                   std::uint8_t page_type, const PageLayout& layout) {
  if (bytes.size() != layout.page_size)
    return fail(
        err::BTreePageInvalid{offset, text::cat(bytes.size(), " bytes, expected a ", layout.page_size, "-byte page")});
  const std::span<const std::uint8_t> page(bytes);
  const PageTrailer trailer = PageTrailer::decode(page, layout.page_data_size);
  if (!trailer.crc_matches) return fail(err::PageCrcMismatch{offset});

  if (trailer.ptype != page_type || trailer.ptype_repeat != page_type)
    return fail(err::PageTypeMismatch{
        .expected = page_type, .ptype = trailer.ptype, .ptype_repeat = trailer.ptype_repeat, .offset = offset});

  const std::uint64_t bid = trailer.bid;
  // The CRC shows only that the page is intact. Comparing with the BID its parent named also
  // catches an intact page that is not the one referred to.
  if (bid != expected_bid)
    return fail(err::PageBidMismatch{.offset = offset, .referenced = expected_bid, .found = bid});

  if (trailer.signature != page_signature(offset, bid)) return fail(err::PageSignatureMismatch{offset});

  // The count fields start right after the entry area, two bytes wide for the two counts in one
  // layout and one byte wide in the other, which shifts the entry size and level too.
  const std::size_t counts = layout.btree_entry_area;
  BTreePage out;
  std::uint16_t max_entries = 0;
  if (layout.wide_btree_counts) {
    out.entry_count = read_u16_le(page, counts);
    max_entries = read_u16_le(page, counts + 2);
    out.entry_size = page[counts + 4];
    out.level = page[counts + 5];
  } else {
    out.entry_count = page[counts];
    max_entries = page[counts + 1];
    out.entry_size = page[counts + 2];
    out.level = page[counts + 3];
  }

  // A node leaf entry is read up to byte 27, so 24 bytes would not hold it; child references need
  // exactly 24 and block entries 20.
  const std::uint8_t minimum = page_type == kNodeBTreePage && out.level == 0 ? kNodeLeafEntryMin : kEntryMin;
  if (out.entry_size < minimum)
    return fail(err::BTreePageInvalid{offset, text::cat("entry size ", out.entry_size, " < ", minimum)});
  // Bounding the maximum by the entry area bounds the real count as well. In an area of 488 bytes,
  // 15 entries of 32 bytes take 480 and fit, while 16 would take 512 and are refused.
  if (out.entry_count > max_entries || std::uint64_t{max_entries} * out.entry_size > layout.btree_entry_area)
    return fail(err::BTreePageInvalid{offset, text::cat(out.entry_count, " of max ", max_entries, " entries of ",
                                                        out.entry_size, " bytes do not fit")});
  out.bytes = std::move(bytes);
  out.offset = offset;
  return out;
}

std::vector<std::uint64_t> btree_page_keys(const BTreePage& page, std::uint8_t page_type, std::size_t first,
                                           std::size_t end) {
  std::vector<std::uint64_t> keys;
  keys.reserve(end > first ? end - first : 0);
  // Node keys are 32-bit NIDs in 8-byte fields, so the upper half is dropped, as parse_node_entry
  // does by reading four bytes. Block keys use all 64 bits.
  const std::uint64_t mask = page_type == kNodeBTreePage ? 0xFFFF'FFFFull : ~0ull;
  for (std::size_t i = first; i < end; ++i) keys.push_back(read_u64_le(page.entry(i), 0) & mask);
  return keys;
}

ChildRef parse_child_ref(std::span<const std::uint8_t> entry) {
  return {read_u64_le(entry, 0), Bref{read_u64_le(entry, 8), read_u64_le(entry, 16)}};
}

NodeEntry parse_node_entry(std::span<const std::uint8_t> entry) {
  return {.bid_data = read_u64_le(entry, 8),
          .bid_sub = read_u64_le(entry, 16),
          .nid = read_u32_le(entry, 0),
          .nid_parent = read_u32_le(entry, 24)};
}

Result<BlockEntry> parse_block_entry(std::span<const std::uint8_t> entry, std::uint64_t file_eof,
                                     const PageLayout& layout) {
  BlockEntry out{.bid = read_u64_le(entry, 0),
                 .ib = read_u64_le(entry, 8),
                 .cb = read_u16_le(entry, 16),
                 .ref_count = read_u16_le(entry, 18)};
  if (out.cb > layout.max_block_data)
    return fail(err::BlockInvalid{out.bid, text::cat("size ", out.cb, " exceeds ", layout.max_block_data)});
  const std::uint64_t align = layout.block_alignment;
  // With an alignment of 64, offset 1024 passes and 1000 is refused.
  if (out.ib % align != 0)
    return fail(err::BlockInvalid{out.bid, text::cat("offset ", out.ib, " is not ", align, "-byte aligned")});
  const std::uint64_t allocation = block_allocation_size(out.cb, layout);
  std::uint64_t end = 0;
  // The whole allocation has to fit, not just the cb bytes of data. The checked sum matters
  // because a huge offset could wrap round to a small end and pass the comparison with file_eof.
  if (!checked_add(out.ib, allocation, end) || end > file_eof)
    return fail(err::BlockInvalid{out.bid, text::cat("offset ", out.ib, " + size runs past end of file ", file_eof)});
  return out;
}

}  // namespace pst
