/*
 * Trees are written bottom-up in one pass, holding one page of entries and, for each upper level,
 * the children of its unfinished page. Entries are pulled from a callback into leaves, and each
 * written page climbs into its parent, which goes out once it has its share. Node leaves can also
 * be written ahead and joined in after the new ones. Both trees share this path and differ in
 * entry layout and type byte. The file header is built from the resulting root references, so it
 * comes after the trees.
 */
#include "ndb/btree.h"

#include <algorithm>
#include <optional>

#include "pst/format/crc.h"
#include "pst/format/le.h"
#include "pst/format/ndb/block.h"

namespace pst::writer {
namespace {

constexpr std::uint8_t kBlockTreeType = 0x80;
constexpr std::uint8_t kNodeTreeType = 0x81;
constexpr std::size_t kIndexEntry = 24;
constexpr std::size_t kNodeLeafEntry = 32;
constexpr std::size_t kBlockLeafEntry = 24;
// Outlook's count of references to a block: the index's and its user's.
constexpr std::uint16_t kBlockRefs = 2;

// Fills 28 of the slot's 32 bytes; the last four keep the zeros of the cleared page. The order
// differs from NodeRecord::put, which packs for the spool.
void put_node_entry(const NodeRecord& e, std::span<std::uint8_t> slot) {
  put_u64(slot, 0, e.nid);
  put_u64(slot, 8, e.bid_data);
  put_u64(slot, 16, e.bid_sub);
  put_u32(slot, 24, e.parent);
}

}  // namespace

// The entries must already be in bytes. This adds the counts after them and the trailer, then
// appends the page at the offset it was given.
tl::expected<PageRef, WriterError> PageWriter::page(std::uint8_t type, std::uint8_t level, std::size_t count,
                                                    std::size_t entry_size, Bytes& bytes) {
  const PageLayout& layout = out_.layout();
  const std::size_t area = layout.btree_entry_area;
  bytes.resize(layout.page_size, 0);
  bytes[area] = static_cast<std::uint8_t>(count);
  // The capacity, rounded down: an area of 488 bytes would hold 20 entries of 24.
  bytes[area + 1] = static_cast<std::uint8_t>(area / entry_size);
  bytes[area + 2] = static_cast<std::uint8_t>(entry_size);
  bytes[area + 3] = level;
  // The offset is needed before the trailer can be made, because the signature depends on it.
  auto ib = out_.place(layout.page_size, layout.page_size);
  if (!ib) return tl::unexpected(ib.error());
  const std::uint64_t bid = next_index_++ << 2;
  const std::size_t t = layout.page_data_size;
  bytes[t] = type;
  bytes[t + 1] = type;
  put_u16(bytes, t + 2, block_signature(*ib, bid));
  // Covers everything before the trailer, entry counts included, so those have to be set first.
  put_u32(bytes, t + 4, pst_crc32(std::span(bytes).first(t)));
  put_u64(bytes, t + 8, bid);
  if (auto a = out_.append(bytes); !a) return tl::unexpected(a.error());
  return PageRef{bid, *ib};
}

template <class Entry, class Put>
tl::expected<PageRef, WriterError> PageWriter::tree(std::uint8_t type, std::uint64_t count,
                                                    const NextEntry<Entry>& next, std::size_t entry_size, Put put_entry,
                                                    std::uint64_t written, const NextEntry<Child>* next_written) {
  const std::size_t area = out_.layout().btree_entry_area;
  // Pages filled evenly: as few at each level as hold its items, each about
  // as full. Knowing every level's page count up front lets a page go out
  // as soon as its share is in. Leaves written before follow the ones
  // written here.
  auto spread = [](std::uint64_t items, std::uint64_t cap) {
    // Rounds up, and gives one page even for no items, so an empty tree still has a root.
    return std::max<std::uint64_t>(1, (items + cap - 1) / cap);
  };
  // Without a source of earlier leaves their number is ignored.
  if (next_written == nullptr) written = 0;
  // With nothing new but leaves written before, no empty leaf is put in front of them.
  const std::uint64_t own = count == 0 && written > 0 ? 0 : spread(count, area / entry_size);
  // The braces make a list of one element, the leaf count; the number of pages at each upper level
  // is then appended until a level has just one.
  std::vector<std::uint64_t> pages{own + written};
  while (pages.back() > 1) pages.push_back(spread(pages.back(), area / kIndexEntry));
  auto share = [&](std::size_t level, std::uint64_t page) {
    const std::uint64_t items = level == 0 ? count : pages[level - 1];
    const std::uint64_t of = level == 0 ? own : pages[level];
    // Differences of rounded-down running totals add up to exactly the item count. 50 entries over
    // 3 pages give 16, 17 and 17, and no page exceeds its capacity because the page count was
    // rounded up.
    return static_cast<std::size_t>((page + 1) * items / of - page * items / of);
  };
  struct Level {
    std::uint64_t page = 0;      // pages of the level written so far
    std::vector<Child> waiting;  // children of the page being filled
  };
  std::vector<Level> levels(pages.size());
  Bytes bytes;
  std::optional<PageRef> root;
  // A page just written goes up into its parent, which goes out when full.
  auto climb = [&](Child child) -> tl::expected<void, WriterError> {
    for (std::size_t level = 1;; ++level) {
      // Past the top level, so the page just written is the root. A tree of a single leaf ends
      // here at once.
      if (level == pages.size()) {
        root = child.page;
        return {};
      }
      Level& l = levels[level];
      l.waiting.push_back(child);
      // The shares of a level add up to the pages below it, so its last page fills exactly when
      // the last child arrives and none is left waiting.
      if (l.waiting.size() < share(level, l.page)) return {};
      bytes.assign(out_.layout().page_size, 0);
      for (std::size_t i = 0; i < l.waiting.size(); ++i) {
        const std::size_t at = i * kIndexEntry;
        put_u64(bytes, at, l.waiting[i].key);
        put_u64(bytes, at + 8, l.waiting[i].page.bid);
        put_u64(bytes, at + 16, l.waiting[i].page.ib);
      }
      auto ref = page(type, static_cast<std::uint8_t>(level), l.waiting.size(), kIndexEntry, bytes);
      if (!ref) return tl::unexpected(ref.error());
      // The finished page becomes the child for the next level, known by its first child's key,
      // which has to be read before the list is cleared.
      child = {l.waiting.front().key, *ref};
      l.waiting.clear();
      ++l.page;
    }
  };
  for (std::uint64_t p = 0; p < own; ++p) {
    const std::size_t n = share(0, p);
    // The buffer is reused, so it is cleared each time; otherwise a shorter page would keep
    // entries of the one before.
    bytes.assign(out_.layout().page_size, 0);
    for (std::size_t i = 0; i < n; ++i) {
      // The callback must deliver count entries in ascending key order, since a parent knows a
      // page by its first key.
      auto entry = next();
      if (!entry) return tl::unexpected(entry.error());
      put_entry(*entry, std::span(bytes).subspan(i * entry_size));
    }
    // Read back from the page itself, which works because both leaf layouts begin with an 8-byte
    // key. Only the leaf of an empty tree has no entry.
    const std::uint64_t key = n > 0 ? read_u64_le(bytes, 0) : 0;
    auto ref = page(type, 0, n, entry_size, bytes);
    if (!ref) return ref;
    if (auto up = climb({key, *ref}); !up) return tl::unexpected(up.error());
  }
  // These leaves go up after the new ones, so their keys must be the higher ones, in ascending
  // order.
  for (std::uint64_t p = 0; p < written; ++p) {
    auto leaf = (*next_written)();
    if (!leaf) return tl::unexpected(leaf.error());
    if (auto up = climb(*leaf); !up) return tl::unexpected(up.error());
  }
  return *root;
}

std::size_t PageWriter::node_leaf_capacity() const noexcept { return out_.layout().btree_entry_area / kNodeLeafEntry; }

// Writes one leaf outside a tree and returns what a later node_tree call needs to link it. At most
// node_leaf_capacity entries fit, in ascending NID order.
tl::expected<ChildPage, WriterError> PageWriter::node_leaf(std::span<const NodeRecord> entries) {
  Bytes bytes(out_.layout().page_size, 0);
  for (std::size_t i = 0; i < entries.size(); ++i)
    put_node_entry(entries[i], std::span(bytes).subspan(i * kNodeLeafEntry));
  auto ref = page(kNodeTreeType, 0, entries.size(), kNodeLeafEntry, bytes);
  if (!ref) return tl::unexpected(ref.error());
  return ChildPage{entries.empty() ? 0 : entries.front().nid, *ref};
}

tl::expected<PageRef, WriterError> PageWriter::node_tree(std::uint64_t count, const NextEntry<NodeRecord>& next) {
  return tree<NodeRecord>(kNodeTreeType, count, next, kNodeLeafEntry, put_node_entry);
}

tl::expected<PageRef, WriterError> PageWriter::node_tree(std::uint64_t count, const NextEntry<NodeRecord>& next,
                                                         std::uint64_t written,
                                                         const NextEntry<ChildPage>& next_written) {
  return tree<NodeRecord>(kNodeTreeType, count, next, kNodeLeafEntry, put_node_entry, written, &next_written);
}

tl::expected<PageRef, WriterError> PageWriter::block_tree(std::uint64_t count, const NextEntry<BlockRecord>& next) {
  return tree<BlockRecord>(kBlockTreeType, count, next, kBlockLeafEntry,
                           [](const BlockRecord& e, std::span<std::uint8_t> slot) {
                             put_u64(slot, 0, e.bid);
                             put_u64(slot, 8, e.ib);
                             put_u16(slot, 16, e.cb);
                             // Bytes 20 to 23 of the slot stay zero.
                             put_u16(slot, 18, kBlockRefs);
                           });
}

// The 24-byte spool form, with the parent beside the NID; from reads the same offsets.
void NodeRecord::put(std::span<std::uint8_t> to) const {
  put_u32(to, 0, nid);
  put_u32(to, 4, parent);
  put_u64(to, 8, bid_data);
  put_u64(to, 16, bid_sub);
}

void ChildPage::put(std::span<std::uint8_t> to) const {
  put_u64(to, 0, key);
  put_u64(to, 8, page.bid);
  put_u64(to, 16, page.ib);
}

ChildPage ChildPage::from(std::span<const std::uint8_t> spooled) {
  return {read_u64_le(spooled, 0), {read_u64_le(spooled, 8), read_u64_le(spooled, 16)}};
}

NodeRecord NodeRecord::from(std::span<const std::uint8_t> spooled) {
  return {read_u32_le(spooled, 0), read_u32_le(spooled, 4), read_u64_le(spooled, 8), read_u64_le(spooled, 16)};
}

Bytes build_header(const HeaderFields& f) {
  Bytes h(kHeaderSize, 0);
  h[0] = '!';
  h[1] = 'B';
  h[2] = 'D';
  h[3] = 'N';
  put_u16(h, 8, 0x4D53);  // "SM": a PST
  put_u16(h, 10, 23);
  put_u16(h, 12, 19);  // the client version Outlook writes
  h[14] = 0x01;        // bPlatformCreate
  h[15] = 0x01;        // bPlatformAccess
  put_u64(h, 32, f.next_page_bid);
  put_u32(h, 40, f.unique);
  // One 4-byte counter for each of the 32 NID types, filling bytes 44 to 171.
  for (std::size_t type = 0; type < 32; ++type) put_u32(h, 44 + 4 * type, f.next_nid_index[type]);
  put_u64(h, 184, f.maps.end);
  put_u64(h, 192, f.maps.last_amap);
  put_u64(h, 200, f.maps.amap_free);
  put_u64(h, 208, 0);  // cbPMapFree: the legacy maps are not kept
  put_u64(h, 216, f.nbt_root.bid);
  put_u64(h, 224, f.nbt_root.ib);
  put_u64(h, 232, f.bbt_root.bid);
  put_u64(h, 240, f.bbt_root.ib);
  h[248] = 0x02;                                      // fAMapValid: VALID_AMAP2
  std::fill(h.begin() + 256, h.begin() + 512, 0xFF);  // rgbFM, rgbFP: deprecated, "full"
  h[512] = 0x80;
  h[513] = f.crypt;
  put_u64(h, 516, f.next_block_bid);
  // Covers bytes 8 to 478, and the second CRC bytes 8 to 523, so both come after every field in
  // those ranges. Each is stored outside both ranges, so neither changes the other.
  put_u32(h, 4, pst_crc32(std::span(h).subspan(8, 471)));
  put_u32(h, 524, pst_crc32(std::span(h).subspan(8, 516)));
  return h;
}

}  // namespace pst::writer
