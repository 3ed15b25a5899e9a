// The checks that follow the hash: header and B-trees, every block, every
// node, the allocation maps, the message store with its folder tree. They
// run on one thread over one opened file, which they own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "check/error_notes.h"
#include "pst/format/byte_source.h"
#include "pst/format/ndb/open_options.h"
#include "pst/reader/check.h"
#include "pst/reader/report.h"

namespace pst {
class PstFile;
}

namespace pst::check {

inline constexpr std::string_view kBlocksStep = "check blocks";
inline constexpr std::string_view kNodesStep = "check nodes";

// How the checks tell how far they are, and learn that their work is no
// longer wanted (the hash beside them failed). `progress` is called before
// each block and each node with its position and the count.
struct StepControl {
  std::function<void(std::string_view step, std::uint64_t done, std::uint64_t total)> progress;
  const std::atomic<bool>* stop = nullptr;  // none: never stopped

  [[nodiscard]] bool stopped() const noexcept { return stop != nullptr && stop->load(std::memory_order_relaxed); }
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
[[nodiscard]] std::vector<std::uint32_t> order_by(std::vector<std::uint64_t> keys);

// Runs every check over `source` (whose len() is the file's length). A
// stopped run returns what it has; its caller drops it.
[[nodiscard]] CheckOutcome run_checks(const ReadAt& source, const OpenOptions& options, const StepControl& control,
                                      const CheckMemory& memory);

// The message store and the folder tree: `store` and the PST-W002 warnings,
// or the folder-tree error note.
void check_store(const PstFile& file, CheckOutcome& outcome);

}  // namespace pst::check
