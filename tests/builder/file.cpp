/*
 * Builds a file in memory from a spec and then lets tests inspect or damage the result. build()
 * feeds the spec's nodes and raw blocks to an NdbWriter and keeps the bytes together with the map
 * of where things landed. The BuiltFile methods use that map and the layout's constants to find
 * fields in the bytes. Plain setters leave checksums stale, so a caller picks the fix_ call that
 * suits the fault, while the B-tree setters and rewrite_block renew the CRC themselves. The map is
 * not updated by such edits and keeps describing the file as built.
 */
#include "pstb/file.h"

#include <zlib.h>

#include <fstream>
#include <stdexcept>

namespace pstb {

namespace {

[[noreturn]] void misuse(const std::string& what) { throw std::invalid_argument("pstb: " + what); }

Bytes inflate_stream(ByteView stored, std::size_t size) {
  Bytes out(size);
  uLongf n = static_cast<uLongf>(size);
  // A stream that inflates to fewer bytes still returns Z_OK, so the length is compared as well.
  if (uncompress(out.data(), &n, stored.data(), static_cast<uLong>(stored.size())) != Z_OK || n != size)
    misuse("block does not inflate to its trailer's size");
  return out;
}

}  // namespace

// Writes a node's data and its subnodes and returns the block IDs that name them. For data, an
// explicit bid_data wins over a list of blocks, which wins over plain bytes. With an explicit ID
// nothing is written, so it may point at any block.
SubnodeRef write_node(NdbWriter& writer, const Node& node) {
  SubnodeRef ref{.nid = node.nid};
  if (node.bid_data)
    ref.bid_data = *node.bid_data;
  else if (!node.data.blocks.empty())
    ref.bid_data = writer.write_data(node.data.blocks, node.data.tree, node.data.compression);
  else
    ref.bid_data = writer.write_data(node.data.bytes, node.data.block_size, node.data.tree, node.data.compression);
  if (node.bid_sub) {
    ref.bid_sub = *node.bid_sub;
  } else {
    // Subnodes are written depth first, because the subnode tree of this node records the block
    // IDs that their own writing returns. If bid_sub was given, node.subnodes is ignored.
    std::vector<SubnodeRef> subs;
    subs.reserve(node.subnodes.size());
    for (const auto& s : node.subnodes) subs.push_back(write_node(writer, s));
    ref.bid_sub = writer.write_subnodes(std::move(subs), node.subtree);
  }
  return ref;
}

WriterOptions writer_options(const FileSpec& spec) {
  return WriterOptions{.client = spec.client,
                       .crypt = spec.crypt,
                       .compression = spec.compression,
                       .nbt = spec.nbt,
                       .bbt = spec.bbt,
                       .tree = spec.tree,
                       .subtree = spec.subtree,
                       .full_amap_spans = spec.full_amap_spans};
}

// Has to run before any node is written, so that the IDs the raw blocks ask for are claimed before
// the writer gives out its own. A block with ID 0 reserves nothing.
void reserve_raw_bids(NdbWriter& writer, const FileSpec& spec) {
  for (const auto& b : spec.blocks)
    if (b.bid) writer.reserve_bid(b.bid);
}

void write_spec_nodes(NdbWriter& writer, const FileSpec& spec) {
  for (const auto& node : spec.nodes) {
    SubnodeRef ref = write_node(writer, node);
    writer.add_node(node.nid, ref.bid_data, ref.bid_sub, node.parent);
  }
  for (const auto& b : spec.blocks) writer.write_block(b);
}

BuiltFile build(const FileSpec& spec, Layout layout) {
  MemorySink sink;
  NdbWriter writer(layout, writer_options(spec), sink);
  reserve_raw_bids(writer, spec);
  write_spec_nodes(writer, spec);
  BuiltFile file;
  file.map = writer.finish();
  // The bytes are moved out last, since the sink has to stay in place until finish() has returned.
  file.bytes = std::move(sink.bytes);
  file.layout = layout;
  return file;
}

// Reads and writes past the end throw std::out_of_range, here through at() and for the wider
// fields through the checks in bytes.cpp.
std::uint8_t BuiltFile::u8(std::uint64_t at) const { return bytes.at(at); }
std::uint16_t BuiltFile::u16(std::uint64_t at) const { return get_u16(bytes, at); }
std::uint32_t BuiltFile::u32(std::uint64_t at) const { return get_u32(bytes, at); }
std::uint64_t BuiltFile::u64(std::uint64_t at) const { return get_u64(bytes, at); }

BuiltFile& BuiltFile::set_u8(std::uint64_t at, std::uint8_t v) {
  bytes.at(at) = v;
  return *this;
}
BuiltFile& BuiltFile::set_u16(std::uint64_t at, std::uint16_t v) {
  put_u16(bytes, at, v);
  return *this;
}
BuiltFile& BuiltFile::set_u32(std::uint64_t at, std::uint32_t v) {
  put_u32(bytes, at, v);
  return *this;
}
BuiltFile& BuiltFile::set_u64(std::uint64_t at, std::uint64_t v) {
  put_u64(bytes, at, v);
  return *this;
}
BuiltFile& BuiltFile::flip(std::uint64_t at, std::uint8_t mask) {
  bytes.at(at) ^= mask;
  return *this;
}
// Only ever shortens. A size at or beyond the end changes nothing, and append() is the way to
// grow.
BuiltFile& BuiltFile::truncate(std::uint64_t size) {
  if (size < bytes.size()) bytes.resize(size);
  return *this;
}
BuiltFile& BuiltFile::append(std::uint64_t count, std::uint8_t fill) {
  bytes.insert(bytes.end(), count, fill);
  return *this;
}

// Both sums start at offset 8, the first covering bytes 8 to 478 and the second 8 to 523. Neither
// range takes in a CRC field, at 4 or 524, so the order of the two writes does not matter.
BuiltFile& BuiltFile::fix_header_crcs() {
  put_u32(bytes, 4, pst_crc(ByteView(bytes).subspan(8, 471)));
  put_u32(bytes, 524, pst_crc(ByteView(bytes).subspan(8, 516)));
  return *this;
}

BuiltFile& BuiltFile::fix_page_crc(std::uint64_t page) {
  put_u32(bytes, page_trailer(page) + 4, pst_crc(ByteView(bytes).subspan(page, info().page_data_size)));
  return *this;
}

// Derived from the page's offset and the block ID at trailer + 8, so it must be redone after that
// ID is changed.
BuiltFile& BuiltFile::fix_page_signature(std::uint64_t page) {
  put_u16(bytes, page_trailer(page) + 2, pst_signature(page, u64(page_trailer(page) + 8)));
  return *this;
}

BuiltFile& BuiltFile::fix_block_crc(std::uint64_t bid) {
  const BlockRef& b = map.block(bid);
  // The length comes from the trailer in the file and not from the map, so after a test changes
  // that field the CRC covers the changed length.
  const std::uint16_t cb = u16(b.trailer);
  put_u32(bytes, b.trailer + 4, pst_crc(ByteView(bytes).subspan(b.offset, cb)));
  return *this;
}

// The entry size is read from the page itself, at a place that depends on the layout. With 24-byte
// entries, entry 2 starts 48 bytes into the page. The index is not compared with the page's count.
std::uint64_t BuiltFile::btree_entry(std::uint64_t page, std::size_t i) const {
  const std::uint64_t counts = page_counts(page);
  const std::uint8_t size = info().wide_btree_counts ? u8(counts + 4) : u8(counts + 2);
  return page + i * size;
}

std::uint8_t BuiltFile::page_level(std::uint64_t page) const {
  const std::uint64_t counts = page_counts(page);
  return info().wide_btree_counts ? u8(counts + 5) : u8(counts + 3);
}

BuiltFile& BuiltFile::set_btree_child(std::uint64_t page, std::size_t i, std::uint64_t bid, std::uint64_t ib) {
  // Leaf entries hold no child reference at offsets 8 and 16, so writing there would overwrite
  // other data.
  if (page_level(page) == 0) misuse("set_btree_child on a leaf page");
  const std::uint64_t at = btree_entry(page, i);
  set_u64(at + 8, bid);
  set_u64(at + 16, ib);
  return fix_page_crc(page);
}

// Later calls believe the new level: after setting 0, set_btree_child refuses the page.
BuiltFile& BuiltFile::set_page_level(std::uint64_t page, std::uint8_t level) {
  set_u8(page_counts(page) + (info().wide_btree_counts ? 5 : 3), level);
  return fix_page_crc(page);
}

// The type stands twice in the trailer and both copies are set alike. No CRC is recomputed here.
BuiltFile& BuiltFile::set_page_type(std::uint64_t page, std::uint8_t ptype) {
  set_u8(page_trailer(page), ptype);
  return set_u8(page_trailer(page) + 1, ptype);
}

// A live view into the file, so writes through it change the stored bytes and need fix_block_crc()
// afterwards. append() may move the buffer and leave the view dangling.
std::span<std::uint8_t> BuiltFile::stored(std::uint64_t bid) {
  const BlockRef& b = map.block(bid);
  return std::span(bytes).subspan(b.offset, b.cb);
}

Bytes BuiltFile::plain(std::uint64_t bid) const {
  const BlockRef& b = map.block(bid);
  ByteView stored(bytes.data() + b.offset, b.cb);
  if (b.compressed) return inflate_stream(stored, b.inflated);
  Bytes out(stored.begin(), stored.end());
  // Bit 2 of the ID marks an internal block, which is stored unencoded. The method is read from
  // header byte 513, so a test that changes that byte also changes how this decodes.
  if (!(b.bid & 2)) decode(static_cast<Crypt>(bytes.at(513)), b.bid, out);
  return out;
}

BuiltFile& BuiltFile::rewrite_block(std::uint64_t bid, ByteView data) {
  const BlockRef& b = map.block(bid);
  // The block is overwritten in place, so a different length would run into its neighbours or
  // disagree with its trailer.
  if (b.compressed || data.size() != b.cb) misuse("rewrite_block keeps a plain block's length");
  Bytes out(data.begin(), data.end());
  if (!(b.bid & 2)) encode(static_cast<Crypt>(bytes.at(513)), b.bid, out);
  std::copy(out.begin(), out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(b.offset));
  // The CRC is taken over the encoded bytes, so it has to follow the copy.
  return fix_block_crc(bid);
}

void BuiltFile::save(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // A failed open leaves the stream in a failed state, in which write does nothing, so the one
  // test below also catches a bad path.
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("pstb: cannot write " + path);
}

}  // namespace pstb
