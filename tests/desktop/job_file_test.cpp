// The engine's lines and report as the runner reads them, and the job file
// as it is written and read back.
#include "harness.h"
#include "jobs/commands.h"
#include "jobs/protocol.h"
#include "jobs/store.h"
#include "quellbox/json_text.h"

namespace quellbox::testing {
namespace {

// Reduces the three outcomes of one line to a short text: `kept` when it went to the list of other
// lines, `ignored` when it had the prefix but no progress, else the stage and both numbers.
std::string line_effect(const std::string& line) {
  std::vector<std::string> kept;
  auto progress = jobs::read_engine_line("pst split: ", line, kept);
  if (!kept.empty()) return "kept";
  if (!progress) return "ignored";
  return "[" + progress->stage + "] " + std::to_string(progress->done) + "/" + std::to_string(progress->total);
}

TEST(EngineLines, ProgressGrammar) {
  // After the prefix, the last word holds the numbers and what comes before it is the stage. The
  // word is split at its first slash, and a part that is not an unsigned 64-bit number counts as
  // 0: `5/9/2` gives 5 and `9/2`, so 5/0. A leading plus is accepted. A lone `5/10` has no stage
  // and is ignored, but a second blank before it makes an empty one. Lines starting with `finished
  // in` are ignored even when they end in numbers, and lines without the full prefix, its blank
  // included, are kept.
  for (auto [line, effect] : std::initializer_list<std::pair<const char*, const char*>>{
           {"pst split: reading folders 3/12", "[reading folders] 3/12"},
           {"pst split: scan 7", "[scan] 7/0"},
           {"pst split: scan x/12", "[scan] 0/12"},
           {"pst split: copy +5/+9", "[copy] 5/9"},
           {"pst split: copy -5/9", "[copy] 0/9"},
           {"pst split: copy 5/9/2", "[copy] 5/0"},
           {"pst split: 5/10", "ignored"},
           {"pst split:  5/10", "[] 5/10"},
           {"pst split: working", "ignored"},
           {"pst split: started", "ignored"},
           {"pst split: finished in 2.4 s", "ignored"},
           {"pst split: finished inside 1/2", "ignored"},
           {"pst split: copy 18446744073709551615/18446744073709551616", "[copy] 18446744073709551615/0"},
           {"pst split: copy +/", "[copy] 0/0"},
           {"pst merge: copy 1/2", "kept"},
           {"warning: folder skipped", "kept"},
           {"pst split:", "kept"},
       }) {
    EXPECT_EQ(line_effect(line), effect) << line;
  }
  // The prefix comes from the first argument; the options after it play no part.
  EXPECT_EQ(jobs::progress_prefix({"merge", "--json"}), "pst merge: ");
}

// `none` means that no report was read, which differs from `null`, a report whose JSON value is
// null.
std::string report_of(const std::string& text) {
  auto report = jobs::parse_report(text);
  return report ? json_text(*report) : "none";
}

TEST(EngineReport, OneJsonValueWithWhiteSpaceAround) {
  // 127 nested arrays are the deepest that is read; one more refuses the whole text.
  const std::string deep127 = std::string(127, '[') + std::string(127, ']');
  const std::string deep128 = std::string(128, '[') + std::string(128, ']');
  // Unicode blanks around the value are accepted, but a second value or other text after it is
  // not. Of a repeated member the last one counts. The largest 64-bit number stays exact and 2.0
  // stays a fraction, while 1e400, beyond a double's range, refuses the whole report. The million
  // brackets show that the depth limit stops the parser early, not the end of the stack.
  for (auto [text, report] : std::initializer_list<std::pair<std::string, std::string>>{
           {"\n\n{\"status\":\"passed\",\"op\":\"x\"}\n\n", R"({"op":"x","status":"passed"})"},
           {"\xC2\xA0 {\"a\":1}\xE3\x80\x80", R"({"a":1})"},
           {"{\"a\":1} trailing", "none"},
           {"{\"a\":1}{}", "none"},
           {"", "none"},
           {"  \n", "none"},
           {"null", "null"},
           {"{\"a\":1,\"a\":2}", R"({"a":2})"},
           {"[1.5,-3,18446744073709551615,1e400]", "none"},
           {"[1.5,-3,18446744073709551615,2.0]", "[1.5,-3,18446744073709551615,2.0]"},
           {deep127, deep127},
           {deep128, "none"},
           {std::string(1'000'000, '['), "none"},
       }) {
    EXPECT_EQ(report_of(text), report) << text.substr(0, 40);
  }
}

// The times are filled in whatever the status, so a running or waiting job made here differs from
// a finished one in its status alone.
jobs::Job finished_job(std::uint64_t id, jobs::JobStatus status = jobs::JobStatus::passed) {
  jobs::Job job;
  job.id = id;
  job.op = "repair";
  job.title = "Repair a.pst";
  job.outputs = {"/o/a.pst"};
  job.status = status;
  job.queued_at = 10;
  job.started_at = 11;
  job.finished_at = 12;
  return job;
}

// A sound job file element, and named mutations of it.
std::string element(const std::string& mutation) {
  std::string e = R"({"id":4,"op":"repair","title":"Repair a.pst","outputs":["/o"],"status":"passed","stage":null,)"
                  R"("done":0,"total":0,"queued_at":1,"started_at":null,"finished_at":2,"report":null,"error":null})";
  // Changes the first match. If `from` is not in the text, `find` returns npos and
  // `std::string::replace` throws, so a mutation that no longer fits the element cannot pass
  // silently.
  const auto replace = [&](const std::string& from, const std::string& to) {
    e.replace(e.find(from), from.size(), to);
  };
  if (mutation == "sound") return e;
  if (mutation == "no optional members")
    return R"({"id":4,"op":"repair","title":"T","outputs":[],"status":"failed",)"
           R"("done":0,"total":0,"queued_at":1})";
  // The unknown member appears twice and still loads; a repeated known member, as in the next
  // case, does not.
  if (mutation == "extra member") replace("\"id\":4,", "\"id\":4,\"extra\":{\"x\":[1,{}]},\"extra\":2,");
  if (mutation == "id twice") replace("\"id\":4,", "\"id\":4,\"id\":4,");
  if (mutation == "no title") replace("\"title\":\"Repair a.pst\",", "");
  if (mutation == "no queued_at") replace("\"queued_at\":1,", "");
  if (mutation == "status in capitals") replace("\"passed\"", "\"Passed\"");
  if (mutation == "unknown status") replace("\"passed\"", "\"done\"");
  if (mutation == "done as 1.0") replace("\"done\":0", "\"done\":1.0");
  if (mutation == "negative id") replace("\"id\":4", "\"id\":-4");
  if (mutation == "id as text") replace("\"id\":4", "\"id\":\"4\"");
  if (mutation == "outputs with a number") replace("[\"/o\"]", "[\"/o\",1]");
  if (mutation == "stage as number") replace("\"stage\":null", "\"stage\":3");
  // 200 levels, more than the reader's nesting limit. The report is otherwise a valid value, so
  // its depth alone refuses the file.
  if (mutation == "deep report")
    replace("\"report\":null", "\"report\":" + std::string(200, '[') + std::string(200, ']'));
  return e;
}

TEST(JobFile, ReadingRules) {
  struct Case {
    const char* mutation;
    bool loads;
  };
  for (const Case& c : {Case{"sound", true}, Case{"no optional members", true}, Case{"extra member", true},
                        Case{"id twice", false}, Case{"no title", false}, Case{"no queued_at", false},
                        Case{"status in capitals", false}, Case{"unknown status", false}, Case{"done as 1.0", false},
                        Case{"negative id", false}, Case{"id as text", false}, Case{"outputs with a number", false},
                        Case{"stage as number", false}, Case{"deep report", false}}) {
    // The changed element follows a sound one, so a false result means that one bad element
    // refuses the whole file. The blank and line feed around the array are allowed.
    auto jobs = jobs::parse_job_file(" [" + element("sound") + "," + element(c.mutation) + "]\n");
    EXPECT_EQ(jobs.has_value(), c.loads) << c.mutation;
  }
  for (const char* text : {"", "{}", "[1]", "[] x", "[null]", "not json", "\xff"}) {
    EXPECT_FALSE(jobs::parse_job_file(text)) << text;
  }
  // An empty array is a valid file with no jobs, unlike the empty text above, which is no file at
  // all.
  auto empty = jobs::parse_job_file("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto bare = jobs::parse_job_file("[" + element("no optional members") + "]");
  ASSERT_TRUE(bare);
  const jobs::Job& job = bare->front();
  EXPECT_FALSE(job.stage || job.started_at || job.finished_at || job.report || job.error);
}

TEST(JobFile, WrittenAndReadBackTheSame) {
  jobs::Job job = finished_job(9, jobs::JobStatus::failed);
  job.stage = "copy \"x\"\t\x01";
  job.error = "line\nline";
  job.report = Json::parse(R"({"z":[1.25,-2],"a":"\\"})");
  const std::string text = jobs::job_file_text({job});
  // A job's members come in a fixed order, `id` first, while the members inside the report are
  // sorted: `z` was given first and is written after `a`.
  EXPECT_EQ(text, R"([{"id":9,"op":"repair","title":"Repair a.pst","outputs":["/o/a.pst"],"status":"failed",)"
                  R"("stage":"copy \"x\"\t\u0001","done":0,"total":0,"queued_at":10,"started_at":11,)"
                  R"("finished_at":12,"report":{"a":"\\","z":[1.25,-2]},"error":"line\nline"}])");
  auto back = jobs::parse_job_file(text);
  ASSERT_TRUE(back);
  // Comparing the written text covers every member the file holds, without an equality for `Job`.
  EXPECT_EQ(jobs::job_file_text(*back), text);
}

TEST(JobFile, KeepsTheLastHundredFinishedWithShortReports) {
  std::vector<jobs::Job> list;
  for (std::uint64_t id = 1; id <= 150; ++id) list.push_back(finished_job(id));
  // The running and waiting jobs go in between the finished ones, so dropping them cannot be
  // mistaken for cutting off an end. Job 150 stays last and gets the long report.
  list.insert(list.begin() + 120, finished_job(500, jobs::JobStatus::running));
  list.insert(list.begin() + 10, finished_job(501, jobs::JobStatus::waiting));
  Json report = Json::object();
  report["details"] = {{"status", "damaged"}};
  report["warnings"] = Json::array();
  for (int i = 0; i < 250; ++i) report["warnings"].push_back(i);
  report["errors"] = Json::array({1, 2});
  report["outputs"] = Json::array({Json{{"path", "/o"}, {"folders", Json::array()}}, "text"});
  report["counts"] = {{"details", 1}};
  list.back().report = report;

  auto kept = jobs::stored_jobs(list);
  ASSERT_EQ(kept.size(), 100u);
  // 150 finished jobs less the oldest 50 leaves 51 to 150, still in order.
  EXPECT_EQ(kept.front().id, 51u);
  EXPECT_EQ(kept.back().id, 150u);
  // The first 40 characters show two things: `details` inside `counts` survives, since it is
  // removed at the top level alone, and `errors` is followed by the next member, not by `details`.
  EXPECT_EQ(json_text(*kept.back().report).substr(0, 40), R"({"counts":{"details":1},"errors":[1,2],")");
  // Cut from 250 to the limit of 200.
  EXPECT_EQ((*kept.back().report)["warnings"].size(), 200u);
  // Objects in `outputs` lose `folders`; an element that is not an object passes unchanged.
  EXPECT_EQ((*kept.back().report)["outputs"], Json::parse(R"([{"path":"/o"},"text"])"));
  EXPECT_FALSE(kept.back().report->contains("details"));
  EXPECT_TRUE(list.back().report->contains("details")) << "the job in memory keeps its whole report";

  // The limit is inclusive: a list of exactly 200 comes back whole. A report that is not an object
  // is also returned as it is.
  Json exactly = Json{{"warnings", Json::array()}};
  for (int i = 0; i < 200; ++i) exactly["warnings"].push_back(i);
  EXPECT_EQ(jobs::shorten_report(exactly), exactly);
  EXPECT_EQ(jobs::shorten_report(Json::array({1})), Json::array({1}));
}

TEST(SavedReport, PrettyWithTwoBlanksAndNoFinalLineFeed) {
  // Members are sorted, so `counts` comes before `status` although it was given second. Empty
  // arrays and objects stay on one line, and control characters stay escaped.
  EXPECT_EQ(jobs::pretty_report(Json::parse(R"({"status":"passed","counts":{"a":[],"b":{}},"x":[1,"\u0001"]})")),
            "{\n  \"counts\": {\n    \"a\": [],\n    \"b\": {}\n  },\n  \"status\": \"passed\",\n"
            "  \"x\": [\n    1,\n    \"\\u0001\"\n  ]\n}");
  EXPECT_EQ(jobs::pretty_report(Json::object()), "{}");
  EXPECT_EQ(jobs::pretty_report(Json("text")), "\"text\"");
}

}  // namespace
}  // namespace quellbox::testing
