/*
 * Assembles PST images in memory with raw header, page and block fields under the caller's
 * control. Image holds one byte buffer plus the header fields; pages go in at given offsets, and
 * seal_header must run again after the fields change. NdbImage works a level higher: its calls
 * only collect blocks and nodes by id, and bytes() then places the blocks, builds both page trees
 * through an Image and seals the header. Block addresses, signatures and checksums therefore exist
 * only once bytes() has run, which also records where each block trailer landed.
 */
#include "pstb/image.h"

#include <algorithm>

namespace pstb {

namespace {

// Version 36 alone selects the 4K layout; every other number, even one no layout declares, falls
// back to the 512-byte layout.
const LayoutInfo& layout_for(std::uint16_t version) {
  return layout_info(version == 36 ? Layout::Unicode4K : Layout::Unicode512);
}

// Rounds data plus trailer up to whole allocation units. In the 512-byte layout 48 bytes of data
// take 48 + 16 = 64, exactly one unit, while 49 bytes need 65 and so take 128.
std::uint64_t allocation_size(std::uint64_t cb, const LayoutInfo& layout) {
  return align_up(cb + layout.block_trailer, layout.block_alignment);
}

}  // namespace

Bytes make_header(const HeaderFields& f) {
  Bytes h(kHeaderBytes);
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
  const ByteView bytes(h);
  // Both checksums come last because they cover the fields above: the first bytes 8 to 478, the
  // second bytes 8 to 523. The slots at 4 and 524 lie outside both ranges, so neither checksum
  // affects the other. A value given in f replaces the computed one.
  put_u32(h, 4, f.crc_partial.value_or(pst_crc(bytes.subspan(8, 471))));
  put_u32(h, 524, f.crc_full.value_or(pst_crc(bytes.subspan(8, 516))));
  return h;
}

PageEntry btree_child(std::uint64_t key, Ref ref) { return {key, ref.bid, ref.ib}; }
PageEntry nbt_entry(std::uint32_t nid, std::uint64_t bid_data, std::uint64_t bid_sub, std::uint32_t parent) {
  return {nid, bid_data, bid_sub, parent};
}
// Packs two 16-bit counts into c, size low and references high, which put_page splits again: cb
// 100 with refs 2 gives 0x20064.
PageEntry bbt_entry(std::uint64_t bid, std::uint64_t ib, std::uint16_t cb, std::uint16_t refs) {
  return {bid, ib, static_cast<std::uint64_t>(cb) | (static_cast<std::uint64_t>(refs) << 16)};
}

// Under version 36 the two tree roots get preset addresses, the two pages right after the first
// allocation map: 0x22000 plus one 4096-byte page is 0x23000. size must cover at least the header,
// since seal_header copies it in at once.
Image::Image(std::uint16_t version, std::uint64_t size) : layout_(layout_for(version)), bytes_(size) {
  fields_.version = version;
  fields_.file_eof = size;
  if (version == 36) {
    fields_.amap_last = layout_.first_amap;
    fields_.nbt.ib = 0x23000;
    fields_.bbt.ib = 0x24000;
  }
  seal_header();
}

// Rebuilds the whole header from fields_ and copies it over the start of the buffer, so bytes
// changed there by hand are lost.
void Image::seal_header() {
  const Bytes h = make_header(fields_);
  std::copy(h.begin(), h.end(), bytes_.begin());
}

void Image::put_page(std::uint64_t offset, const PageSpec& spec) {
  const std::uint8_t size = spec.entry_size.value_or(spec.type == kPageNbt && spec.level == 0 ? 32 : 24);
  Bytes page(layout_.page_size);
  for (std::size_t i = 0; i < spec.entries.size(); ++i) {
    const PageEntry& e = spec.entries[i];
    const std::size_t at = i * size;
    put_u64(page, at, e.a);
    put_u64(page, at + 8, e.b);
    if (spec.type == kPageBbt && spec.level == 0) {
      put_u16(page, at + 16, static_cast<std::uint16_t>(e.c));
      put_u16(page, at + 18, static_cast<std::uint16_t>(e.c >> 16));
    } else {
      put_u64(page, at + 16, e.c);
      // d occupies bytes 24 to 27, so a 24-byte entry has no room for it and writing it would
      // spill into the next entry.
      if (size >= 28) put_u32(page, at + 24, e.d);
    }
  }
  const auto count = static_cast<std::uint16_t>(spec.entries.size());
  const std::uint16_t max = spec.max_entries.value_or(static_cast<std::uint16_t>(layout_.btree_entry_area / size));
  const std::size_t counts = layout_.btree_entry_area;
  if (layout_.wide_btree_counts) {
    put_u16(page, counts, count);
    put_u16(page, counts + 2, max);
    page[counts + 4] = size;
    page[counts + 5] = spec.level;
  } else {
    page[counts] = static_cast<std::uint8_t>(count);
    page[counts + 1] = static_cast<std::uint8_t>(max);
    page[counts + 2] = size;
    page[counts + 3] = spec.level;
  }
  const std::size_t trailer = layout_.page_data_size;
  page[trailer] = spec.type;
  page[trailer + 1] = spec.type;
  // The signature depends on the file offset, so a page copied elsewhere needs a new one. The
  // checksum is still open here; reseal_page reads the image buffer and so has to follow the copy.
  put_u16(page, trailer + 2, pst_signature(offset, spec.bid));
  put_u64(page, trailer + 8, spec.bid);
  std::copy(page.begin(), page.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
  reseal_page(offset);
}

// Recomputes only the checksum, from the bytes now in the buffer, so it can follow a direct edit
// of the page. Signature and id lie behind the checksummed part and stay as they are.
void Image::reseal_page(std::uint64_t offset) {
  const std::size_t trailer = layout_.page_data_size;
  const ByteView page(bytes_.data() + offset, layout_.page_size);
  put_u32(bytes_, offset + trailer + 4, pst_crc(page.first(trailer)));
}

// The trailer closes the aligned allocation rather than following the data: 100 bytes in the
// 512-byte layout take 128, which puts it at ib + 112. The gap between keeps what the image held.
// stored must fit a 16-bit length, and the whole allocation must lie inside image.
std::uint64_t write_block(Bytes& image, const LayoutInfo& layout, std::uint64_t bid, std::uint64_t ib, ByteView stored,
                          std::optional<std::uint16_t> inflated) {
  const auto cb = static_cast<std::uint16_t>(stored.size());
  std::copy(stored.begin(), stored.end(), image.begin() + static_cast<std::ptrdiff_t>(ib));
  const std::uint64_t trailer = ib + allocation_size(cb, layout) - layout.block_trailer;
  put_u16(image, trailer, cb);
  put_u16(image, trailer + 2, pst_signature(ib, bid));
  put_u32(image, trailer + 4, pst_crc(stored));
  put_u64(image, trailer + 8, bid);
  if (layout.compressible) put_u16(image, trailer + 18, inflated.value_or(cb));
  return trailer;
}

NdbImage::NdbImage(std::uint16_t version, std::uint8_t crypt)
    : version_(version), crypt_(crypt), layout_(layout_for(version)) {}

// The id is drawn before encoding because encode takes it as input, and a copy is encoded so the
// caller's bytes stay plain.
std::uint64_t NdbImage::data(const Bytes& plain) {
  const std::uint64_t bid = next_bid(false);
  Bytes stored = plain;
  encode(static_cast<Crypt>(crypt_), bid, stored);
  put(bid, std::move(stored));
  return bid;
}

std::uint64_t NdbImage::xblock(std::uint8_t level, std::uint32_t total, const std::vector<std::uint64_t>& children) {
  return internal(xblock_bytes(level, total, children));
}
std::uint64_t NdbImage::slblock(const std::vector<SlEntry>& entries) { return internal(slblock_bytes(entries)); }
std::uint64_t NdbImage::siblock(const std::vector<SiEntry>& entries) { return internal(siblock_bytes(entries)); }

std::uint64_t NdbImage::internal(const Bytes& bytes) {
  const std::uint64_t bid = next_bid(true);
  put(bid, bytes);
  return bid;
}

// A second put under the same id replaces the first. Nothing is encoded here: stored goes to the
// file as given.
void NdbImage::put(std::uint64_t bid, Bytes stored, std::optional<std::uint16_t> inflated, std::uint16_t refs) {
  blocks_[bid] = {std::move(stored), inflated, refs};
}

void NdbImage::node(std::uint32_t nid, std::uint64_t bid_data, std::uint64_t bid_sub) {
  nodes_[nid] = {bid_data, bid_sub};
}

// Steps of 4 leave the low two bits alone, and bit 1 marks an internal block. Both kinds share the
// counter, so no two ids differ in that bit alone.
std::uint64_t NdbImage::next_bid(bool internal) {
  bid_counter_ += 4;
  return bid_counter_ | (internal ? 2 : 0);
}

// Has to agree with put_tree, since bytes() sizes the image from this count. With room for 15
// entries per leaf, 15 entries take one page, while 16 take two leaves and a root, so three. No
// entries still take one empty leaf.
std::size_t NdbImage::pages_for(std::size_t entries, std::size_t leaf_size) const {
  const std::size_t leaves = std::max<std::size_t>(1, (entries + per_page(leaf_size) - 1) / per_page(leaf_size));
  return leaves == 1 ? 1 : leaves + 1;
}

// Lays everything out before writing, because the Image needs its final size up front: block
// addresses first, then the page count of both trees. Neither blocks_ nor nodes_ is consumed, so
// the call can be repeated after more additions. Entries go to the trees in the order the
// containers yield them, which has to be ascending by key.
Bytes NdbImage::bytes() {
  trailers_.clear();
  const std::uint64_t page = layout_.page_size;
  std::uint64_t at = version_ == 36 ? 0x23000 : 0x4600;  // after the first allocation map
  std::vector<PageEntry> node_entries, block_entries;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> placed;  // bid, ib
  for (const auto& [bid, block] : blocks_) {
    const auto cb = static_cast<std::uint16_t>(block.stored.size());
    placed.emplace_back(bid, at);
    block_entries.push_back(bbt_entry(bid, at, cb, block.refs));
    at += allocation_size(cb, layout_);
  }
  at = align_up(at, page);
  for (const auto& [nid, n] : nodes_) node_entries.push_back(nbt_entry(nid, n.first, n.second));
  const std::uint64_t pages_at = at;
  const std::uint64_t size =
      pages_at + page * (pages_for(node_entries.size(), 32) + pages_for(block_entries.size(), 24));

  Image image(version_, size);
  for (const auto& [bid, ib] : placed) {
    const Block& b = blocks_.at(bid);
    trailers_[bid] = write_block(image.bytes(), layout_, bid, ib, b.stored, b.inflated);
  }
  std::uint64_t next_page = pages_at;
  // Each call advances next_page, so the block tree follows the node tree. Leaf ids count up from
  // the given base in steps of 4, which leaves 1023 of them between 0x1000 and 0x2000.
  image.fields().nbt = put_tree(image, next_page, kPageNbt, node_entries, 32, 0x1000);
  image.fields().bbt = put_tree(image, next_page, kPageBbt, block_entries, 24, 0x2000);
  image.fields().crypt = crypt_;
  image.seal_header();
  return std::move(image.bytes());
}

// One leaf, or a root of level 1 over as many leaves as the entries need.
Ref NdbImage::put_tree(Image& image, std::uint64_t& next_page, std::uint8_t type, const std::vector<PageEntry>& entries,
                       std::size_t leaf_size, std::uint64_t page_bid) const {
  const std::size_t room = per_page(leaf_size);
  if (entries.size() <= room) {
    const Ref root{page_bid, next_page};
    image.put_page(next_page, {.type = type, .bid = page_bid, .entries = entries});
    next_page += layout_.page_size;
    return root;
  }
  std::vector<PageEntry> children;
  for (std::size_t first = 0; first < entries.size(); first += room) {
    const std::size_t end = std::min(entries.size(), first + room);
    const Ref leaf{page_bid + 4 * (children.size() + 1), next_page};
    image.put_page(leaf.ib, {.type = type,
                             .bid = leaf.bid,
                             .entries = std::vector<PageEntry>(entries.begin() + first, entries.begin() + end)});
    next_page += layout_.page_size;
    // The first child gets key 0 instead of its lowest entry, so a lookup below every entry still
    // descends into a leaf.
    children.push_back(btree_child(first == 0 ? 0 : entries[first].a, leaf));
  }
  // Written after its leaves because it lists their addresses; it keeps page_bid, the id a lone
  // leaf would have.
  const Ref root{page_bid, next_page};
  image.put_page(next_page, {.type = type, .level = 1, .bid = page_bid, .entries = children});
  next_page += layout_.page_size;
  return root;
}

}  // namespace pstb
