// Checksums stop a fuzzer at the first changed byte. These put them right
// again, so that mutations reach the structures behind them: the header's
// CRCs and declared end, and every indexed block's trailer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pst/header.h"
#include "pst/le.h"
#include "pst/ndb/block.h"
#include "pst/ndb/pst_file.h"

namespace fuzz {

inline void put(std::vector<std::uint8_t>& b, std::uint64_t at, std::uint64_t v, int size) {
  for (int i = 0; i < size; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The input with its header's CRCs recomputed and its declared end set to
// its size; false when it is too short to hold a header.
inline bool mend_header(std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < pst::kHeaderSize) return false;
  put(bytes, 184, bytes.size(), 8);
  const std::span<const std::uint8_t> header(bytes.data(), pst::kHeaderSize);
  put(bytes, 4, pst::pst_crc32(header.subspan(8, 471)), 4);
  put(bytes, 524, pst::pst_crc32(header.subspan(8, 516)), 4);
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

}  // namespace fuzz
