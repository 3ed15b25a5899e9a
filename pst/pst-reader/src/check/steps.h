// The checks that follow the hash: header and B-trees, every block, every
// node, the allocation maps, the message store with its folder tree. They
// run on one thread over one opened file, which they own.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <vector>

#include "check/error_notes.h"
#include "check/window.h"
#include "pst/format/byte_source.h"
#include "pst/format/ndb/open_options.h"
#include "pst/format/ndb/pst_file.h"
#include "pst/reader/check.h"
#include "pst/reader/report.h"

namespace pst::check {

inline constexpr std::string_view kBlocksStep = "check blocks";
inline constexpr std::string_view kNodesStep = "check nodes";

class HashedPieces;

// How the checks tell how far they are, and learn that their work is no
// longer wanted (the hash beside them failed, or the first error is all
// their caller wants). `progress` is called before each block and each node
// with its position and the count.
struct StepControl {
  std::function<void(std::string_view step, std::uint64_t done, std::uint64_t total)> progress;
  const std::atomic<bool>* stop = nullptr;  // none: never stopped
  // What the hash beside the checks has read, for the block pass to take
  // instead of reading it again; none when the checks run alone.
  HashedPieces* hashed = nullptr;
  // Set as soon as a step meets an error; `stop` may point at it too.
  std::atomic<bool>* found = nullptr;

  [[nodiscard]] bool stopped() const noexcept { return stop != nullptr && stop->load(std::memory_order_relaxed); }
  void error_found() const noexcept {
    if (found != nullptr) found->store(true, std::memory_order_relaxed);
  }
};

// What the checks give the report; `errors` continue after the hash's none.
struct CheckOutcome {
  std::optional<ReportFormat> format;
  std::optional<StoreSummary> store;
  Integrity integrity;
  std::vector<Note> warnings;
  ErrorNotes errors;
};

// The positions of `keys` by ascending key, equal keys by position. Four
// bytes a position: the check's orders of every block and every node are
// its largest arrays. The keys are dropped on return.
template <class Key>
[[nodiscard]] std::vector<std::uint32_t> order_by(std::vector<Key> keys) {
  std::vector<std::uint32_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return keys[a] != keys[b] ? keys[a] < keys[b] : a < b; });
  return order;
}

// `order_by` of offset(0) ... offset(n - 1), each read once or, when one
// lies off the 64-byte boundaries blocks lie on, twice. The offsets are
// kept as four-byte counts of those boundaries, which order them the same,
// unless one lies elsewhere.
inline constexpr std::uint64_t kOffsetUnit = 64;
[[nodiscard]] std::vector<std::uint32_t> order_by_offset(std::size_t n,
                                                         const std::function<std::uint64_t(std::size_t)>& offset);

class KeptBlocks;

// The opened file reads through this, so that the source stays the
// caller's: the hash may still be reading it on another thread. After the
// block pass, the internal blocks it kept are read from memory; while the
// node pass runs alone, its other reads go through a window that reads ahead.
class BorrowedSource final : public ReadAt {
 public:
  explicit BorrowedSource(const ReadAt& source);
  [[nodiscard]] Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;
  [[nodiscard]] std::uint64_t len() const noexcept override { return source_.len(); }

  // Sealed, and alive until set back to null; the store may be read on
  // another thread meanwhile. Setting it waits for the reads inside the
  // kept blocks served before, so they may be freed once it returns.
  void serve_kept(const KeptBlocks* kept);

  // Only while one thread alone reads the file.
  void read_ahead(bool on);

 private:
  static constexpr std::size_t kNodeReadAhead = std::size_t{1} << 20;

  const ReadAt& source_;
  // Readers beside the check load `kept_` without the lock while none is
  // served, and copy from a served one only under it held shared.
  std::atomic<const KeptBlocks*> kept_{nullptr};
  mutable std::shared_mutex kept_lock_;
  mutable std::optional<ReadWindow> window_;
};

// The file over `reads` opened as the checks open it.
[[nodiscard]] Result<PstFile> open_for_check(std::unique_ptr<BorrowedSource> reads, const OpenOptions& options);

// Every check over a file opened by `open_for_check` over `reads`. Unless
// `alone`, others read the file meanwhile, so nothing reads ahead.
[[nodiscard]] CheckOutcome check_opened(const PstFile& file, BorrowedSource& reads, const StepControl& control,
                                        const CheckMemory& memory, bool alone);

// Runs every check over `source` (whose len() is the file's length). A
// stopped run returns what it has; its caller drops it.
[[nodiscard]] CheckOutcome run_checks(const ReadAt& source, const OpenOptions& options, const StepControl& control,
                                      const CheckMemory& memory);

// The message store and the folder tree: `store` and the PST-W002 warnings,
// or the folder-tree error note.
void check_store(const PstFile& file, CheckOutcome& outcome);

}  // namespace pst::check
