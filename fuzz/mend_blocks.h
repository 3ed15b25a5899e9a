// Block CRCs stop a fuzzer at the first changed byte. A target that wants
// its mutations to reach the structures inside blocks reads an input a
// second time with every indexed block's trailer mended (size, BID,
// signature and CRC as its index entry says).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pst/ndb/block.h"
#include "pst/ndb/pst_file.h"

namespace pst::fuzzing {

inline void put_le(std::vector<std::uint8_t>& b, std::uint64_t at, std::uint64_t v, int size) {
  for (int i = 0; i < size; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The input of `file` with every indexed block's trailer made to agree with its entry.
inline std::vector<std::uint8_t> mend_blocks(const PstFile& file, std::vector<std::uint8_t> bytes) {
  const PageLayout& layout = file.layout();
  for (const BlockEntry& entry : file.blocks()) {
    // The open has checked that the allocation lies inside the file.
    const std::uint64_t trailer = entry.ib + block_allocation_size(entry.cb, layout) - layout.trailer_size;
    put_le(bytes, trailer, entry.cb, 2);
    put_le(bytes, trailer + 2, block_signature(entry.ib, entry.bid), 2);
    put_le(bytes, trailer + 4, pst_crc32(std::span(bytes).subspan(entry.ib, entry.cb)), 4);
    put_le(bytes, trailer + 8, entry.bid, 8);
  }
  return bytes;
}

}  // namespace pst::fuzzing
