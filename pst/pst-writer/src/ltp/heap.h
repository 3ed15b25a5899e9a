// A heap-on-node being built: allocations of up to 3580 bytes packed into
// blocks of at most 8176 bytes, each block with its header and page map, and
// the heap B-trees that live in it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "ndb/bytes.h"
#include "pst/reader/logical.h"

namespace pst::writer {

inline constexpr std::size_t kMaxAllocation = 3580;

class HeapBuilder {
 public:
  explicit HeapBuilder(std::uint8_t client_signature) : client_signature_(client_signature) {}

  // The HID of a new allocation holding `bytes` (at most 3580 of them).
  [[nodiscard]] tl::expected<std::uint32_t, WriterError> allocate(std::span<const std::uint8_t> bytes);
  // The bytes of an allocation made before, to fill in later.
  [[nodiscard]] std::span<std::uint8_t> at(std::uint32_t hid);
  void set_root(std::uint32_t hid) noexcept { root_ = hid; }

  // The heap's blocks, in order.
  [[nodiscard]] std::vector<Bytes> finish() const;

 private:
  struct Block {
    Bytes data;                          // the allocations, one after another
    std::vector<std::uint16_t> offsets;  // where each starts in `data`
  };
  std::uint8_t client_signature_;
  std::uint32_t root_ = 0;
  std::vector<Block> blocks_;
};

// A heap B-tree of `records` (key_size + data_size bytes each, ascending
// keys) in `heap`; answers the HID of its header.
[[nodiscard]] tl::expected<std::uint32_t, WriterError> build_bth(HeapBuilder& heap, std::uint8_t key_size,
                                                                 std::uint8_t data_size,
                                                                 std::span<const std::uint8_t> records);

}  // namespace pst::writer
