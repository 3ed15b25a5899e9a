// What the operations that write a PST from PSTs share: reading a message's
// few facts without its subnodes, naming what cannot be read, and writing
// one plan into a proven output.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/copy/copy_plan.h"
#include "engine/copy/driver.h"
#include "engine/run/inputs.h"
#include "engine/run/operations.h"
#include "engine/run/proof_text.h"
#include "engine/run/safe_output.h"

namespace pst::engine {

// The few properties of a message that decide where it goes, read from its
// property context alone (attachments and recipients stay unread).
struct MessageFacts {
  std::uint64_t time = 0;  // delivery, else submit, else creation, else modification (FILETIME); 0: none
  std::uint64_t size = 0;  // PidTagMessageSize, else the bytes of its property context
  std::string subject;
};
[[nodiscard]] tl::expected<MessageFacts, CopyError> message_facts(const PstFile& file, std::uint32_t nid);

// A message that cannot be read, in the report's form: the reader's own
// code, then the engine's pointer to repair.
[[nodiscard]] std::vector<Issue> unreadable_message(const CopyError& error, const std::string& folder_path,
                                                    std::uint32_t nid);

// The summary's line of what a plan does not copy (`LeftOut::text`), when
// anything is left out: the details give the counts, the line says them.
void summarize_left_out(RunReport& report, const LeftOut& left_out);

// What writing one output holds besides its plan.
struct WriteSteps {
  const MessageFilter* filter = nullptr;  // messages left out as they are read
  // Runs once the plan is written, before the proof: what follows from the
  // plan as written (a dedup drops the copies it left out, the report's
  // lines of what was planned), while the inputs are still open.
  std::function<void(CopyPlan& plan)> written;
  // The inputs closed and the plan's lists released before the proof: the
  // inputs' indexes would double its memory, and it reopens an input only
  // to say where a copy differs. A recovered input stays open: its mended
  // indexes exist only in memory.
  bool close_inputs = true;
  // Renamed to its final name once proven; else the proven output stays
  // its partial file, for the caller to rename with others (a split's
  // parts).
  bool commit = true;
  // A copy begun while its input is still being judged (a repair's, beside
  // the check): it ends before its next message once `stop` is set, and
  // once written it waits for `judged`; false, it goes as a failed write.
  const std::atomic<bool>* stop = nullptr;
  std::function<bool()> judged = nullptr;
};

// Writes `plan` into `pending`'s partial file (the output asks for the
// input's password unless --remove-password), proves it and, with
// `steps.commit`, renames it to its final name. A write that fails removes
// the partial file and answers its issues, not yet in the report: the
// caller weighs them (a merge may leave an input out, a repair turn to the
// salvage). Else whether the output is proven; a proof that fails removes
// the output, the report saying why.
[[nodiscard]] tl::expected<bool, std::vector<Issue>> write_then_prove(CopyPlan& plan, std::vector<OpenedInput>& inputs,
                                                                      PendingOutput& pending, RunContext& run,
                                                                      const WriteSteps& steps = {});

// `write_then_prove`, a failed write's issues moved into the report: whether
// the output is proven.
bool write_proven(CopyPlan& plan, std::vector<OpenedInput>& inputs, PendingOutput& pending, RunContext& run,
                  const WriteSteps& steps = {});

}  // namespace pst::engine
