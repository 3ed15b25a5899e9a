#include "check/blocks.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "check/hashed.h"
#include "check/window.h"
#include "pst/format/batches.h"
#include "pst/format/ltp/heap.h"
#include "pst/format/ltp/property_context.h"
#include "pst/format/ndb/block.h"
#include "pst/format/ndb/crypt.h"
#include "pst/format/ndb/pst_file.h"

namespace pst::check {

namespace {

// Helpers for a pass that takes every core but two, at least one.
unsigned all_but_two_cores() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 2 ? cores - 2 : 1;
}

}  // namespace

BatchPlan pass_plan(const PstFile& file) {
  BatchPlan plan{.batch = 128, .share_from = 8 * 128, .max_helpers = 3};
  if (file.layout().trailer_has_inflated_size && file.header().crypt_method == kCryptNone) {
    plan.max_helpers = std::max(plan.max_helpers, all_but_two_cores());
  }
  return plan;
}

BatchPlan node_pass_plan(const PstFile& file) {
  BatchPlan plan = pass_plan(file);
  plan.max_helpers = std::max(plan.max_helpers, all_but_two_cores());
  return plan;
}

namespace {

// How a table or property context headed by this sound block stands. Only
// the first block of a context's heap is judged in full; the signature bytes
// are decoded on their own first, so other blocks of an encoded file are not
// decoded for nothing.
// The block's bytes are where the check left them, which may be the
// hash's own: one to judge is decoded in `decoded`.
ColumnOrder columns_of(const CheckedBlock& block, const BlockEntry& entry, std::uint8_t crypt_method, bool wide_hids,
                       std::vector<std::uint8_t>& decoded) {
  if (is_internal_bid(entry.bid) || block.data.size() < 4) return ColumnOrder::NotATable;
  if (!block.plain && crypt_method != kCryptNone) {
    std::array<std::uint8_t, 4> head{};
    std::copy_n(block.data.begin(), head.size(), head.begin());
    decode_block_data(crypt_method, entry.bid, head);
    if (head[2] != kHeapSignature || (head[3] != kTableContextSignature && head[3] != kPropertyContextSignature)) {
      return ColumnOrder::NotATable;
    }
    decoded.assign(block.data.begin(), block.data.end());
    decode_block_data(crypt_method, entry.bid, decoded);
    return first_block_judgement(decoded, wide_hids);
  }
  return first_block_judgement(block.data, wide_hids);
}

// A batch of blocks in file order usually lies in one stretch of the file,
// read at once; a batch spread wider is read in pieces of that size from
// each block that lies outside the last, so that every worker's window
// stays small.
constexpr std::uint64_t kMaxBatchSpan = std::uint64_t{2} << 20;

// The positions of the blocks in file order. A file written front to back
// lists its blocks in that order already, and then no order is kept.
class FileOrder {
 public:
  explicit FileOrder(const BlockIndex& index) {
    const auto entries = index.begin();
    const std::size_t n = index.size();
    std::uint64_t last = 0;
    std::size_t i = 0;
    for (; i < n; ++i) {
      const std::uint64_t offset = entries[i].ib;
      if (offset < last) break;
      last = offset;
    }
    if (i == n) return;
    // Positions ascend with BIDs, so equal offsets fall in BID order.
    positions_ = order_by_offset(n, [&](std::size_t at) -> std::uint64_t { return entries[at].ib; });
  }

  [[nodiscard]] std::size_t operator[](std::size_t i) const { return positions_.empty() ? i : positions_[i]; }

 private:
  std::vector<std::uint32_t> positions_;
};

template <class Entries>
void fill_with_batch(WindowedSource& source, const FileOrder& order, std::size_t begin, std::size_t end,
                     const Entries& entries, const PageLayout& layout) {
  const std::uint64_t first = entries[order[begin]].ib;
  std::uint64_t last = first;
  for (std::size_t i = begin; i < end; ++i) {
    const BlockEntry entry = entries[order[i]];
    last = std::max(last, entry.ib + block_allocation_size(entry.cb, layout));
    if (last - first > kMaxBatchSpan) return;
  }
  source.fill(first, static_cast<std::size_t>(last - first));
}

}  // namespace

BlockVerdicts check_blocks(const PstFile& file, const StepControl& control, CheckOutcome& out, KeptBlocks& kept) {
  const BlockIndex& index = file.blocks();
  const auto entries = index.begin();
  const std::size_t n = index.size();
  const FileOrder order(index);

  BlockVerdicts verdicts(index, file.layout().trailer_has_inflated_size);
  const std::size_t room = out.errors.room();
  // One error list and one scratch buffer per worker; worker 0 is this thread.
  const BatchPlan plan = pass_plan(file);
  std::vector<KeyedErrors> worker_errors(batch_helpers(n, plan) + 1, KeyedErrors(room));
  std::vector<BlockScratch> scratch(worker_errors.size());
  std::vector<std::vector<std::uint8_t>> decoded(worker_errors.size());
  std::vector<WindowedSource> sources;
  sources.reserve(worker_errors.size());
  for (std::size_t w = 0; w < worker_errors.size(); ++w) sources.emplace_back(file.source(), kMaxBatchSpan);
  // Beside the hash, the bytes it has read serve the pass; windows then
  // would only read them a second time.
  HashedPieces* const hashed = n > 0 ? control.hashed : nullptr;
  std::vector<HashedReads> hashed_reads;
  if (hashed != nullptr) {
    hashed_reads.reserve(worker_errors.size());
    for (std::size_t w = 0; w < worker_errors.size(); ++w) {
      hashed_reads.emplace_back(*hashed, static_cast<unsigned>(w), file.source());
    }
    hashed->attach(static_cast<unsigned>(worker_errors.size()), entries[order[0]].ib);
  }
  struct Detach {
    HashedPieces* pieces;
    ~Detach() {
      if (pieces != nullptr) pieces->detach();
    }
  } detach{hashed};
  const std::span<KeptBlocks::Part> kept_parts = kept.parts(worker_errors.size());
  const std::uint8_t crypt_method = file.header().crypt_method;
  const bool wide_hids = file.layout().wide_hids;
  std::size_t reported = 0;
  share_out(
      n, plan,
      [&](std::size_t begin, std::size_t end, unsigned worker) {
        // Between batches a worker holds back none of the hash's pieces.
        struct Idle {
          HashedReads* reads;
          ~Idle() {
            if (reads != nullptr) reads->idle();
          }
        } idle{hashed != nullptr ? &hashed_reads[worker] : nullptr};
        if (hashed == nullptr) fill_with_batch(sources[worker], order, begin, end, entries, file.layout());
        const ReadAt& source = hashed != nullptr ? static_cast<const ReadAt&>(hashed_reads[worker])
                                                 : static_cast<const ReadAt&>(sources[worker]);
        for (std::size_t i = begin; i < end; ++i) {
          const BlockEntry entry = entries[order[i]];
          const std::size_t allocation = block_allocation_size(entry.cb, file.layout());
          // A block within one of the hash's pieces is checked where it lies.
          const std::optional<std::span<const std::uint8_t>> in_hand =
              hashed != nullptr ? hashed_reads[worker].view(entry.ib, allocation) : std::nullopt;
          auto checked =
              in_hand ? check_block_bytes(*in_hand, entry, file.layout(), crypt_method, entry.bid, scratch[worker])
                      : check_block_at(source, entry, file.layout(), crypt_method, entry.bid, scratch[worker]);
          if (checked) {
            if (is_internal_bid(entry.bid)) {
              kept_parts[worker].keep(kept, entry.ib,
                                      in_hand ? *in_hand : std::span(scratch[worker].stored).first(allocation),
                                      entry.cb, file.layout().trailer_size);
            }
            verdicts.set(order[i], static_cast<std::uint16_t>(checked->data.size()),
                         columns_of(*checked, entry, crypt_method, wide_hids, decoded[worker]));
          } else {
            worker_errors[worker].add(entry.bid, std::move(checked.error()));
            control.error_found();
          }
        }
      },
      [&](std::size_t done) {
        for (; reported < done; ++reported) control.progress(kBlocksStep, reported + 1, n);
      },
      [&] { return control.stopped(); });

  KeyedErrors& errors = worker_errors.front();
  for (std::size_t w = 1; w < worker_errors.size(); ++w) errors.merge(std::move(worker_errors[w]));
  kept.seal();
  out.integrity.blocks = {.ran = true, .total = n, .checked = n, .failed = errors.count()};
  out.errors.add(errors);
  return verdicts;
}

}  // namespace pst::check
