/*
 * Reads the few facts that place a message, words the issues for one that cannot be read, and
 * takes a copy plan through writing to proof. The write path runs in a fixed order: write, ask for
 * the verdict on the input, run the caller's hook, note the sources, let go of the inputs, then
 * prove. A failure before the hook abandons the pending output and hands back issues; from the
 * proof on, the outcome is a plain bool.
 */
#include "engine/rewrite/shared.h"

#include "pst/format/le.h"
#include "pst/format/messaging/node.h"
#include "pst/format/messaging/properties.h"
#include "pst/format/messaging/tags.h"

namespace pst::engine {
namespace {

// Delivery, submit, creation and last modification time, in the order a
// message's date is taken from them.
constexpr std::uint16_t kDateOrder[] = {tag::kMessageDeliveryTime, tag::kClientSubmitTime, tag::kCreationTime,
                                        tag::kLastModificationTime};

}  // namespace

tl::expected<MessageFacts, CopyError> message_facts(const PstFile& file, std::uint32_t nid) {
  auto ctx = open_node_properties(file, nid, "message");
  if (!ctx) return tl::unexpected(CopyError(std::move(ctx.error())));
  MessageFacts facts;
  for (std::uint16_t id : kDateOrder) {
    // A failed lookup ends the whole read, but a property that is absent, not 8 bytes long or zero
    // just passes the turn to the next date. With no delivery time and a submit time of 0, the
    // creation time is used.
    auto value = pc_find_property(*ctx, id, kPtypTime);
    if (!value) return tl::unexpected(CopyError(std::move(value.error())));
    if (*value && (*value)->size() == 8) facts.time = read_u64_le(**value, 0);
    if (facts.time) break;
  }
  auto size = pc_find_property(*ctx, tag::kMessageSize, kPtypInteger32);
  // Unlike a date, a size that fails to read is no error: it stays 0, as does a stored 0, and the
  // heap's blocks are summed instead. Blocks of 8000 and 500 bytes give 8500.
  if (size && *size && (*size)->size() == 4) facts.size = read_u32_le(**size, 0);
  if (!facts.size) {
    for (const Bytes& block : ctx->node.heap.blocks()) facts.size += block.size();
  }
  facts.subject = strip_subject_prefix(pc_get_text(*ctx, tag::kSubject).value_or(""));
  return facts;
}

std::vector<Issue> unreadable_message(const CopyError& error, const std::string& folder_path, std::uint32_t nid) {
  const std::string item = message_item(folder_path, nid);
  std::vector<Issue> issues;
  if (const PstError* pst = error.pst()) {
    const Note note = note_from_error(*pst);
    issues.push_back({note.code, note.message, item});
    issues.push_back({std::string(code::kInputDamaged),
                      "a message of the input cannot be read; Repair recovers every complete message", item});
  } else {
    // No reader's code to carry the reason: it goes into the engine's own.
    issues.push_back(
        {std::string(code::kInputDamaged),
         "a message of the input cannot be read (" + error.to_string() + "); Repair recovers every complete message",
         item});
  }
  return issues;
}

void summarize_left_out(RunReport& report, const LeftOut& left_out) {
  if (std::string text = left_out.text(); !text.empty()) report.summary.push_back(std::move(text));
}

tl::expected<bool, std::vector<Issue>> write_then_prove(CopyPlan& plan, std::vector<OpenedInput>& inputs,
                                                        PendingOutput& pending, RunContext& run,
                                                        const WriteSteps& steps) {
  OutputSettings settings;
  settings.remove_password = run.command.remove_password;
  auto written = write_plan(plan, inputs, pending, settings, run.progress, steps.filter, steps.stop);
  // Asked only after a successful write. A false verdict turns the result into an error, so it
  // takes the same exit as a failed write and the hook below never runs.
  if (written && steps.judged && !steps.judged()) {
    written = tl::unexpected(std::vector<Issue>{
        {std::string(code::kInputDamaged), "the input is damaged: its copy is not kept", std::nullopt}});
  }
  if (!written) {
    pending.abandon();
    return tl::unexpected(std::move(written.error()));
  }
  if (steps.written) steps.written(plan);
  // Gathered before the inputs may be cleared, as the proof is given these paths and options
  // rather than the opened inputs.
  std::vector<InputSource> sources;
  for (const OpenedInput& input : inputs) sources.push_back({input.path, input.options});
  if (steps.close_inputs) {
    // This empties the caller's own vector and plan, so neither can be reused as it was after this
    // point, even if the proof fails. A failed write returns earlier and leaves the inputs open.
    inputs.clear();
    plan.release_messages();
  }
  return steps.commit ? prove_and_commit(plan, *written, sources, pending, run.progress, run.report)
                      : prove_output(plan, *written, sources, pending, run.progress, run.report);
}

bool write_proven(CopyPlan& plan, std::vector<OpenedInput>& inputs, PendingOutput& pending, RunContext& run,
                  const WriteSteps& steps) {
  auto proven = write_then_prove(plan, inputs, pending, run, steps);
  // Only a failed write brings issues to move here. A failed proof arrives as a false value and is
  // returned as is, so callers see false for both.
  if (!proven) {
    for (Issue& issue : proven.error()) run.report.errors.push_back(std::move(issue));
    return false;
  }
  return *proven;
}

}  // namespace pst::engine
