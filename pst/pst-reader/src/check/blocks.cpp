#include "check/blocks.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <span>
#include <system_error>
#include <thread>

#include "pst/ndb/block.h"
#include "pst/ndb/pst_file.h"

namespace pst::check {
namespace {

// Blocks are handed out in batches of this many, front to back.
constexpr std::size_t kBatch = 128;
// Fewer blocks than this are checked by the calling thread alone.
constexpr std::size_t kShareFrom = 8 * kBatch;
constexpr unsigned kMaxHelpers = 3;

class BlockPass {
 public:
  BlockPass(const PstFile& file, std::span<const std::size_t> order, BlockVerdicts& verdicts, const StepControl& control)
      : file_(file), order_(order), verdicts_(verdicts), control_(control) {}

  // Checks batches until none is left (or the check is stopped).
  void work(KeyedErrors& errors, bool reports) {
    const auto entries = file_.blocks().begin();
    std::vector<std::uint8_t> scratch;
    for (;;) {
      const std::size_t begin = next_.fetch_add(kBatch, std::memory_order_relaxed);
      if (begin >= order_.size() || control_.stopped()) return;
      const std::size_t end = std::min(order_.size(), begin + kBatch);
      for (std::size_t i = begin; i < end; ++i) {
        const BlockEntry& entry = entries[order_[i]];
        auto checked = check_block_at(file_.source(), entry, file_.layout(), file_.header().crypt_method, entry.bid,
                                      scratch);
        if (checked) {
          verdicts_.set(order_[i], *checked);
        } else {
          errors.add(entry.bid, std::move(checked.error()));
        }
      }
      completed_.fetch_add(end - begin, std::memory_order_relaxed);
      if (reports) report_up_to(completed_.load(std::memory_order_relaxed));
    }
  }

  // One progress report per block checked so far, in order.
  void report_up_to(std::size_t done) {
    for (; reported_ < done; ++reported_) control_.progress(kBlocksStep, reported_ + 1, order_.size());
  }
  void report_rest() { report_up_to(completed_.load(std::memory_order_relaxed)); }

 private:
  const PstFile& file_;
  std::span<const std::size_t> order_;
  BlockVerdicts& verdicts_;
  const StepControl& control_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> completed_{0};
  std::size_t reported_ = 0;  // the calling thread's own
};

unsigned helper_count(std::size_t blocks) {
  if (blocks < kShareFrom) return 0;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? std::min(kMaxHelpers, cores - 1) : 0;
}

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
  BlockPass pass(file, order, verdicts, control);
  const std::size_t room = out.errors.room();
  KeyedErrors errors(room);
  std::vector<KeyedErrors> helper_errors(helper_count(n), KeyedErrors(room));
  std::vector<std::exception_ptr> failures(helper_errors.size());
  std::vector<std::thread> helpers;
  for (std::size_t h = 0; h < helper_errors.size(); ++h) {
    try {
      helpers.emplace_back([&, h] {
        try {
          pass.work(helper_errors[h], false);
        } catch (...) {
          failures[h] = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      break;  // fewer threads to be had: the others take more batches
    }
  }
  std::exception_ptr failure;
  try {
    pass.work(errors, true);
  } catch (...) {
    failure = std::current_exception();
  }
  for (std::thread& helper : helpers) helper.join();
  for (const auto& f : failures)
    if (!failure) failure = f;
  if (failure) std::rethrow_exception(failure);
  pass.report_rest();

  for (KeyedErrors& e : helper_errors) errors.merge(std::move(e));
  out.integrity.blocks = {.ran = true, .total = n, .checked = n, .failed = errors.count()};
  out.errors.add(errors);
  return verdicts;
}

}  // namespace pst::check
