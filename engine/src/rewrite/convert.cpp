// convert: every folder and message of a PST or OST written again as a new
// Unicode PST, each message copied as its node tree, then proven against its
// source; the root's folders beside the top of the personal folders come
// too. Folders' associated contents (views, rules) and search folders stay
// behind, counted in `details.left_out`. A damaged input fails at once with the reader's error; the
// output is then never written under its name.

#include "engine/copy/copy_plan.h"
#include "engine/copy/driver.h"
#include "engine/run/inputs.h"
#include "engine/run/operations.h"
#include "engine/run/safe_output.h"
#include "engine/rewrite/shared.h"

namespace pst::engine {

void run_convert(RunContext& run) {
  RunReport& report = run.report;
  const std::string& in_path = run.command.inputs.front();
  const std::string& out_path = *run.command.option("out");
  const auto input_id = record_input(report, in_path);
  if (!input_id) return;
  const FileIdentity ids[] = {*input_id};
  // The output is judged before the input is read: a wrong output is the
  // quickest thing to tell and costs nothing.
  auto pending = PendingOutput::prepare(out_path, ids);
  if (!pending) {
    report.errors.push_back(std::move(pending.error()));
    return;
  }

  run.progress.stage("reading folders", 0, 1);
  auto opened = open_input(in_path, run.passwords);
  if (!opened) {
    for (Issue& issue : opened.error()) report.errors.push_back(std::move(issue));
    return;
  }
  note_mended_names(report, *opened);
  std::vector<OpenedInput> inputs;
  inputs.push_back(std::move(*opened));
  CopyPlan plan = plan_whole_store(inputs.front(), 0, out_path);
  run.progress.stage("reading folders", 1, 1);
  report.counts.input_items = plan.message_count();
  report.details = {{"folders", plan.folders.size() - 1},
                    {"messages", plan.message_count()},
                    {"left_out", plan.left_out.to_json()}};
  summarize_left_out(report, plan.left_out);
  if (run.command.dry_run) {
    report.counts.output_items = plan.message_count();
    return;
  }

  OutputSettings settings;
  settings.remove_password = run.command.remove_password;
  auto written = write_plan(plan, inputs, *pending, settings, run.progress);
  if (!written) {
    pending->abandon();
    for (Issue& issue : written.error()) report.errors.push_back(std::move(issue));
    return;
  }
  std::vector<InputSource> sources;
  for (const OpenedInput& input : inputs) sources.push_back({input.path, input.options});
  inputs.clear();
  plan.release_messages();
  prove_and_commit(plan, *written, sources, *pending, run.progress, report);
}

}  // namespace pst::engine
