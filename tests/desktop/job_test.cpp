/*
 * Pins the JSON text that jobs::to_json gives for a job, down to member order and null for the
 * unset error, and the status names with the split between finished and unfinished ones.
 */
#include "harness.h"
#include "jobs/job.h"
#include "quellbox/json_text.h"

namespace quellbox::testing {
namespace {

TEST(Job, JsonFormHasEveryMemberInOrderAndTheReportByName) {
  jobs::Job job;
  job.id = 7;
  job.op = "split";
  job.title = "Split C:\\m\\a.pst by year";
  job.outputs = {"C:\\m\\out"};
  job.status = jobs::JobStatus::warnings;
  job.stage = "write";
  job.done = 3;
  job.total = 9;
  job.queued_at = 1;
  job.started_at = 2;
  job.finished_at = 3;
  // The report's members go in as status, operation, counts and come out sorted by name, while the
  // array [2,1] keeps its order. The job's own members are not sorted: id comes first.
  job.report = Json::parse(R"({"status":"warnings","operation":"split","counts":{"z":1,"a":[2,1]}})");
  EXPECT_EQ(json_text(jobs::to_json(job)),
            R"({"id":7,"op":"split","title":"Split C:\\m\\a.pst by year","outputs":["C:\\m\\out"],)"
            R"("status":"warnings","stage":"write","done":3,"total":9,"queued_at":1,"started_at":2,)"
            R"("finished_at":3,"report":{"counts":{"a":[2,1],"z":1},"operation":"split","status":"warnings"},)"
            R"("error":null})");
}

TEST(Job, StatusesInOrderAndWhichAreFinished) {
  using S = jobs::JobStatus;
  std::string names;
  for (S s : {S::waiting, S::running, S::passed, S::warnings, S::incomplete, S::failed, S::cancelled}) {
    names += std::string(jobs::to_string(s)) + (jobs::is_finished(s) ? "+ " : "- ");
  }
  EXPECT_EQ(names, "waiting- running- passed+ warnings+ incomplete+ failed+ cancelled+ ");
}

}  // namespace
}  // namespace quellbox::testing
