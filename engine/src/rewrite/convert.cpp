// convert: every folder and message of a PST or OST written again as a new
// Unicode PST, each message copied as its node tree, then proven against its
// source; the root's folders beside the top of the personal folders come
// too. Folders' associated contents (views, rules) and search folders stay
// behind, counted in `details.left_out`. A damaged input fails at once with the reader's error; the
// output is then never written under its name.

#include "engine/copy/copy_plan.h"
#include "engine/rewrite/shared.h"
#include "engine/run/inputs.h"
#include "engine/run/operations.h"
#include "engine/run/safe_output.h"

namespace pst::engine {

void run_convert(RunContext& run) {
  RunReport& report = run.report;
  const std::string& out_path = *run.command.option("out");
  auto start = start_run(run, &out_path);
  if (!start) return;

  run.progress.stage("reading folders", 0, 1);
  auto opened = open_into(report, run.command.inputs.front(), run.passwords);
  if (!opened) return;
  std::vector<OpenedInput> inputs;
  inputs.push_back(std::move(*opened));
  CopyPlan plan = plan_whole_store(inputs.front(), 0, out_path);
  run.progress.stage("reading folders", 1, 1);
  report.counts.input_items = plan.message_count();
  report.details = {
      {"folders", plan.folders.size() - 1}, {"messages", plan.message_count()}, {"left_out", plan.left_out.to_json()}};
  summarize_left_out(report, plan.left_out);
  if (run.command.dry_run) {
    report.counts.output_items = plan.message_count();
    return;
  }
  (void)write_proven(plan, inputs, *start->output, run);
}

}  // namespace pst::engine
