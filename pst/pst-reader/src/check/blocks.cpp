#include "check/blocks.h"

#include <algorithm>
#include <vector>

#include "pst/format/batches.h"
#include "pst/format/ndb/block.h"
#include "pst/format/ndb/pst_file.h"

namespace pst::check {
namespace {

// Blocks are handed out in batches of this many, front to back; fewer than
// eight batches are checked by the calling thread alone.
constexpr BatchPlan kPlan{.batch = 128, .share_from = 8 * 128, .max_helpers = 3};

}  // namespace

BlockVerdicts check_blocks(const PstFile& file, const StepControl& control, CheckOutcome& out) {
  const BlockIndex& index = file.blocks();
  const auto entries = index.begin();
  const std::size_t n = index.size();
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const BlockEntry& x = entries[a];
    const BlockEntry& y = entries[b];
    return x.ib != y.ib ? x.ib < y.ib : x.bid < y.bid;
  });

  BlockVerdicts verdicts(index);
  const std::size_t room = out.errors.room();
  // One error list and one scratch buffer per worker; worker 0 is this thread.
  std::vector<KeyedErrors> worker_errors(batch_helpers(n, kPlan) + 1, KeyedErrors(room));
  std::vector<std::vector<std::uint8_t>> scratch(worker_errors.size());
  std::size_t reported = 0;
  share_out(
      n, kPlan,
      [&](std::size_t begin, std::size_t end, unsigned worker) {
        for (std::size_t i = begin; i < end; ++i) {
          const BlockEntry& entry = entries[order[i]];
          auto checked = check_block_at(file.source(), entry, file.layout(), file.header().crypt_method, entry.bid,
                                        scratch[worker]);
          if (checked) {
            verdicts.set(order[i], *checked);
          } else {
            worker_errors[worker].add(entry.bid, std::move(checked.error()));
          }
        }
      },
      [&](std::size_t done) {
        for (; reported < done; ++reported) control.progress(kBlocksStep, reported + 1, n);
      },
      [&] { return control.stopped(); });

  KeyedErrors& errors = worker_errors.front();
  for (std::size_t w = 1; w < worker_errors.size(); ++w) errors.merge(std::move(worker_errors[w]));
  out.integrity.blocks = {.ran = true, .total = n, .checked = n, .failed = errors.count()};
  out.errors.add(errors);
  return verdicts;
}

}  // namespace pst::check
