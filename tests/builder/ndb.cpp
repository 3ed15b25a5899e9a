/*
 * Writes a complete PST file through a Sink, in one pass and mostly from front to back. NdbWriter
 * places and writes each block as soon as it arrives and remembers its address, while nodes are
 * only noted. finish then sorts both lists, writes the two page trees behind the blocks, fills in
 * the allocation maps whose places were skipped earlier, and writes the header last. Blocks, trees
 * and maps share one cursor and one set of used units, so the order inside finish matters and
 * nothing can be added after it.
 */
#include "pstb/ndb.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace pstb {

namespace {

constexpr std::uint8_t kTypeBbt = 0x80;
constexpr std::uint8_t kTypeNbt = 0x81;
constexpr std::uint8_t kTypeFMap = 0x82;
constexpr std::uint8_t kTypePMap = 0x83;
constexpr std::uint8_t kTypeAMap = 0x84;
constexpr std::uint8_t kTypeFPMap = 0x85;

// Entry sizes in bytes. The lambdas in finish fill 28 of the 32 bytes of a node entry and 20 or 22
// of the 24 of a block entry; the rest stays zero.
constexpr std::size_t kNbtLeaf = 32;
constexpr std::size_t kBbtLeaf = 24;
constexpr std::size_t kBtEntry = 24;

[[noreturn]] void misuse(const std::string& what) { throw std::invalid_argument("pstb: " + what); }

// compressBound gives the largest possible result, so the buffer cannot be too small. compress2
// replaces size with the real length, to which the buffer is then cut.
Bytes zlib_stream(ByteView plain) {
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), Z_BEST_SPEED) != Z_OK)
    throw std::runtime_error("pstb: zlib compress2 failed");
  out.resize(size);
  return out;
}

// The legacy map pages MS-PST places after allocation map k, in order.
std::vector<std::uint8_t> legacy_after(std::uint64_t k) {
  // Map 0 is followed by a PMap alone, map 1 by nothing, map 128 by a PMap and an FMap, and map
  // 8192 by a PMap and an FPMap. The lower bounds guard the unsigned subtractions, which would
  // wrap for a smaller k.
  std::vector<std::uint8_t> types;
  if (k % 8 == 0) types.push_back(kTypePMap);
  if (k >= 128 && (k - 128) % 496 == 0) types.push_back(kTypeFMap);
  if (k >= 8192 && (k - 8192) % 31744 == 0) types.push_back(kTypeFPMap);
  return types;
}

// Lowest index the header reports for each node type; write_header raises it when a larger one was
// used.
std::uint32_t default_nid_index(unsigned type) {
  switch (type) {
    case 0x03: return 0x4000;   // search folder
    case 0x04: return 0x10000;  // normal message
    case 0x08: return 0x8000;   // associated message
    default: return 0x400;
  }
}

}  // namespace

// Writes may come in any order, since maps and header follow the data they precede in the file.
// Gaps are zero until something fills them.
void MemorySink::write(std::uint64_t offset, ByteView data) {
  if (offset + data.size() > bytes.size()) bytes.resize(offset + data.size());
  std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

void MemorySink::finish(std::uint64_t size) { bytes.resize(size); }

// An existing file is emptied at once, before anything is written.
FileSink::FileSink(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::runtime_error("pstb: cannot create " + path + ": " + std::strerror(errno));
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

// pwrite may take only part of the data, so the loop goes on from where it stopped. An interrupted
// call is repeated, and a result of 0 counts as failure because retrying it could go on forever.
void FileSink::write(std::uint64_t offset, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("pstb: write failed: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

// Also lengthens the file when the last write ended short of size; the added range reads as zeros.
void FileSink::finish(std::uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
    throw std::runtime_error(std::string("pstb: truncate failed: ") + std::strerror(errno));
}

// An 8-byte header and 8 bytes per child, from which write_data derives how many children fit.
// total counts the plain bytes below the block, not their stored size.
Bytes xblock_bytes(std::uint8_t level, std::uint32_t total, std::span<const std::uint64_t> bids) {
  Bytes x;
  append_u8(x, 0x01);
  append_u8(x, level);
  append_u16(x, static_cast<std::uint16_t>(bids.size()));
  append_u32(x, total);
  for (auto bid : bids) append_u64(x, bid);
  return x;
}

Bytes slblock_bytes(std::span<const SubnodeRef> entries) {
  std::vector<SlEntry> raw;
  raw.reserve(entries.size());
  for (const auto& e : entries) raw.push_back({e.nid, e.bid_data, e.bid_sub});
  return slblock_bytes(raw);
}

// Each entry takes 24 bytes after the 8-byte header, with the node id widened to 64 bits. The
// entries are written in the order given, so sorting is up to the caller.
Bytes slblock_bytes(std::span<const SlEntry> entries) {
  Bytes b;
  append_u8(b, 0x02);
  append_u8(b, 0x00);
  append_u16(b, static_cast<std::uint16_t>(entries.size()));
  append_u32(b, 0);
  for (const auto& e : entries) {
    append_u64(b, e.nid);
    append_u64(b, e.bid_data);
    append_u64(b, e.bid_sub);
  }
  return b;
}

// The second byte, 1 here and 0 in slblock_bytes, tells the two kinds apart. Each 16-byte entry
// names a child block and the first node id in it.
Bytes siblock_bytes(std::span<const SiEntry> entries) {
  Bytes b;
  append_u8(b, 0x02);
  append_u8(b, 0x01);
  append_u16(b, static_cast<std::uint16_t>(entries.size()));
  append_u32(b, 0);
  for (const auto& e : entries) {
    append_u64(b, e.nid);
    append_u64(b, e.bid);
  }
  return b;
}

// Bit 0 of a block id is ignored, so 0x14 and 0x15 find the same block. The binary search needs
// the order finish leaves in blocks, which stays empty unless keep_map was set.
const BlockRef* FileMap::find_block(std::uint64_t bid) const {
  auto it = std::lower_bound(blocks.begin(), blocks.end(), bid & ~1ull,
                             [](const BlockRef& b, std::uint64_t v) { return (b.bid & ~1ull) < v; });
  return it != blocks.end() && (it->bid & ~1ull) == (bid & ~1ull) ? &*it : nullptr;
}

const NodeRef* FileMap::find_node(std::uint32_t nid) const {
  auto it =
      std::lower_bound(nodes.begin(), nodes.end(), nid, [](const NodeRef& n, std::uint32_t v) { return n.nid < v; });
  return it != nodes.end() && it->nid == nid ? &*it : nullptr;
}

const BlockRef& FileMap::block(std::uint64_t bid) const {
  if (auto* b = find_block(bid)) return *b;
  misuse("no block " + std::to_string(bid) + " in this file");
}

const NodeRef& FileMap::node(std::uint32_t nid) const {
  if (auto* n = find_node(nid)) return *n;
  misuse("no node " + std::to_string(nid) + " in this file");
}

std::vector<std::uint64_t> FileMap::amaps() const {
  std::vector<std::uint64_t> out;
  for (const auto& m : maps)
    if (m.type == kTypeAMap) out.push_back(m.offset);
  return out;
}

// Starts behind the maps at the first map position: 0x4400 plus an AMap and a PMap of 512 bytes
// each is 0x4800, while the 4K layout has one page there and starts at 0x23000.
NdbWriter::NdbWriter(Layout layout, WriterOptions options, Sink& sink)
    : layout_(layout_info(layout)), options_(options), sink_(sink) {
  cursor_ = layout_.first_amap + map_region(0);
}

std::uint64_t NdbWriter::map_region(std::uint64_t k) const {
  std::uint64_t pages = 1 + (layout_.legacy_maps ? legacy_after(k).size() : 0);
  return pages * layout_.page_size;
}

// Skips indexes set aside by reserve_bid, then shifts the index past the two low bits, where 2
// marks an internal block: index 5 gives 20 for data and 22 for an internal block. One counter
// serves both kinds.
std::uint64_t NdbWriter::new_bid(bool internal) {
  while (std::binary_search(reserved_.begin(), reserved_.end(), next_block_index_)) ++next_block_index_;
  return (next_block_index_++ << 2) | (internal ? 2u : 0u);
}

// Keeps reserved_ sorted for the binary search in new_bid. The low bits are dropped, so an index
// is held back for both kinds of block. Reserve before ids are drawn: write_block does not reserve
// an id its caller chose, and a clash shows up only in finish.
void NdbWriter::reserve_bid(std::uint64_t bid) {
  auto index = bid >> 2;
  reserved_.insert(std::upper_bound(reserved_.begin(), reserved_.end(), index), index);
}

// Moves the cursor forward only, stepping over map pages and never letting an allocation cross
// into the next map. In the 512-byte layout the second map lies at 0x42400; 8192 bytes asked for
// at 0x41000 would end at 0x43000, so they go to 0x42600 instead. The space skipped is not marked
// and so counts as free.
std::uint64_t NdbWriter::allocate(std::uint64_t size, std::uint64_t alignment) {
  // Without a bound, a request longer than a whole span would keep the loop running forever.
  if (size > layout_.amap_span - map_region(0)) misuse("allocation larger than an allocation map's span");
  for (;;) {
    std::uint64_t at = align_up(cursor_, alignment);
    std::uint64_t k = (at - layout_.first_amap) / layout_.amap_span;
    std::uint64_t map_at = layout_.first_amap + k * layout_.amap_span;
    // The cursor can stand exactly on a map when the allocation before it filled its span to the
    // end.
    if (at < map_at + map_region(k)) {
      cursor_ = map_at + map_region(k);
      continue;
    }
    std::uint64_t next_map = map_at + layout_.amap_span;
    if (at + size > next_map) {
      cursor_ = next_map + map_region(k + 1);
      continue;
    }
    cursor_ = at + size;
    mark(at, size);
    return at;
  }
}

// Units are counted from the start of the file, not from the first map, and partly covered ones
// count as used. A 512-byte page in 64-byte units sets 8 bits. Growing by an extra half keeps
// repeated calls from resizing each time.
void NdbWriter::mark(std::uint64_t offset, std::uint64_t size) {
  const std::uint64_t unit = layout_.block_alignment;
  std::uint64_t first = offset / unit, end = (offset + size + unit - 1) / unit;
  if (bits_.size() * 64 < end) bits_.resize(end / 64 + 1 + bits_.size() / 2);
  for (std::uint64_t u = first; u < end; ++u) bits_[u / 64] |= 1ull << (u % 64);
}

// Units beyond the vector were never marked, so they read as free.
bool NdbWriter::is_marked(std::uint64_t unit) const {
  return unit / 64 < bits_.size() && (bits_[unit / 64] >> (unit % 64) & 1);
}

// Ready-made stored bytes win over everything and are neither compressed nor encoded. Otherwise
// the block is compressed if policy and layout allow it, or else encoded with its id unless it is
// internal. A compressed stream is not encoded.
Bytes NdbWriter::store(const RawBlock& block, std::uint64_t bid, bool& compressed) const {
  compressed = false;
  if (block.stored) return *block.stored;
  const bool internal = (bid & 2) != 0;
  Compression policy = block.compression;
  // Only the default policy gives way to encoding and internal blocks; an explicit one on the
  // block holds even there.
  if (policy == Compression::Default)
    policy = internal || options_.crypt != Crypt::None ? Compression::Never : options_.compression;
  if (layout_.compressible && (policy == Compression::Always || policy == Compression::WhenSmaller)) {
    Bytes z = zlib_stream(block.data);
    bool smaller = z.size() < block.data.size();
    // Always accepts a stream that grew, yet not one too long for a block; in that case the plain
    // bytes are used after all.
    if (z.size() <= layout_.max_block_data && (policy == Compression::Always || smaller)) {
      compressed = true;
      return z;
    }
  }
  Bytes out = block.data;
  if (!internal) encode(options_.crypt, bid, out);
  return out;
}

// The id is settled before store, which needs it for encoding, and the address before the trailer,
// whose signature is made from both. The block reaches the sink at once and is not touched again.
// Only its tree entry waits in bbt_ until finish.
BlockRef NdbWriter::write_block(const RawBlock& block) {
  if (finished_) misuse("writer already finished");
  std::uint64_t bid = block.bid;
  if (bid == 0) bid = new_bid(block.internal);
  bool compressed = false;
  Bytes data = store(block, bid, compressed);
  if (data.size() > 0xFFFF) misuse("block of " + std::to_string(data.size()) + " bytes");
  const auto cb = static_cast<std::uint16_t>(data.size());
  if (block.data.size() > 0xFFFF) misuse("plain block of " + std::to_string(block.data.size()) + " bytes");
  // A stored stream given with its plain bytes inflates to them; else to itself.
  std::uint16_t inflated = cb;
  if (compressed || (block.stored && !block.data.empty())) inflated = static_cast<std::uint16_t>(block.data.size());
  // An explicit size overrides whatever was derived above.
  if (block.inflated_size) inflated = *block.inflated_size;

  // The largest data block of the 512-byte layout, 8176 bytes, fills 8192 with its 16-byte
  // trailer. Shorter data is padded with zeros so that the trailer ends the allocation.
  const std::uint64_t size = align_up(cb + layout_.block_trailer, layout_.block_alignment);
  const std::uint64_t ib = allocate(size, layout_.block_alignment);
  data.resize(size);
  const std::size_t t = size - layout_.block_trailer;
  put_u16(data, t, cb);
  put_u16(data, t + 2, pst_signature(ib, bid));
  put_u32(data, t + 4, pst_crc(ByteView(data.data(), cb)));
  put_u64(data, t + 8, bid);
  if (layout_.compressible) put_u16(data, t + 18, inflated);
  sink_.write(ib, data);

  bbt_.push_back({bid, ib, cb, inflated, block.ref_count});
  // entry stays 0 until finish has written the block tree and knows where this block's entry lies.
  BlockRef ref{.bid = bid,
               .offset = ib,
               .cb = cb,
               .inflated = inflated,
               .size = size,
               .trailer = ib + t,
               .entry = 0,
               .compressed = compressed};
  if (options_.keep_map) block_refs_.push_back(ref);
  return ref;
}

std::uint64_t NdbWriter::write_block(ByteView plain, bool internal, Compression compression) {
  RawBlock block;
  block.internal = internal;
  block.data.assign(plain.begin(), plain.end());
  block.compression = compression;
  return write_block(block).bid;
}

// Writes the data blocks first, then the XBLOCKs over them, since a parent lists its children's
// ids. The result is the id of the top block, which is the data block itself at level 0. An empty
// list counts as one empty block.
std::uint64_t NdbWriter::write_data(std::span<const Bytes> blocks, TreeShape shape, Compression compression) {
  const Bytes empty;
  if (blocks.empty()) blocks = std::span<const Bytes>(&empty, 1);
  // The writer's own shape applies only if the call sets neither levels nor fanout; setting one of
  // them leaves the other on automatic.
  if (shape.levels < 0 && shape.fanout == 0) shape = options_.tree;
  // In the 512-byte layout this is (8176 - 8) / 8 = 1021 children.
  const std::size_t capacity = (layout_.max_block_data - 8) / 8;
  const std::size_t fanout = shape.fanout ? std::min(shape.fanout, capacity) : capacity;
  int levels = shape.levels;
  // One block needs no tree, up to fanout blocks need one level, and more need two. At the full
  // 1021 children, 1022 blocks are the first to get a second level.
  if (levels < 0) levels = blocks.size() == 1 ? 0 : blocks.size() <= fanout ? 1 : 2;
  // These three checks run before any block is written, so a bad shape leaves the file as it was.
  // The size check in the loop below comes after earlier blocks are already out.
  if (levels == 0 && blocks.size() != 1) misuse("a data tree of level 0 holds exactly one block");
  if (levels == 1 && blocks.size() > fanout) misuse("too many blocks for one XBLOCK");
  if (levels > 2) misuse("data trees have at most two levels");

  struct Child {
    std::uint64_t bid;
    std::uint64_t bytes;
  };
  std::vector<Child> leaves;
  leaves.reserve(blocks.size());
  for (const auto& b : blocks) {
    if (b.size() > layout_.max_block_data) misuse("data block larger than the layout allows");
    // The plain length is kept, not the stored one, so the totals above stay right for compressed
    // blocks.
    leaves.push_back({write_block(b, false, compression), b.size()});
  }
  if (levels == 0) return leaves.front().bid;

  auto xblock = [&](std::uint8_t level, std::span<const Child> children) {
    std::uint64_t total = 0;
    std::vector<std::uint64_t> bids;
    for (const auto& c : children) {
      total += c.bytes;
      bids.push_back(c.bid);
    }
    if (total > 0xFFFFFFFFull) misuse("data tree larger than 4 GiB");
    return Child{write_block(xblock_bytes(level, static_cast<std::uint32_t>(total), bids), true), total};
  };
  if (levels == 1) return xblock(1, leaves).bid;

  std::vector<Child> middle;
  // Groups follow the data order and only the last may be short: 2500 blocks at a fanout of 1021
  // give 1021, 1021 and 458.
  for (std::size_t i = 0; i < leaves.size(); i += fanout)
    middle.push_back(xblock(1, std::span(leaves).subspan(i, std::min(fanout, leaves.size() - i))));
  if (middle.size() > capacity) misuse("too many XBLOCKs for one XXBLOCK");
  return xblock(2, middle).bid;
}

// A block size of 0 or above the layout's limit means the limit. Empty input makes an empty list,
// which the other overload turns into one empty block.
std::uint64_t NdbWriter::write_data(ByteView bytes, std::size_t block_size, TreeShape shape, Compression compression) {
  if (block_size == 0 || block_size > layout_.max_block_data) block_size = layout_.max_block_data;
  std::vector<Bytes> blocks;
  for (std::size_t at = 0; at < bytes.size(); at += block_size) {
    auto piece = bytes.subspan(at, std::min(block_size, bytes.size() - at));
    blocks.emplace_back(piece.begin(), piece.end());
  }
  return write_data(blocks, shape, compression);
}

// No entries give 0, the value a node without subnodes carries. Up to fanout entries share one
// SLBLOCK; more are cut into several under an SIBLOCK.
std::uint64_t NdbWriter::write_subnodes(std::vector<SubnodeRef> entries, SubtreeShape shape) {
  if (entries.empty()) return 0;
  if (shape.levels < 0 && shape.fanout == 0) shape = options_.subtree;
  // Sorting by node id makes the first id of each part its lowest, as the SIBLOCK keys require.
  // Equal ids stay in the order given and are not refused.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SubnodeRef& a, const SubnodeRef& b) { return a.nid < b.nid; });
  // For the 512-byte layout these come to 8168 / 24 = 340 and 8168 / 16 = 510.
  const std::size_t sl_capacity = (layout_.max_block_data - 8) / 24;
  const std::size_t si_capacity = (layout_.max_block_data - 8) / 16;
  const std::size_t fanout = shape.fanout ? std::min(shape.fanout, sl_capacity) : sl_capacity;
  int levels = shape.levels;
  if (levels < 0) levels = entries.size() <= fanout ? 0 : 1;
  if (levels == 0 && entries.size() > sl_capacity) misuse("too many subnodes for one SLBLOCK");
  if (levels > 1) misuse("subnode trees have at most an SIBLOCK over SLBLOCKs");

  if (levels == 0) return write_block(slblock_bytes(entries), true);

  std::vector<SiEntry> parts;
  for (std::size_t i = 0; i < entries.size(); i += fanout) {
    auto part = std::span(entries).subspan(i, std::min(fanout, entries.size() - i));
    parts.push_back({part.front().nid, write_block(slblock_bytes(part), true)});
  }
  if (parts.size() > si_capacity) misuse("too many SLBLOCKs for one SIBLOCK");
  return write_block(siblock_bytes(parts), true);
}

// Nothing is written yet, and a repeated id is found only in finish. The low five bits are the
// node's type and the rest its index: 0x8022 is type 2, index 0x401. The highest index per type
// goes into the header.
void NdbWriter::add_node(std::uint32_t nid, std::uint64_t bid_data, std::uint64_t bid_sub, std::uint32_t parent) {
  if (finished_) misuse("writer already finished");
  nbt_.push_back({nid, parent, bid_data, bid_sub});
  auto& last = last_nid_index_[nid & 0x1F];
  last = std::max(last, nid >> 5);
}

// page must be a full page whose content is final, as the checksum covers everything before the
// trailer. Map pages carry signature 0; tree pages get one made from offset and id.
void NdbWriter::write_page(std::uint64_t offset, std::uint64_t bid, std::uint8_t ptype, Bytes& page) {
  const std::size_t t = layout_.page_data_size;
  page[t] = ptype;
  page[t + 1] = ptype;
  const bool map_page = ptype != kTypeBbt && ptype != kTypeNbt;
  put_u16(page, t + 2, map_page ? 0 : pst_signature(offset, bid));
  put_u32(page, t + 4, pst_crc(ByteView(page.data(), t)));
  put_u64(page, t + 8, bid);
  sink_.write(offset, page);
}

// Writes one tree from sorted entries, leaves first, and returns its pages by level with the root
// alone in the last one. Entries are spread evenly rather than packed: 21 entries at 20 per leaf
// give leaves of 10 and 11. Pages are written as they are built, because a parent needs only its
// children's first key, id and address.
template <typename Entry, typename WriteLeaf>
std::vector<std::vector<PageRef>> NdbWriter::write_btree(std::uint8_t ptype, std::vector<Entry>& entries,
                                                         std::size_t leaf_size, BTreeShape shape,
                                                         WriteLeaf write_leaf) {
  struct Child {
    std::uint64_t key;
    std::uint64_t bid;
    std::uint64_t ib;
  };
  const std::uint64_t area = layout_.btree_entry_area;
  auto capacity = [&](std::size_t entry_size) {
    std::size_t cap = area / entry_size;
    return shape.max_entries ? std::min(cap, shape.max_entries) : cap;
  };
  auto page_of = [&](std::size_t count, std::size_t entry_size, std::uint8_t level) {
    Bytes page(layout_.page_size, 0);
    // The page declares the full capacity of its layout, even when shape.max_entries keeps it
    // emptier.
    const auto max = static_cast<std::uint16_t>(area / entry_size);
    if (layout_.wide_btree_counts) {
      put_u16(page, area, static_cast<std::uint16_t>(count));
      put_u16(page, area + 2, max);
      page[area + 4] = static_cast<std::uint8_t>(entry_size);
      page[area + 5] = level;
    } else {
      page[area] = static_cast<std::uint8_t>(count);
      page[area + 1] = static_cast<std::uint8_t>(max);
      page[area + 2] = static_cast<std::uint8_t>(entry_size);
      page[area + 3] = level;
    }
    return page;
  };
  // At least one page, so a tree without entries still has an empty leaf as its root.
  auto split = [](std::size_t n, std::size_t cap) { return std::max<std::size_t>(1, (n + cap - 1) / cap); };

  std::vector<std::vector<PageRef>> levels(1);
  std::vector<Child> children;
  const std::size_t leaf_cap = capacity(leaf_size);
  const std::size_t pages = split(entries.size(), leaf_cap);
  for (std::size_t p = 0; p < pages; ++p) {
    const std::size_t first = p * entries.size() / pages, end = (p + 1) * entries.size() / pages;
    const std::uint64_t ib = allocate(layout_.page_size, layout_.page_size);
    const std::uint64_t bid = next_page_index_++ << 2;
    Bytes page = page_of(end - first, leaf_size, 0);
    // The callback gets the slot to fill and the slot's address in the file, which the map
    // records.
    for (std::size_t i = first; i < end; ++i)
      write_leaf(entries[i], std::span(page).subspan((i - first) * leaf_size, leaf_size), ib + (i - first) * leaf_size);
    write_page(ib, bid, ptype, page);
    // The key is read back from the finished page, so write_leaf has to put it in the first eight
    // bytes of a slot. An empty leaf gets key 0.
    children.push_back({first < end ? get_u64(page, 0) : 0, bid, ib});
    levels[0].push_back({ib, bid, 0, static_cast<std::uint16_t>(end - first)});
  }

  const std::size_t cap = capacity(kBtEntry);
  // Goes on until a single page is left, and further if root_level asks for a taller tree, whose
  // extra levels hold one page with one child each. The new list added in each turn is the one
  // that levels[level] refers to.
  for (std::uint8_t level = 1; children.size() > 1 || shape.root_level >= level; ++level) {
    std::vector<Child> parents;
    levels.emplace_back();
    const std::size_t count = split(children.size(), cap);
    for (std::size_t p = 0; p < count; ++p) {
      const std::size_t first = p * children.size() / count, end = (p + 1) * children.size() / count;
      const std::uint64_t ib = allocate(layout_.page_size, layout_.page_size);
      const std::uint64_t bid = next_page_index_++ << 2;
      Bytes page = page_of(end - first, kBtEntry, level);
      for (std::size_t i = first; i < end; ++i) {
        const std::size_t at = (i - first) * kBtEntry;
        put_u64(page, at, children[i].key);
        put_u64(page, at + 8, children[i].bid);
        put_u64(page, at + 16, children[i].ib);
      }
      write_page(ib, bid, ptype, page);
      parents.push_back({children[first].key, bid, ib});
      levels[level].push_back({ib, bid, level, static_cast<std::uint16_t>(end - first)});
    }
    children = std::move(parents);
  }
  return levels;
}

// Runs after the last allocation, because a map written earlier would miss what follows. It visits
// each map position below eof and returns the pages written, the last allocation map and the free
// byte count for the header.
NdbWriter::Maps NdbWriter::write_maps(std::uint64_t eof) {
  const std::uint64_t unit = layout_.block_alignment;
  const std::uint64_t data_size = layout_.page_data_size;
  Maps maps;
  for (std::uint64_t k = 0; layout_.first_amap + k * layout_.amap_span < eof; ++k) {
    const std::uint64_t at = layout_.first_amap + k * layout_.amap_span;
    // allocate only steps over the map pages, so they are marked here, before the bits of this
    // span are read.
    mark(at, map_region(k));
    maps.last = at;
    Bytes page(layout_.page_size, 0);
    const std::uint64_t first_unit = at / unit;
    // Bit 0 of the map is the unit where the map itself starts. The page counts bits from the high
    // end of each byte, while bits_ counts from the low end, so the bits cannot be copied over as
    // whole bytes.
    for (std::uint64_t i = 0; i < data_size * 8; ++i) {
      const std::uint64_t u = first_unit + i;
      if (u * unit < eof && is_marked(u))
        page[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
      else
        maps.free_bytes += unit;
    }
    // A map page uses its own offset as its id.
    write_page(at, at, kTypeAMap, page);
    maps.pages.push_back({at, kTypeAMap});
    if (!layout_.legacy_maps) continue;
    std::uint64_t legacy = at + layout_.page_size;
    for (std::uint8_t type : legacy_after(k)) {
      // The legacy maps are deprecated: PMap and FPMap say "all allocated" and
      // FMap "no free run", which keeps an old writer from trusting them.
      Bytes map(layout_.page_size, type == kTypeFMap ? 0x00 : 0xFF);
      write_page(legacy, legacy, type, map);
      maps.pages.push_back({legacy, type});
      legacy += layout_.page_size;
    }
  }
  return maps;
}

// Needs the final counters, so it follows both trees: bytes 32 and 516 hold the next unused page
// and block ids.
void NdbWriter::write_header(std::uint64_t eof, std::uint64_t amap_last, std::uint64_t amap_free,
                             const PageRef& nbt_root, const PageRef& bbt_root) {
  Bytes h(564, 0);
  h[0] = '!';
  h[1] = 'B';
  h[2] = 'D';
  h[3] = 'N';
  put_u16(h, 8, static_cast<std::uint16_t>(options_.client));
  put_u16(h, 10, layout_.version);
  put_u16(h, 12, options_.client_version);
  h[14] = 0x01;
  h[15] = 0x01;
  put_u64(h, 32, next_page_index_ << 2);
  put_u32(h, 40, 1);
  for (unsigned type = 0; type < 32; ++type)
    put_u32(h, 44 + 4 * type, std::max(default_nid_index(type), last_nid_index_[type]));
  put_u64(h, 184, eof);
  put_u64(h, 192, amap_last);
  put_u64(h, 200, amap_free);
  put_u64(h, 208, 0);
  put_u64(h, 216, nbt_root.bid);
  put_u64(h, 224, nbt_root.offset);
  put_u64(h, 232, bbt_root.bid);
  put_u64(h, 240, bbt_root.offset);
  h[248] = 0x02;
  std::fill(h.begin() + 256, h.begin() + 512, 0xFF);
  h[512] = 0x80;
  h[513] = static_cast<std::uint8_t>(options_.crypt);
  put_u64(h, 516, next_block_index_ << 2);
  // Both checksums start at byte 8 and therefore leave out the slot at 4; the second also covers
  // the block counter at 516 and ends just before its own slot.
  put_u32(h, 4, pst_crc(ByteView(h).subspan(8, 471)));
  put_u32(h, 524, pst_crc(ByteView(h).subspan(8, 516)));
  sink_.write(0, h);
}

// Checks for duplicates, then writes trees, maps and header in that order, as each needs addresses
// or counts from the one before. The returned map always has the pages, but nodes and blocks only
// with keep_map.
FileMap NdbWriter::finish() {
  if (finished_) misuse("writer already finished");
  // Set before the checks, so a finish that throws cannot be tried again.
  finished_ = true;
  FileMap map;

  std::stable_sort(nbt_.begin(), nbt_.end(), [](const NbtEntry& a, const NbtEntry& b) { return a.nid < b.nid; });
  for (std::size_t i = 1; i < nbt_.size(); ++i)
    if (nbt_[i].nid == nbt_[i - 1].nid) misuse("node " + std::to_string(nbt_[i].nid) + " added twice");
  // Bit 0 is left out as in find_block, so two ids that differ only there count as the same block.
  auto by_bid = [](const auto& a, const auto& b) { return (a.bid & ~1ull) < (b.bid & ~1ull); };
  std::stable_sort(bbt_.begin(), bbt_.end(), by_bid);
  for (std::size_t i = 1; i < bbt_.size(); ++i)
    if ((bbt_[i].bid & ~1ull) == (bbt_[i - 1].bid & ~1ull))
      misuse("block " + std::to_string(bbt_[i].bid) + " written twice");
  // The same order as bbt_, and without duplicates, puts both lists in step; the block tree below
  // depends on it when it pairs them by position.
  std::stable_sort(block_refs_.begin(), block_refs_.end(), by_bid);

  if (options_.keep_map) map.nodes.reserve(nbt_.size());
  map.nbt = write_btree(kTypeNbt, nbt_, kNbtLeaf, options_.nbt,
                        [&](const NbtEntry& e, std::span<std::uint8_t> slot, std::uint64_t at) {
                          put_u64(slot, 0, e.nid);
                          put_u64(slot, 8, e.bid_data);
                          put_u64(slot, 16, e.bid_sub);
                          put_u32(slot, 24, e.parent);
                          if (options_.keep_map) map.nodes.push_back({e.nid, e.parent, e.bid_data, e.bid_sub, at});
                        });
  std::size_t next_ref = 0;
  map.bbt = write_btree(kTypeBbt, bbt_, kBbtLeaf, options_.bbt,
                        [&](const BbtEntry& e, std::span<std::uint8_t> slot, std::uint64_t at) {
                          put_u64(slot, 0, e.bid);
                          put_u64(slot, 8, e.ib);
                          put_u16(slot, 16, e.cb);
                          // The compressible layout puts the inflated size in front of the
                          // reference count, which moves the count from byte 18 to byte 20.
                          if (layout_.compressible) {
                            put_u16(slot, 18, e.inflated);
                            put_u16(slot, 20, e.ref_count);
                          } else {
                            put_u16(slot, 18, e.ref_count);
                          }
                          if (options_.keep_map) block_refs_[next_ref++].entry = at;
                        });

  std::uint64_t eof = align_up(cursor_, layout_.page_size);
  if (options_.full_amap_spans) {
    // The 1 taken off keeps a cursor on the very end of a span in that span: 0x42400 gives k = 0
    // and an end of 0x42400, not one span more.
    const std::uint64_t k = (cursor_ - 1 - layout_.first_amap) / layout_.amap_span;
    eof = layout_.first_amap + (k + 1) * layout_.amap_span;
  }
  Maps maps = write_maps(eof);
  write_header(eof, maps.last, maps.free_bytes, map.nbt_root(), map.bbt_root());
  sink_.finish(eof);

  map.file_eof = eof;
  map.blocks = std::move(block_refs_);
  map.maps = std::move(maps.pages);
  return map;
}

}  // namespace pstb
