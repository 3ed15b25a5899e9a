// Writing an output safely. Before anything is written the output is
// refused when it exists, when it is one of the inputs (the same device and
// inode, also through a link), when it lies where an input's partial file
// would, or when its partial file would be an input. The data goes to
// `{out}.partial`; only a checked output is renamed to its final name, and
// never over a file that appeared there meanwhile. An output given up on is
// removed, so a failed run leaves nothing under the final name, and a killed
// one only the partial file. A partial file is this run's only once the
// writer has created it new (`created`); what was under its name before, or
// is there in its place later, is never removed.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "engine/run/inputs.h"
#include "engine/run/operations.h"
#include "engine/run/run_report.h"
#include "support/run_journal.h"

namespace pst::engine {

class PendingOutput {
 public:
  // Checks `final_path` against the inputs and the file system. A file
  // under the partial name (a killed run's, or another run's writing now)
  // refuses the output and stays. Creates nothing.
  [[nodiscard]] static tl::expected<PendingOutput, Issue> prepare(const std::string& final_path,
                                                                  std::span<const FileIdentity> inputs);

  PendingOutput(PendingOutput&& other) noexcept;
  PendingOutput& operator=(PendingOutput&&) = delete;
  PendingOutput(const PendingOutput&) = delete;
  ~PendingOutput();  // removes the partial file unless committed

  [[nodiscard]] const std::string& final_path() const noexcept { return final_; }
  [[nodiscard]] const std::string& partial_path() const noexcept { return partial_; }

  // Every file this output creates is recorded in `journal` from now on.
  void record_in(support::RunJournal* journal) noexcept { journal_ = journal; }
  // Called at once before the writer creates the partial file, so that a
  // stop before `created` still leaves it known as this run's.
  void creating() const noexcept;
  // Called by whoever created the partial file new, at once: it is this
  // run's from now on, as the file of that device and inode.
  void created() const noexcept;

  // Renames the partial file to the final name, then flushes the folder.
  [[nodiscard]] tl::expected<void, Issue> commit();
  // Removes the partial file now, if it is still the one this run created.
  void abandon() noexcept;
  // Removes a committed output again, if it is still the file this run made.
  void withdraw() noexcept;

 private:
  PendingOutput(std::string final_path, std::string partial_path);

  std::string final_;
  std::string partial_;
  mutable std::optional<support::FileIdentity> mine_;  // learnt when the writer makes the file
  support::RunJournal* journal_ = nullptr;
  bool done_ = false;
  bool committed_ = false;
};

// The system's error `err` while writing `path`, as the report words it.
[[nodiscard]] Issue write_failure(const std::string& path, const std::string& why);

// Adds `path` and its size (a folder's as 0) to the report's inputs;
// answers its identity, or none after a PST-E002 error.
[[nodiscard]] std::optional<FileIdentity> record_input(RunReport& report, const std::string& path);

// `PendingOutput::prepare`, its refusal moved into the report.
[[nodiscard]] std::optional<PendingOutput> prepare_into(RunReport& report, const std::string& out,
                                                        std::span<const FileIdentity> inputs);

// How every run begins: each input recorded with its size and identity,
// then the output, when `out` names one, judged against them before
// anything is read or written (a wrong output is the quickest thing to tell
// and costs nothing).
struct RunStart {
  std::vector<FileIdentity> inputs;     // one an input, in order
  std::optional<PendingOutput> output;  // none without `out`
};
// None, with the errors in the report, when an input is missing (each
// missing one named) or the output may not be written.
[[nodiscard]] std::optional<RunStart> start_run(RunContext& run, const std::string* out);

}  // namespace pst::engine
