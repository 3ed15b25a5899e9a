// Block CRCs stop a fuzzer at the first changed byte of a block. An input
// that opens is therefore read a second time with every indexed block's
// trailer mended (size, BID, signature and CRC as its index entry says), so
// that mutations reach what the blocks hold.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pst/format/byte_source.h"
#include "pst/format/crc.h"
#include "pst/format/header.h"
#include "pst/format/ndb/block.h"
#include "pst/format/ndb/pst_file.h"

namespace pst::fuzz {

inline void put(std::vector<std::uint8_t>& b, std::uint64_t at, std::uint64_t v, int size) {
  for (int i = 0; i < size; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The input with its header's CRCs recomputed and its declared end set to
// its size, so that mutations get past the header; false when it is too
// short to hold one.
inline bool mend_header(std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < kHeaderSize) return false;
  put(bytes, 184, bytes.size(), 8);
  const std::span<const std::uint8_t> header(bytes.data(), kHeaderSize);
  put(bytes, 4, pst_crc32(header.subspan(8, 471)), 4);
  put(bytes, 524, pst_crc32(header.subspan(8, 516)), 4);
  return true;
}

// The input with every indexed block's trailer made to agree with its entry.
inline std::vector<std::uint8_t> mend_blocks(const pst::PstFile& file, std::vector<std::uint8_t> bytes) {
  const pst::PageLayout& layout = file.layout();
  for (const pst::BlockEntry& entry : file.blocks()) {
    // The open has checked that the allocation lies inside the file.
    const std::uint64_t trailer = entry.ib + pst::block_allocation_size(entry.cb, layout) - layout.trailer_size;
    put(bytes, trailer, entry.cb, 2);
    put(bytes, trailer + 2, pst::block_signature(entry.ib, entry.bid), 2);
    put(bytes, trailer + 4, pst::pst_crc32(std::span(bytes).subspan(entry.ib, entry.cb)), 4);
    put(bytes, trailer + 8, entry.bid, 8);
  }
  return bytes;
}

// Opens the input and hands the file to `read`; when it opened, does the same
// again over the input with its blocks mended.
template <class Read>
void open_and_read_twice(const std::uint8_t* data, std::size_t size, Read read) {
  std::vector<std::uint8_t> bytes(data, data + size);
  auto file = PstFile::open(std::make_unique<MemorySource>(bytes), make_open_options());
  if (!file) return;
  read(*file);
  auto mended =
      PstFile::open(std::make_unique<MemorySource>(mend_blocks(*file, std::move(bytes))), make_open_options());
  if (mended) read(*mended);
}

}  // namespace pst::fuzz
