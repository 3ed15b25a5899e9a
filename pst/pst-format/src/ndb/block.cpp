/*
 * Turns a block B-tree entry into the block's bytes. The whole allocation is read at the entry's
 * offset, the trailer at its end is matched against the entry, and the CRC is checked over the
 * bytes as stored, so before any decoding or inflating. Reading then hands back an owned buffer,
 * inflated or decoded. Checking shares the same steps but returns a view into scratch or the
 * caller's memory, and leaves encoded data encoded.
 */
#include "pst/format/ndb/block.h"

#include <span>

#include "pst/format/byte_source.h"
#include "pst/format/crc.h"
#include "pst/format/le.h"
#include "pst/format/ndb/crypt.h"
#include "pst/format/ndb/inflate.h"
#include "pst/format/ndb/pst_file.h"
#include "pst/format/text.h"

namespace pst {
namespace {

using text::cat;

struct BlockTrailer {
  std::uint16_t cb = 0;
  std::uint16_t signature = 0;
  std::uint32_t crc = 0;
  std::uint64_t bid = 0;
  // Equals `cb` where the layout has no such field, so a difference between the two is what marks
  // a compressed block.
  std::uint16_t inflated_size = 0;
};

BlockTrailer parse_trailer(std::span<const std::uint8_t> trailer, const PageLayout& layout) {
  BlockTrailer t;
  t.cb = read_u16_le(trailer, 0);
  t.signature = read_u16_le(trailer, 2);
  t.crc = read_u32_le(trailer, 4);
  t.bid = read_u64_le(trailer, 8);
  t.inflated_size = layout.trailer_has_inflated_size ? read_u16_le(trailer, 18) : t.cb;
  return t;
}

// `stored` must be just the data, without padding or trailer. `bid` only names the block in
// errors; the comparisons use the entry's own BID.
Result<void> check_trailer(const BlockTrailer& t, const BlockEntry& entry, std::span<const std::uint8_t> stored,
                           std::uint64_t bid) {
  if (t.cb != entry.cb) {
    return fail(err::BlockTrailerMismatch{bid, cat("size ", t.cb, ", block B-tree says ", entry.cb)});
  }
  // Bit 0 does not count: 0x1A4 and 0x1A5 name the same block.
  if (block_key(t.bid) != block_key(entry.bid)) {
    return fail(err::BlockTrailerMismatch{bid, cat("BID 0x", text::Hex{t.bid})});
  }
  // The signature is derived from offset and BID, so it ties the block to its place in the file,
  // which the CRC of the data cannot do.
  if (t.signature != block_signature(entry.ib, entry.bid)) {
    return fail(err::BlockTrailerMismatch{bid, "signature"});
  }
  if (pst_crc32(stored) != t.crc) return fail(err::BlockCrcMismatch{bid});
  return {};
}

// Inflates into `out`, which holds exactly the trailer's inflated size.
Result<void> inflate_block(std::span<const std::uint8_t> stored, std::span<std::uint8_t> out, std::uint64_t bid) {
  auto inflated = inflate_zlib(stored, out);
  if (!inflated) return fail(err::CompressedDataDamaged{bid, std::string(to_string(inflated.error()))});
  // A shorter stream would leave the tail of `out` unwritten, and in a reused scratch buffer that
  // tail holds an earlier block's bytes.
  if (*inflated != out.size()) {
    return fail(err::CompressedDataDamaged{bid, cat(*inflated, " bytes, trailer says ", out.size())});
  }
  return {};
}

// Checks the trailer and CRC of the block's allocation as read, which is
// exactly its size; also refuses a compressed block in an encoded file.
Result<BlockTrailer> stored_checked(std::span<const std::uint8_t> all, const BlockEntry& entry,
                                    const PageLayout& layout, std::uint8_t crypt_method, std::uint64_t bid) {
  // The trailer is located from the end of the span, so a span longer than the allocation would
  // yield the wrong 16 or more bytes. Padding between the data and the trailer is not covered by
  // the CRC.
  const BlockTrailer trailer = parse_trailer(all.last(layout.trailer_size), layout);
  if (auto checked = check_trailer(trailer, entry, all.first(entry.cb), bid); !checked) return fail(checked.error());
  if (trailer.inflated_size != trailer.cb && crypt_method != kCryptNone) {
    return fail(err::CompressedDataDamaged{bid, "compressed block in an encrypted file is not supported"});
  }
  return trailer;
}

// Reads the block's allocation into `allocation`, which is exactly its size,
// and checks it.
Result<BlockTrailer> read_checked(const ReadAt& source, const BlockEntry& entry, const PageLayout& layout,
                                  std::uint8_t crypt_method, std::uint64_t bid, std::span<std::uint8_t> allocation) {
  if (auto read = source.read_at(entry.ib, allocation); !read) return fail(std::move(read.error()));
  return stored_checked(allocation, entry, layout, crypt_method, bid);
}

// The first `size` bytes of a scratch buffer that only ever grows, so that
// reusing it costs no clearing.
std::span<std::uint8_t> room(std::vector<std::uint8_t>& scratch, std::size_t size) {
  if (scratch.size() < size) scratch.resize(size);
  return std::span(scratch).first(size);
}

}  // namespace

Result<std::vector<std::uint8_t>> read_block_at(const ReadAt& source, const BlockEntry& entry, const PageLayout& layout,
                                                std::uint8_t crypt_method, std::uint64_t bid) {
  std::vector<std::uint8_t> buffer(block_allocation_size(entry.cb, layout));
  auto trailer = read_checked(source, entry, layout, crypt_method, bid, buffer);
  if (!trailer) return fail(std::move(trailer.error()));
  // No decoding is needed on this path: stored_checked has already refused a compressed block
  // unless the crypt method is kCryptNone.
  if (trailer->inflated_size != trailer->cb) {
    std::vector<std::uint8_t> out(trailer->inflated_size);
    if (auto inflated = inflate_block(std::span<const std::uint8_t>(buffer).first(entry.cb), out, bid); !inflated)
      return tl::unexpected(std::move(inflated.error()));
    return out;
  }
  // Cuts off padding and trailer first, so that decoding in place touches the data alone.
  buffer.resize(entry.cb);
  // Internal blocks are stored unencoded even in an encoded file; decoding one would garble the
  // BIDs it lists.
  if (!is_internal_bid(entry.bid)) decode_block_data(crypt_method, entry.bid, buffer);
  return buffer;
}

namespace {

// The verdict on a block whose allocation passed its checks.
Result<CheckedBlock> checked_data(std::span<const std::uint8_t> stored, const BlockTrailer& trailer, std::uint64_t bid,
                                  BlockScratch& scratch) {
  // The flag tells whether the bytes were inflated. With false they are a view of the stored
  // bytes, still encoded if the file is.
  if (trailer.inflated_size == trailer.cb) return CheckedBlock{stored.first(trailer.cb), false};
  // Only inflating shows whether a compressed block is sound.
  const std::span<std::uint8_t> inflated = room(scratch.inflated, trailer.inflated_size);
  if (auto sound = inflate_block(stored.first(trailer.cb), inflated, bid); !sound)
    return fail(std::move(sound.error()));
  return CheckedBlock{inflated, true};
}

}  // namespace

// The result points into `scratch`, so it holds only until the next call with the same scratch.
Result<CheckedBlock> check_block_at(const ReadAt& source, const BlockEntry& entry, const PageLayout& layout,
                                    std::uint8_t crypt_method, std::uint64_t bid, BlockScratch& scratch) {
  const std::span<std::uint8_t> stored = room(scratch.stored, block_allocation_size(entry.cb, layout));
  auto trailer = read_checked(source, entry, layout, crypt_method, bid, stored);
  if (!trailer) return fail(std::move(trailer.error()));
  return checked_data(stored, *trailer, bid, scratch);
}

// For an allocation already in memory, which must be exactly the block's allocation size. A plain
// block comes back as a view of `allocation` itself, so that memory must outlive the result.
Result<CheckedBlock> check_block_bytes(std::span<const std::uint8_t> allocation, const BlockEntry& entry,
                                       const PageLayout& layout, std::uint8_t crypt_method, std::uint64_t bid,
                                       BlockScratch& scratch) {
  auto trailer = stored_checked(allocation, entry, layout, crypt_method, bid);
  if (!trailer) return fail(std::move(trailer.error()));
  return checked_data(allocation, *trailer, bid, scratch);
}

Result<std::vector<std::uint8_t>> read_block(const PstFile& file, std::uint64_t bid) {
  const std::optional<BlockEntry> entry = file.blocks().find(bid);
  if (!entry) return fail(err::BlockNotFound{bid});
  return read_block_at(file.source(), *entry, file.layout(), file.header().crypt_method, bid);
}

}  // namespace pst
