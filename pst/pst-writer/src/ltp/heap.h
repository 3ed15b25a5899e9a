// A heap-on-node being built: allocations of up to 3580 bytes packed into
// blocks of at most 8176 bytes, each block with its header and page map, and
// the heap B-trees that live in it. A block goes to the file as soon as it is
// full, but for those whose headers hold the fill levels of blocks still to
// come (block 0, and every 128th from block 8), which wait until those are
// known; so a heap of any size costs a few blocks of memory.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "ndb/blocks.h"
#include "ndb/bytes.h"
#include "pst/reader/logical.h"

namespace pst::writer {

inline constexpr std::size_t kMaxAllocation = 3580;

class HeapBuilder {
 public:
  HeapBuilder(std::uint8_t client_signature, BlockWriter& blocks)
      : client_signature_(client_signature), writer_(blocks) {}

  // The HID of a new allocation holding `bytes` (at most 3580 of them).
  [[nodiscard]] tl::expected<std::uint32_t, WriterError> allocate(std::span<const std::uint8_t> bytes);
  void set_root(std::uint32_t hid) noexcept { root_ = hid; }
  // Overwrites the start of an allocation of block 0, which stays in memory
  // until `finish`.
  void patch(std::uint32_t hid, std::span<const std::uint8_t> bytes);

  // Writes what is left; the heap's blocks, in order.
  [[nodiscard]] tl::expected<std::vector<WrittenBlock>, WriterError> finish();

 private:
  struct Block {
    Bytes data;                          // the allocations, one after another
    std::vector<std::uint16_t> offsets;  // where each starts in `data`
  };
  [[nodiscard]] Bytes render(std::size_t n, const Block& block) const;
  [[nodiscard]] tl::expected<void, WriterError> write(std::size_t n);
  [[nodiscard]] tl::expected<void, WriterError> close_current();

  std::uint8_t client_signature_;
  BlockWriter& writer_;
  std::uint32_t root_ = 0;
  std::map<std::size_t, Block> pending_;  // blocks not yet written, by number
  std::vector<WrittenBlock> written_;     // by block number; bid 0 while pending
  std::vector<std::uint8_t> levels_;      // fill level of every closed block
};

// Room for a heap B-tree's header, made first: readers (pst-extractor, and
// Outlook's own layout) expect a context's B-tree header as the heap's first
// allocation.
[[nodiscard]] tl::expected<std::uint32_t, WriterError> reserve_bth_header(HeapBuilder& heap);

// A heap B-tree of `records` (key_size + data_size bytes each, ascending
// keys) in `heap`, its header in the room `header` reserved.
[[nodiscard]] tl::expected<void, WriterError> build_bth(HeapBuilder& heap, std::uint32_t header, std::uint8_t key_size,
                                                        std::uint8_t data_size, std::span<const std::uint8_t> records);

}  // namespace pst::writer
