#include "ndb/btree.h"

#include <algorithm>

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

}  // namespace

tl::expected<PageRef, WriterError> PageWriter::page(std::uint8_t type, std::uint8_t level, std::size_t count,
                                                    std::size_t entry_size, Bytes& bytes) {
  const PageLayout& layout = out_.layout();
  const std::size_t area = layout.btree_entry_area;
  bytes.resize(layout.page_size, 0);
  bytes[area] = static_cast<std::uint8_t>(count);
  bytes[area + 1] = static_cast<std::uint8_t>(area / entry_size);
  bytes[area + 2] = static_cast<std::uint8_t>(entry_size);
  bytes[area + 3] = level;
  auto ib = out_.place(layout.page_size, layout.page_size);
  if (!ib) return tl::unexpected(ib.error());
  const std::uint64_t bid = next_index_++ << 2;
  const std::size_t t = layout.page_data_size;
  bytes[t] = type;
  bytes[t + 1] = type;
  put_u16(bytes, t + 2, block_signature(*ib, bid));
  put_u32(bytes, t + 4, pst_crc32(std::span(bytes).first(t)));
  put_u64(bytes, t + 8, bid);
  if (auto a = out_.append(bytes); !a) return tl::unexpected(a.error());
  return PageRef{bid, *ib};
}

template <class Entry, class Put>
tl::expected<PageRef, WriterError> PageWriter::tree(std::uint8_t type, std::span<const Entry> entries,
                                                    std::size_t entry_size, Put put_entry) {
  const std::size_t area = out_.layout().btree_entry_area;
  // Pages filled evenly: as few as hold the entries, each about as full.
  auto spread = [](std::size_t count, std::size_t cap) { return std::max<std::size_t>(1, (count + cap - 1) / cap); };
  std::vector<Child> children;
  const std::size_t leaves = spread(entries.size(), area / entry_size);
  children.reserve(leaves);
  Bytes bytes;
  for (std::size_t p = 0; p < leaves; ++p) {
    const std::size_t first = p * entries.size() / leaves, end = (p + 1) * entries.size() / leaves;
    bytes.assign(out_.layout().page_size, 0);
    for (std::size_t i = first; i < end; ++i) put_entry(entries[i], std::span(bytes).subspan((i - first) * entry_size));
    const std::uint64_t key = first < end ? read_u64_le(bytes, 0) : 0;
    auto ref = page(type, 0, end - first, entry_size, bytes);
    if (!ref) return ref;
    children.push_back({key, *ref});
  }
  for (std::uint8_t level = 1; children.size() > 1; ++level) {
    std::vector<Child> parents;
    const std::size_t count = spread(children.size(), area / kIndexEntry);
    for (std::size_t p = 0; p < count; ++p) {
      const std::size_t first = p * children.size() / count, end = (p + 1) * children.size() / count;
      bytes.assign(out_.layout().page_size, 0);
      for (std::size_t i = first; i < end; ++i) {
        const std::size_t at = (i - first) * kIndexEntry;
        put_u64(bytes, at, children[i].key);
        put_u64(bytes, at + 8, children[i].page.bid);
        put_u64(bytes, at + 16, children[i].page.ib);
      }
      auto ref = page(type, level, end - first, kIndexEntry, bytes);
      if (!ref) return ref;
      parents.push_back({children[first].key, *ref});
    }
    children = std::move(parents);
  }
  return children.front().page;
}

tl::expected<PageRef, WriterError> PageWriter::node_tree(std::span<const NodeRecord> nodes) {
  return tree(kNodeTreeType, nodes, kNodeLeafEntry, [](const NodeRecord& e, std::span<std::uint8_t> slot) {
    put_u64(slot, 0, e.nid);
    put_u64(slot, 8, e.bid_data);
    put_u64(slot, 16, e.bid_sub);
    put_u32(slot, 24, e.parent);
  });
}

tl::expected<PageRef, WriterError> PageWriter::block_tree(std::span<const BlockRecord> blocks) {
  return tree(kBlockTreeType, blocks, kBlockLeafEntry, [](const BlockRecord& e, std::span<std::uint8_t> slot) {
    put_u64(slot, 0, e.bid);
    put_u64(slot, 8, e.ib);
    put_u16(slot, 16, e.cb);
    put_u16(slot, 18, kBlockRefs);
  });
}

Bytes build_header(const HeaderFields& f) {
  Bytes h(kHeaderSize, 0);
  h[0] = '!';
  h[1] = 'B';
  h[2] = 'D';
  h[3] = 'N';
  put_u16(h, 8, 0x4D53);  // "SM": a PST
  put_u16(h, 10, 23);
  put_u16(h, 12, 19);     // the client version Outlook writes
  h[14] = 0x01;           // bPlatformCreate
  h[15] = 0x01;           // bPlatformAccess
  put_u64(h, 32, f.next_page_bid);
  put_u32(h, 40, f.unique);
  for (std::size_t type = 0; type < 32; ++type) put_u32(h, 44 + 4 * type, f.next_nid_index[type]);
  put_u64(h, 184, f.maps.end);
  put_u64(h, 192, f.maps.last_amap);
  put_u64(h, 200, f.maps.amap_free);
  put_u64(h, 208, 0);     // cbPMapFree: the legacy maps are not kept
  put_u64(h, 216, f.nbt_root.bid);
  put_u64(h, 224, f.nbt_root.ib);
  put_u64(h, 232, f.bbt_root.bid);
  put_u64(h, 240, f.bbt_root.ib);
  h[248] = 0x02;          // fAMapValid: VALID_AMAP2
  std::fill(h.begin() + 256, h.begin() + 512, 0xFF);  // rgbFM, rgbFP: deprecated, "full"
  h[512] = 0x80;
  h[513] = f.crypt;
  put_u64(h, 516, f.next_block_bid);
  put_u32(h, 4, pst_crc32(std::span(h).subspan(8, 471)));
  put_u32(h, 524, pst_crc32(std::span(h).subspan(8, 516)));
  return h;
}

}  // namespace pst::writer
