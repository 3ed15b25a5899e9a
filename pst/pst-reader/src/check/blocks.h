// Step 6 of the check: every block of the block index, read and checked in
// ascending file offset (equal offsets by BID), so the file is read front to
// back. A large index is shared out among a few threads, since inflating
// compressed blocks costs more than reading them; the outcome is the same.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "check/steps.h"
#include "pst/format/ndb/index.h"

namespace pst::check {

// What the block pass learned of each block, by its position in the block
// index: the plain bytes it holds, or that it failed. The node pass walks
// data trees with it instead of reading every data block a second time.
class BlockVerdicts {
 public:
  static constexpr std::uint32_t kFailed = std::numeric_limits<std::uint32_t>::max();

  explicit BlockVerdicts(const BlockIndex& index) : index_(index), plain_(index.size(), kFailed) {}

  // Threads of the pass set different positions.
  void set(std::size_t position, std::uint32_t plain_size) { plain_[position] = plain_size; }

  // The plain size of a block that passed, or none.
  [[nodiscard]] std::optional<std::uint64_t> sound_size(std::uint64_t bid) const {
    const BlockEntry* entry = index_.find(bid);
    if (entry == nullptr) return std::nullopt;
    const std::uint32_t size = plain_[static_cast<std::size_t>(entry - &*index_.begin())];
    if (size == kFailed) return std::nullopt;
    return size;
  }

 private:
  const BlockIndex& index_;
  std::vector<std::uint32_t> plain_;
};

// Checks every block and fills `out.integrity.blocks` and the block errors.
// Progress is reported on the calling thread, once per block, in order.
[[nodiscard]] BlockVerdicts check_blocks(const PstFile& file, const StepControl& control, CheckOutcome& out);

}  // namespace pst::check
