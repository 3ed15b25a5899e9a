/*
 * A block gets its BID from a running counter and is either laid into the output at once or
 * appended as a frame to a staging buffer. Staged frames carry provisional BIDs, which place later
 * moves by one constant as it gives them file offsets and completes their trailers. The data and
 * subnode trees are built on top of the single-block call, children before parents, because a
 * parent stores its children's BIDs. Each block that reaches the output also adds an index record,
 * in BID order.
 */
#include "ndb/blocks.h"

#include <array>

#include "ndb/bytes.h"
#include "pst/format/crc.h"
#include "pst/format/le.h"
#include "pst/format/ndb/block.h"
#include "pst/format/ndb/byte_table.h"
#include "pst/format/ndb/crypt.h"

namespace pst::writer {
namespace {

// The encoding table is the inverse of the decoding one the format library
// keeps; built once from it, so the two cannot drift apart.
const std::array<std::uint8_t, 256>& permute_table() {
  // A function-local static is initialized once even if several threads staging blocks get here
  // together.
  static const std::array<std::uint8_t, 256> table = [] {
    std::array<std::uint8_t, 256> decoded{};
    for (int i = 0; i < 256; ++i) decoded[i] = static_cast<std::uint8_t>(i);
    decode_block_data(kCryptPermute, 0, decoded);
    std::array<std::uint8_t, 256> encode{};
    // The decoder turned i into decoded[i], so encoding that value has to give i back.
    for (int i = 0; i < 256; ++i) encode[decoded[i]] = static_cast<std::uint8_t>(i);
    return encode;
  }();
  return table;
}

tl::unexpected<WriterError> fail(WriterError e) { return tl::unexpected(std::move(e)); }

}  // namespace

// Source and destination are the same bytes, so the plain data is gone afterwards.
void permute_block(std::span<std::uint8_t> data) noexcept { look_up_bytes(permute_table(), data, data.data()); }

// Packed with no padding into 18 bytes; from reads the same offsets, so the two must change
// together.
void BlockRecord::put(std::span<std::uint8_t> to) const {
  put_u64(to, 0, bid);
  put_u64(to, 8, ib);
  put_u16(to, 16, cb);
}

BlockRecord BlockRecord::from(std::span<const std::uint8_t> spooled) {
  return {read_u64_le(spooled, 0), read_u64_le(spooled, 8), read_u16_le(spooled, 16)};
}

// Reached only by a writer over an output: a staging writer has no records_. The count rises only
// once the append has succeeded.
tl::expected<void, WriterError> BlockWriter::record(std::uint64_t bid, std::uint64_t ib, std::uint16_t cb) {
  std::array<std::uint8_t, BlockRecord::kSpooled> record{};
  BlockRecord{bid, ib, cb}.put(record);
  if (auto r = records_->append(record); !r) return tl::unexpected(r.error());
  ++count_;
  return {};
}

tl::expected<std::uint64_t, WriterError> BlockWriter::block(std::span<const std::uint8_t> data, bool internal) {
  // This bound also makes the cast to 16 bits below lossless.
  if (data.size() > kMaxBlockData) return fail(writer_err::BlockTooLarge{data.size()});
  const auto cb = static_cast<std::uint16_t>(data.size());
  // The counter starts at 1 and sits above two low bits, of which the second marks an internal
  // block: the first block is 4 if it holds data, 6 if internal.
  const std::uint64_t bid = (next_index_++ << 2) | (internal ? 2u : 0u);
  const std::uint64_t size = block_allocation_size(cb, layout_);
  // The trailer ends the allocation: size at t, signature at t + 2, CRC at t + 4, BID at t + 8.
  // Padding fills the gap between data and trailer.
  const std::size_t t = size - layout_.trailer_size;
  const bool permute = !internal && encoding_ == Encoding::permute;

  if (staged_ != nullptr) {
    // Staged on the thread that made the data, while it is at hand: the
    // encoding and a data block's CRC are done here, not on the writer.
    Bytes& frames = staged_->frames;
    // A position is kept instead of a pointer because resize may move the buffer. Its zero fill
    // also supplies the padding.
    const std::size_t at = frames.size();
    frames.resize(at + size, 0);
    const std::span<std::uint8_t> b(frames.data() + at, size);
    std::copy(data.begin(), data.end(), b.begin());
    put_u16(b, t, cb);
    put_u64(b, t + 8, bid);
    // The CRC covers the encoded bytes, so encoding comes first. An internal block gets none yet,
    // as the BIDs inside it will still change.
    if (!internal) {
      if (permute) permute_block(b.first(cb));
      put_u32(b, t + 4, pst_crc32(b.first(cb)));
    }
    staged_->list.push_back({.at = at, .size = static_cast<std::uint32_t>(size), .cb = cb, .internal = internal});
    return bid;
  }

  auto ib = out_->place(size, layout_.block_alignment);
  if (!ib) return tl::unexpected(ib.error());
  // Laid straight into the output's buffer, whose room is not zeroed: the
  // padding up to the trailer and the trailer's unused end are. Encoding
  // and the CRC over the encoded bytes are the writing thread's: the
  // writer sets the copy's pace.
  auto room = out_->extend(size);
  if (!room) return tl::unexpected(room.error());
  const std::span<std::uint8_t> b = *room;
  std::copy(data.begin(), data.end(), b.begin());
  std::fill(b.begin() + cb, b.begin() + static_cast<std::ptrdiff_t>(t), std::uint8_t{0});
  std::fill(b.begin() + static_cast<std::ptrdiff_t>(t + 16), b.end(), std::uint8_t{0});
  put_u16(b, t, cb);
  put_u16(b, t + 2, block_signature(*ib, bid));
  put_u64(b, t + 8, bid);
  // The CRC field at t + 4 has been left unset; its offset is passed along so that it can be
  // filled after encoding.
  out_->seal_later(b, cb, static_cast<std::uint32_t>(t + 4), permute);
  if (auto r = record(bid, *ib, cb); !r) return tl::unexpected(r.error());
  return bid;
}

namespace {

// Moves every BID an internal block of ours holds by `delta`: a data
// tree's children, a subnode tree's data and subnode trees (0: none), a
// subnode index's subnode trees.
void shift_bids(std::span<std::uint8_t> block, std::uint64_t delta) {
  const std::size_t n = read_u16_le(block, 2);
  auto shift = [&](std::size_t at) {
    if (const std::uint64_t bid = read_u64_le(block, at); bid != 0) put_u64(block, at, bid + delta);
  };
  const bool data_tree = block[0] == 0x01;
  // A data tree entry is a bare BID. A subnode leaf entry is NID, data BID and subnode BID; a
  // subnode index entry is NID and BID. Byte 1, the level, tells the last two apart.
  const std::size_t entry = data_tree ? 8 : block[1] == 0 ? 24 : 16;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = 8 + entry * i;
    if (data_tree) {
      shift(at);
    } else {
      // The NID at the start of the entry is not a BID and stays as it is.
      shift(at + 8);
      if (entry == 24) shift(at + 16);
    }
  }
}

}  // namespace

tl::expected<std::uint64_t, WriterError> BlockWriter::place(std::shared_ptr<StagedBlocks> staged) {
  // Taken before the loop moves the counter. If the next index is 11, delta is 40, and the staged
  // BID 4 becomes 44, which is 11 << 2. Being a multiple of 4, delta leaves the internal bit
  // alone. This relies on the frames being listed in the order a single writer numbered them from
  // 1.
  const std::uint64_t delta = (next_index_ - 1) << 2;
  const std::shared_ptr<const void> holder = staged;
  for (const StagedBlocks::Frame& f : staged->list) {
    const std::span<std::uint8_t> b(staged->frames.data() + f.at, f.size);
    const std::size_t t = f.size - layout_.trailer_size;
    const std::uint64_t bid = (next_index_++ << 2) | (f.internal ? 2u : 0u);
    auto ib = out_->place(f.size, layout_.block_alignment);
    if (!ib) return tl::unexpected(ib.error());
    // A data block's CRC stays valid, since it covers only the data and not the trailer fields set
    // below.
    if (f.internal) {
      shift_bids(b.first(f.cb), delta);
      put_u32(b, t + 4, pst_crc32(b.first(f.cb)));
    }
    put_u16(b, t + 2, block_signature(*ib, bid));
    put_u64(b, t + 8, bid);
    // The output shares ownership through holder, so the frames must not be altered or resized
    // after this.
    if (auto a = out_->append_held(b, holder); !a) return tl::unexpected(a.error());
    if (auto r = record(bid, *ib, f.cb); !r) return tl::unexpected(r.error());
  }
  return delta;
}

tl::expected<std::uint64_t, WriterError> BlockWriter::tree(std::span<const WrittenBlock> children) {
  using Child = WrittenBlock;
  if (children.empty()) return fail(writer_err::InvalidInput{"a node without data"});
  // A lone block serves as its own tree, with no XBLOCK above it.
  if (children.size() == 1) return children.front().bid;
  std::uint64_t total = 0;
  for (const Child& c : children) total += c.size;
  // Two levels reach 1021 * 1021 = 1,042,441 blocks, and the byte total is stored in four bytes.
  if (children.size() > kXBlockEntries * kXBlockEntries || total > 0xFFFFFFFFu) {
    return fail(writer_err::StreamTooLarge{total});
  }
  // XBLOCKs of up to 1021 blocks, and an XXBLOCK over them past that.
  auto xblock = [&](std::uint8_t level, std::span<const Child> part) -> tl::expected<Child, WriterError> {
    Bytes b;
    b.reserve(8 + 8 * part.size());
    std::uint64_t bytes = 0;
    for (const Child& c : part) bytes += c.size;
    b.push_back(0x01);
    b.push_back(level);
    append_le(b, part.size(), 2);
    append_le(b, bytes, 4);
    for (const Child& c : part) append_le(b, c.bid, 8);
    auto bid = block(b, true);
    if (!bid) return tl::unexpected(bid.error());
    // The size passed up is that of the data beneath, not of the XBLOCK itself, so the XXBLOCK's
    // total is also in data bytes.
    return Child{*bid, bytes};
  };
  if (children.size() <= kXBlockEntries) {
    auto x = xblock(1, children);
    if (!x) return tl::unexpected(x.error());
    return x->bid;
  }
  std::vector<Child> xblocks;
  // 1022 children give one XBLOCK of 1021, another of one, and an XXBLOCK with two entries.
  for (std::size_t i = 0; i < children.size(); i += kXBlockEntries) {
    auto x = xblock(1, children.subspan(i, std::min(kXBlockEntries, children.size() - i)));
    if (!x) return tl::unexpected(x.error());
    xblocks.push_back(*x);
  }
  auto top = xblock(2, xblocks);
  if (!top) return tl::unexpected(top.error());
  return top->bid;
}

tl::expected<std::uint64_t, WriterError> BlockWriter::stream(std::span<const std::uint8_t> data) {
  if (data.size() > 0xFFFFFFFFu) return fail(writer_err::StreamTooLarge{data.size()});
  std::vector<WrittenBlock> children;
  children.reserve(data.size() / kMaxBlockData + 1);
  std::size_t at = 0;
  // The body runs once even for empty data, which gives one block of zero bytes where tree would
  // refuse an empty list. 20,000 bytes become blocks of 8176, 8176 and 3648.
  do {
    const std::size_t n = std::min(kMaxBlockData, data.size() - at);
    auto b = block(data.subspan(at, n), false);
    if (!b) return b;
    children.push_back({*b, n});
    at += n;
  } while (at < data.size());
  return tree(children);
}

tl::expected<std::uint64_t, WriterError> BlockWriter::blocks(std::span<const Bytes> data) {
  std::vector<WrittenBlock> children;
  children.reserve(data.size());
  for (const Bytes& d : data) {
    auto b = block(d, false);
    if (!b) return b;
    children.push_back({*b, d.size()});
  }
  return tree(children);
}

tl::expected<std::uint64_t, WriterError> BlockWriter::subnodes(std::span<const SubnodeRecord> entries) {
  if (entries.empty()) return 0;
  if (entries.size() > kMaxSubnodes) return fail(writer_err::TooManySubnodes{entries.size()});
  auto slblock = [&](std::span<const SubnodeRecord> part) {
    Bytes b;
    b.reserve(8 + 24 * part.size());
    b.push_back(0x02);
    b.push_back(0x00);
    append_le(b, part.size(), 2);
    append_le(b, 0, 4);
    for (const SubnodeRecord& e : part) {
      append_le(b, e.nid, 8);
      append_le(b, e.bid_data, 8);
      append_le(b, e.bid_sub, 8);
    }
    return block(b, true);
  };
  if (entries.size() <= kSlEntries) return slblock(entries);
  Bytes top;
  // Rounded up to match the number of passes below: 341 entries give 2 leaves, of 340 and 1.
  const std::size_t count = (entries.size() + kSlEntries - 1) / kSlEntries;
  top.push_back(0x02);
  top.push_back(0x01);
  append_le(top, count, 2);
  append_le(top, 0, 4);
  for (std::size_t i = 0; i < entries.size(); i += kSlEntries) {
    auto part = entries.subspan(i, std::min(kSlEntries, entries.size() - i));
    auto bid = slblock(part);
    if (!bid) return bid;
    // Each index entry is keyed by the first NID of its leaf, which is why the entries must come
    // in ascending order.
    append_le(top, part.front().nid, 8);
    append_le(top, *bid, 8);
  }
  return block(top, true);
}

}  // namespace pst::writer
