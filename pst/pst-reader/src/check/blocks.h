// Step 6 of the check: every block of the block index, read and checked in
// ascending file offset (equal offsets by BID), so the file is read front to
// back. A large index is shared out among a few threads, and among every core
// when the file may hold compressed blocks, since inflating them costs more
// than reading them; the outcome and the progress reports are the same.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "check/kept.h"
#include "check/steps.h"
#include "pst/format/batches.h"
#include "pst/format/ltp/table_context.h"
#include "pst/format/ndb/index.h"

namespace pst::check {

// What the block pass learned of each block, by its position in the block
// index: the plain bytes it holds, or that it failed, and how a table
// context that it heads lists its columns. The node pass walks data trees
// with it instead of reading every data block a second time.
class BlockVerdicts {
 public:
  explicit BlockVerdicts(const BlockIndex& index) : index_(index), verdicts_(index.size(), kFailed) {}

  // Threads of the pass set different positions.
  void set(std::size_t position, std::uint32_t plain_size, ColumnOrder columns) {
    verdicts_[position] = plain_size | std::uint32_t{static_cast<std::uint8_t>(columns)} << kColumnsShift;
  }

  // The plain size of a block that passed, or none.
  [[nodiscard]] std::optional<std::uint64_t> sound_size(std::uint64_t bid) const {
    const std::uint32_t verdict = of(bid);
    if (verdict == kFailed) return std::nullopt;
    return verdict & kSizeMask;
  }

  // For a block that passed, as the first block of a node's data.
  [[nodiscard]] ColumnOrder columns(std::uint64_t bid) const {
    const std::uint32_t verdict = of(bid);
    if (verdict == kFailed) return ColumnOrder::NotATable;
    return static_cast<ColumnOrder>(verdict >> kColumnsShift);
  }

 private:
  // A block holds at most 65,535 plain bytes, so a size and the column order
  // share one word, which keeps the verdicts of a large index small.
  static constexpr std::uint32_t kFailed = std::numeric_limits<std::uint32_t>::max();
  static constexpr unsigned kColumnsShift = 24;
  static constexpr std::uint32_t kSizeMask = (std::uint32_t{1} << kColumnsShift) - 1;

  [[nodiscard]] std::uint32_t of(std::uint64_t bid) const {
    const auto position = index_.position(bid);
    if (!position) return kFailed;
    return verdicts_[*position];
  }

  const BlockIndex& index_;
  std::vector<std::uint32_t> verdicts_;
};

// How the block and node passes share out their items: in batches, front to
// back, the calling thread alone for fewer than eight batches. Reading and
// CRCs keep a few threads busy; a file that may hold compressed blocks is
// bound by inflating them and takes every core but the one hashing the file.
[[nodiscard]] BatchPlan pass_plan(const PstFile& file);

// Checks every block and fills `out.integrity.blocks` and the block errors;
// `kept` receives the sound internal blocks as read, within its bound.
// Progress is reported on the calling thread, once per block, in order.
[[nodiscard]] BlockVerdicts check_blocks(const PstFile& file, const StepControl& control, CheckOutcome& out,
                                         KeptBlocks& kept);

}  // namespace pst::check
