// Step 6 of the check: every block of the block index, read and checked in
// ascending file offset (equal offsets by BID), so the file is read front to
// back. A large index is shared out among a few threads, and among every core
// when the file may hold compressed blocks, since inflating them costs more
// than reading them; the outcome and the progress reports are the same.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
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
  // A file whose blocks cannot be compressed holds in each sound block as
  // many plain bytes as the index says it stores; only the others need
  // their sizes kept.
  BlockVerdicts(const BlockIndex& index, bool sizes_of_their_own)
      : index_(index),
        marks_((index.size() + kPerByte - 1) / kPerByte, kAllFailed),
        sizes_(sizes_of_their_own ? index.size() : 0) {}

  // Threads of the pass set different positions, once each; several of
  // them may share a byte of marks.
  void set(std::size_t position, std::uint16_t plain_size, ColumnOrder columns) {
    std::uint8_t mark = kNotATable;
    if (columns == ColumnOrder::InOrder) {
      mark = kInOrder;
    } else if (columns != ColumnOrder::NotATable) {
      mark = kOther;
      const std::lock_guard lock(*others_lock_);
      others_.emplace(position, columns);
    }
    const unsigned shift = (position % kPerByte) * kBits;
    const auto clear = static_cast<std::uint8_t>(~((kFailed ^ mark) << shift));
    std::atomic_ref<std::uint8_t>(marks_[position / kPerByte]).fetch_and(clear, std::memory_order_relaxed);
    if (!sizes_.empty()) sizes_[position] = plain_size;
  }

  // The plain size of a block that passed, or none.
  [[nodiscard]] std::optional<std::uint64_t> sound_size(std::uint64_t bid) const {
    const auto position = index_.position(bid);
    if (!position || mark(*position) == kFailed) return std::nullopt;
    if (sizes_.empty()) return index_.begin()[*position].cb;
    return sizes_[*position];
  }

  // For a block that passed, as the first block of a node's data.
  [[nodiscard]] ColumnOrder columns(std::uint64_t bid) const {
    const auto position = index_.position(bid);
    if (!position) return ColumnOrder::NotATable;
    switch (mark(*position)) {
      case kInOrder: return ColumnOrder::InOrder;
      case kOther: {
        const std::lock_guard lock(*others_lock_);
        const auto found = others_.find(*position);
        return found == others_.end() ? ColumnOrder::NotATable : found->second;
      }
      default: return ColumnOrder::NotATable;
    }
  }

 private:
  // A block holds at most 65,535 plain bytes: a size and a mark take two
  // bytes and a quarter a block, and the mark alone a quarter of a byte,
  // which keeps the verdicts of a large index small. Of the tables' first
  // blocks, nearly all list their columns in order; the few others are
  // kept apart. The marks are read once the pass that sets them has ended.
  static constexpr unsigned kBits = 2;
  static constexpr std::size_t kPerByte = 8 / kBits;
  static constexpr std::uint8_t kNotATable = 0;
  static constexpr std::uint8_t kInOrder = 1;
  static constexpr std::uint8_t kOther = 2;
  static constexpr std::uint8_t kFailed = 3;
  static constexpr std::uint8_t kAllFailed = 0xFF;

  [[nodiscard]] std::uint8_t mark(std::size_t position) const {
    return static_cast<std::uint8_t>((marks_[position / kPerByte] >> ((position % kPerByte) * kBits)) & kFailed);
  }

  const BlockIndex& index_;
  std::vector<std::uint8_t> marks_;
  std::vector<std::uint16_t> sizes_;
  std::unique_ptr<std::mutex> others_lock_ = std::make_unique<std::mutex>();  // held apart: the verdicts move
  std::unordered_map<std::size_t, ColumnOrder> others_;
};

// How the block and node passes share out their items: in batches, front to
// back, the calling thread alone for fewer than eight batches. Reading and
// CRCs keep a few threads busy; a file that may hold compressed blocks is
// bound by inflating them and takes every core but two (one hashes the file).
[[nodiscard]] BatchPlan pass_plan(const PstFile& file);
// The node pass starts once the blocks are judged, when the hash is done
// and nothing of the check runs beside it: its small reads of what the
// block pass left in the page cache keep every core but two busy. On 16
// cores, 400,000 nodes took 0.6 s on four threads and 0.2 s on fourteen.
[[nodiscard]] BatchPlan node_pass_plan(const PstFile& file);

// Checks every block and fills `out.integrity.blocks` and the block errors;
// `kept` receives the sound internal blocks as read, within its bound.
// Progress is reported on the calling thread, once per block, in order.
[[nodiscard]] BlockVerdicts check_blocks(const PstFile& file, const StepControl& control, CheckOutcome& out,
                                         KeptBlocks& kept);

}  // namespace pst::check
