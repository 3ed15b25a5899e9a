// Jobs and previews run against a scripted engine (tests/engine) that lies
// beside a stand-in executable, through the real commands and the real
// process protocol.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "commands/shell_texts.h"
#include "harness.h"
#include "jobs/engine.h"
#include "jobs/jobs.h"
#include "jobs/store.h"
#include "main/setup.h"
#include "quellbox/json_text.h"
#include "tempdir.h"

namespace quellbox::testing {
namespace {

using jobs::JobStatus;

// Reads the bytes unchanged, since binary mode keeps line ends as they are. A file that cannot be
// opened gives an empty string, the same as an empty file, so a test that must tell the two apart
// uses `exists`.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Any failure of `stat` counts as absent. It follows links, so a link whose target is gone counts
// as absent too.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A data directory, a folder with the scripted engine as `pst` beside a
// stand-in executable, and the script the engine follows.
class EngineRig {
 public:
  // `dir` and `h` are declared before the two environment guards, so the folder exists when the
  // paths are built from it. The harness is built before the variables are set, so they take
  // effect only for what is looked up after construction, such as the job file and the script.
  EngineRig()
      : script_env_("QUELLBOX_TEST_ENGINE_SCRIPT", (dir / "script.json").c_str()),
        data_env_("QUELLBOX_DATA_DIR", (dir / "data").c_str()) {
    std::filesystem::create_directories(dir.path() / "bin");
    std::filesystem::create_symlink(QUELLBOX_TEST_ENGINE, dir.path() / "bin" / "pst");
    // The named file is never created. Only its folder matters, because the engine is looked up as
    // `pst` beside it.
    jobs::replace_running_executable(dir.path() / "bin" / "quellbox");
    // A step is keyed by a source path, with `*` for the rest. This default step asks for nothing
    // special, so a test that sets no script still gets an engine that answers.
    script({{"*", Json::object()}});
  }
  ~EngineRig() {
    // This wait must come first. A job still queued or running needs the engine link, the script
    // and the data folder, and the members holding them are destroyed right after this body. The
    // override of the executable is cleared last because a waiting job would look the engine up
    // through it.
    wait_idle();
    jobs::replace_running_executable(std::nullopt);
  }
  EngineRig(const EngineRig&) = delete;
  EngineRig& operator=(const EngineRig&) = delete;

  // Replaces the whole script, so steps from an earlier call do not carry over.
  void script(const Json& steps) { dir.write("script.json", steps.dump()); }

  Reply start(const Json& spec, const Json& unlock = nullptr) {
    Json args = {{"spec", spec}};
    // A null unlock leaves the key out of the arguments altogether, as opposed to sending `unlock`
    // as null.
    if (!unlock.is_null()) args["unlock"] = unlock;
    return h.call("start_job", args);
  }

  // Starts a job and waits for its end.
  jobs::Job run(const Json& spec, const Json& unlock = nullptr) {
    // A refused start is recorded as a test failure but does not end the test. The caller gets a
    // default job, and its own expectations then fail with their case names.
    auto reply = start(spec, unlock);
    EXPECT_TRUE(reply) << error_of(reply);
    if (!reply) return {};
    return wait_finished((*reply)["id"].get<std::uint64_t>());
  }

  std::shared_ptr<jobs::Jobs> state() { return h.app.state<jobs::Jobs>(); }

  // Looks in a snapshot, so the caller gets a copy that does not change while the job goes on. An
  // unknown id gives nullopt.
  std::optional<jobs::Job> job(std::uint64_t id) {
    for (auto& j : jobs::jobs_snapshot(*state())) {
      if (j.id == id) return j;
    }
    return std::nullopt;
  }

  // The lock lives only for this expression, so the answer can be out of date as soon as it is
  // returned. It is meant for polling.
  bool idle() { return !state()->lock()->busy; }

  // Pumps the main loop, so work posted to it proceeds while the test waits. A finished status
  // alone is not enough: `busy` must be clear as well, so that the queue has let go of the job. If
  // another job is queued behind this one, the wait may last until that one has run too.
  jobs::Job wait_finished(std::uint64_t id) {
    bool done = h.desk.main.pump_until(
        [&] {
          auto j = job(id);
          return j && jobs::is_finished(j->status) && idle();
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(done) << "job " << id << " did not finish";
    // After a timeout this still returns the job as it stands, or a default one if the id is
    // unknown, so the caller does not dereference an empty optional.
    return job(id).value_or(jobs::Job{});
  }

  void wait_idle() {
    (void)h.desk.main.pump_until(
        [&] {
          // Both conditions are read under one lock. Looking at `busy` alone could catch the gap
          // between two jobs, when nothing runs but the next one still waits. The result of the
          // wait is dropped because the destructor calls this and has no use for a failure.
          auto list = state()->lock();
          return !list->busy && std::none_of(list->jobs.begin(), list->jobs.end(),
                                             [](const jobs::Job& j) { return j.status == JobStatus::waiting; });
        },
        std::chrono::seconds(20));
  }

  // Waits until `path` exists (an engine's record), so a test acts while the
  // engine runs.
  bool wait_for_file(const std::string& path) {
    // Pumping instead of sleeping lets the main loop go on with the job that is to produce the
    // file.
    return h.desk.main.pump_until([&] { return exists(path); }, std::chrono::seconds(20));
  }

  // The statuses the `job` events carried for `id`, in order.
  std::vector<std::string> statuses(std::uint64_t id) {
    // Progress is sent as `job` events too, with the status `running`, so each counted progress
    // line would add another `running` to this list. Lines without a count, such as `started`, add
    // none.
    std::vector<std::string> out;
    for (const auto& e : h.desk.events.sent()) {
      if (e.name == "job" && e.payload["id"] == id) out.push_back(e.payload["status"].get<std::string>());
    }
    return out;
  }

  // Everything that left the application as text: events, the job list's
  // answer and the job file.
  std::string everything_sent() {
    std::string all;
    // Taken together, these are the places where a secret could slip out as text: payloads of
    // events, the answer of the `jobs` command and the file on disk.
    for (const auto& e : h.desk.events.sent()) all += e.name + json_text(e.payload) + "\n";
    auto list = h.call("jobs");
    if (list) all += json_text(*list);
    all += slurp(dir / "data/jobs.json");
    return all;
  }

  TempDir dir;
  Harness h;

 private:
  ScopedEnv script_env_;
  ScopedEnv data_env_;
};

// The default output lies in a folder that is not there. That is harmless as long as the scripted
// engine is not told to write it.
Json repair(const std::string& source, const std::string& out = "/nowhere/out.pst") {
  return {{"op", "repair"}, {"source", source}, {"out", out}};
}

TEST(JobRun, ExitCodeAndOutputGiveStatusReportErrorAndNotification) {
  EngineRig rig;
  // The notifications checked below are expected while the main window is not focused.
  rig.h.desk.notifier.set_main_window(MainWindow::unfocused);
  // The keys are out of order on purpose, at the top and inside `counts`. The report must come
  // back with both levels sorted, as in the next string.
  const std::string report = R"({"status":"warnings","op":"repair","counts":{"b":1,"a":2}})";
  const std::string sorted = R"({"counts":{"a":2,"b":1},"op":"repair","status":"warnings"})";
  struct Case {
    const char* name;
    Json step;
    const char* status;
    std::string report;  // JSON text or "null"
    std::string error;   // or "null"
    const char* body;
  };
  // Exit code 0 gives passed, 3 warnings and 4 incomplete; the other codes here (1, 2 and 9) give
  // failed. The report is stdout taken as one JSON text: blank lines around it are fine, but
  // trailing text, bad UTF-8 or 128 levels of nesting leave it null without changing the status. A
  // failed job without a report keeps its stderr lines minus progress, joined by line feeds. Two
  // empty lines therefore give one line feed, while a single empty line joins to nothing and
  // becomes null.
  const std::vector<Case> cases = {
      {"passed", {{"exit", 0}, {"stdout", report}}, "passed", sorted, "null", "Done. Every result was checked."},
      {"warnings with blank lines",
       {{"exit", 3}, {"stdout", "\n\n" + report + "\n \n"}},
       "warnings",
       sorted,
       "null",
       "Done, with notes in the report."},
      {"incomplete", {{"exit", 4}}, "incomplete", "null", "null", "Finished, but not every check ran. See the report."},
      {"usage with a report",
       {{"exit", 2}, {"stdout", report}, {"stderr", {"bad option"}}},
       "failed",
       sorted,
       "null",
       "It did not finish. Nothing was kept. See Jobs for why."},
      {"messages between progress",
       {{"exit", 1}, {"stderr", {"pst repair: started", "cannot open input", "pst repair: finished in 0.1 s"}}},
       "failed",
       "null",
       "cannot open input",
       "It did not finish. Nothing was kept. See Jobs for why."},
      {"nothing at all",
       {{"exit", 1}},
       "failed",
       "null",
       "null",
       "It did not finish. Nothing was kept. See Jobs for why."},
      {"two empty lines",
       {{"exit", 1}, {"stderr", {"", ""}}},
       "failed",
       "null",
       "\n",
       "It did not finish. Nothing was kept. See Jobs for why."},
      {"one empty line",
       {{"exit", 1}, {"stderr", {""}}},
       "failed",
       "null",
       "null",
       "It did not finish. Nothing was kept. See Jobs for why."},
      {"report with trailing text",
       {{"exit", 9}, {"stdout", report + " and more"}, {"stderr", {"a", "b"}}},
       "failed",
       "null",
       "a\nb",
       "It did not finish. Nothing was kept. See Jobs for why."},
      {"128 levels", {{"exit", 0}, {"stdout_depth", 128}}, "passed", "null", "null", "Done. Every result was checked."},
      {"127 levels",
       {{"exit", 0}, {"stdout_depth", 127}},
       "passed",
       std::string(127, '[') + std::string(127, ']'),
       "null",
       "Done. Every result was checked."},
      {"stderr stops at a line that is not UTF-8",
       {{"exit", 1}, {"stderr", {"first", "hex:ff20", "pst repair: copy 1/2", "after"}}},
       "failed",
       "null",
       "first",
       "It did not finish. Nothing was kept. See Jobs for why."},
      {"stdout not UTF-8",
       {{"exit", 0}, {"stdout_hex", "5b22ff225d"}},
       "passed",
       "null",
       "null",
       "Done. Every result was checked."},
  };
  for (const Case& c : cases) {
    rig.script({{"*", c.step}});
    // The notifier keeps what it has shown across the cases, so the count before the job is needed
    // to prove that the job adds exactly one.
    std::size_t shown = rig.h.desk.notifier.shown().size();
    jobs::Job job = rig.run(repair("/m/a.pst"));
    EXPECT_EQ(jobs::to_string(job.status), c.status) << c.name;
    EXPECT_EQ(job.report ? json_text(*job.report) : "null", c.report) << c.name;
    EXPECT_EQ(job.error.value_or("null"), c.error) << c.name;
    auto notes = rig.h.desk.notifier.shown();
    // An assertion, because `notes.back()` on an empty list would be undefined.
    ASSERT_EQ(notes.size(), shown + 1) << c.name;
    EXPECT_EQ(notes.back(), (test::Notification{"Repair a.pst", c.body})) << c.name;
    // The three statuses also show that progress after a line that is not UTF-8 goes unread: the
    // `copy 1/2` in that case would otherwise add a second `running`.
    EXPECT_EQ(rig.statuses(job.id), (std::vector<std::string>{"waiting", "running", c.status})) << c.name;
    EXPECT_TRUE(job.started_at && job.finished_at && *job.started_at <= *job.finished_at) << c.name;
  }
}

TEST(JobRun, ProgressLinesSetStageAndCounts) {
  EngineRig rig;
  // Seven lines give three updates. `started`, `finished in` and `note` carry no count, and `pst
  // merge:` names another operation than the job's. A count without a total, `scan 7`, becomes 7
  // of 0, and the plus signs in `+5/+9` are accepted, giving 5 of 9.
  rig.script({{"*",
               {{"stderr",
                 {"pst split: started", "pst split: reading folders 3/12", "pst split: scan 7", "note",
                  "pst split: copy +5/+9", "pst merge: copy 1/2", "pst split: finished in 1 s"}}}}});
  jobs::Job job = rig.run({{"op", "split"}, {"source", "/m/a.pst"}, {"out_dir", rig.dir / "out"}});
  EXPECT_EQ(job.status, JobStatus::passed);
  std::vector<std::string> progress;
  for (const auto& e : rig.h.desk.events.sent()) {
    // The event that marks the start is `running` too but has no stage yet, so a null stage is
    // skipped.
    if (e.name == "job" && e.payload["status"] == "running" && !e.payload["stage"].is_null()) {
      progress.push_back(e.payload["stage"].get<std::string>() + " " + e.payload["done"].dump() + "/" +
                         e.payload["total"].dump());
    }
  }
  EXPECT_EQ(progress, (std::vector<std::string>{"reading folders 3/12", "scan 7/0", "copy 5/9"}));
  // The last accepted progress line stays on the finished job; the end does not reset it.
  EXPECT_EQ(job.stage, "copy");
  EXPECT_EQ(job.done, 5u);
  EXPECT_EQ(job.total, 9u);
  EXPECT_EQ(job.error, std::nullopt) << "a passed job keeps no lines";
}

TEST(JobRun, PasswordsReachOnlyTheEnginesInput) {
  EngineRig rig;
  struct Case {
    Json unlock;
    const char* stdin_kind;
    std::string stdin_bytes;
    std::string options;
  };
  // Each password goes in as one line ended by a line feed, without escaping: the backslash and
  // `n` closing the second one arrive as two characters. An empty password still counts and gives
  // a lone line feed. With no passwords the engine gets the null device as input, and
  // `remove_password` has no effect on its own.
  const std::vector<Case> cases = {
      {{{"passwords", {"Geheim 1", "zwei\xC3\xA9\\n"}}, {"remove_password", true}},
       "pipe",
       "Geheim 1\nzwei\xC3\xA9\\n\n",
       "--password-file - --remove-password --"},
      {{{"passwords", {""}}}, "pipe", "\n", "--password-file - --"},
      {{{"passwords", Json::array()}, {"remove_password", true}}, "null", "", "--"},
      {nullptr, "null", "", "--"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Each case records into a folder of its own, so files left by an earlier engine cannot
    // satisfy a later check.
    const std::string record = rig.dir / ("record" + std::to_string(i));
    std::filesystem::create_directories(record);
    rig.script({{"*", {{"record", record}}}});
    jobs::Job job = rig.run(repair("/m/locked.pst"), c.unlock);
    EXPECT_EQ(job.status, JobStatus::passed) << i;
    EXPECT_EQ(slurp(record + "/stdin_kind"), c.stdin_kind) << i;
    EXPECT_EQ(slurp(record + "/stdin"), c.stdin_bytes) << i;
    // Builds the expected argument list by quoting each word of `options` and putting the source
    // last. The first case yields `--password-file`, `-`, `--remove-password`, `--` between the
    // output and the source. No password appears among the arguments, only the `-` that points to
    // standard input.
    EXPECT_EQ(Json::parse(slurp(record + "/argv.json")),
              Json::parse("[\"repair\",\"--json\",\"--progress\",\"--out\",\"/nowhere/out.pst\"," +
                          [&] {
                            std::string list;
                            std::istringstream words(c.options);
                            for (std::string w; words >> w;) list += "\"" + w + "\",";
                            return list;
                          }() +
                          "\"/m/locked.pst\"]"))
        << i;
    EXPECT_EQ(slurp(record + "/fds"), "[]") << "no descriptor of the application reaches the engine";
    // The engine leads a process group of its own, which lets a stop reach its children without
    // touching the application.
    EXPECT_EQ(slurp(record + "/group"), "own");
  }
  // Collected once after the last case, so it covers the events and stored jobs of all of them.
  const std::string sent = rig.everything_sent();
  EXPECT_EQ(sent.find("Geheim"), std::string::npos);
  // Searches only for the plain ASCII start of the second password, so the check holds however the
  // rest might be escaped in JSON.
  EXPECT_EQ(sent.find("zwei"), std::string::npos);
  EXPECT_TRUE(rig.state()->lock()->unlocks.empty()) << "an unlock leaves the list when its job starts";
}

// A split stopped while it renames its proven parts has some under their
// final names; its journal records them as the files it created, and they
// go too. A file of that form the journal does not record, one outside the
// output folder, or one the run wrote without recording it, stays.
TEST(JobRun, AStopAmongASplitsRenamesRemovesThePartsItsJournalNames) {
  EngineRig rig;
  const std::string out = rig.dir / "out";
  std::filesystem::create_directories(out);
  const std::string other = rig.dir.write("out/Archive-9.pst", "mine");
  const std::string outside = rig.dir.write("elsewhere/Archive-1.pst", "mine");
  // Each pair holds the partial name and the final name. With `renamed` set to 1 in the journal,
  // the first part already has its final name and the second still has its partial one when the
  // stop arrives.
  const Json files = Json::array({Json::array({out + "/Archive-1.pst.partial", out + "/Archive-1.pst"}),
                                  Json::array({out + "/Archive-2.pst.partial", out + "/Archive-2.pst"})});
  // The engine sleeps for 30 seconds, longer than the 20 seconds the waits allow, so only the stop
  // can end this job in time.
  rig.script({{"/m/slow.pst",
               {{"record", rig.dir.path().string()},
                {"journal", {{"path", out + "/Archive.split.json"}, {"files", files}, {"renamed", 1}}},
                {"write", {out + "/Archive-3.pst.partial", out + "/ready"}},
                {"sleep_ms", 30000}}}});
  auto slow = rig.start({{"op", "split"}, {"source", "/m/slow.pst"}, {"out_dir", out}, {"name", "Archive"}});
  ASSERT_TRUE(slow);
  // `ready` is the last entry of the write list, so once it shows up the other files are in place
  // and the stop falls between the renames.
  ASSERT_TRUE(rig.wait_for_file(out + "/ready"));
  EXPECT_TRUE(exists(out + "/Archive-1.pst"));
  EXPECT_TRUE(rig.h.call("cancel_job", Json{{"id", (*slow)["id"]}}));
  EXPECT_EQ(rig.wait_finished((*slow)["id"]).status, JobStatus::cancelled);
  EXPECT_FALSE(exists(out + "/Archive-1.pst"));
  EXPECT_FALSE(exists(out + "/Archive-2.pst.partial"));
  EXPECT_FALSE(exists(out + "/Archive.split.json"));
  EXPECT_TRUE(exists(out + "/Archive-3.pst.partial")) << "a file the journal does not record stays";
  // Comparing the content shows that the file was neither removed nor replaced.
  EXPECT_EQ(slurp(other), "mine");
  EXPECT_EQ(slurp(outside), "mine");
}

TEST(JobRun, StopEndsTheEngineAndItsChildrenRemovesNewPartialsAndTheNextJobRuns) {
  EngineRig rig;
  rig.h.desk.notifier.set_main_window(MainWindow::unfocused);
  const std::string out = rig.dir / "out";
  std::filesystem::create_directories(out);
  // Has the form of a part's partial name and exists before the run, but the journal below does
  // not list it.
  const std::string kept = rig.dir.write("out/Archive-1.pst.partial", "mine");
  // This journal has no `renamed` entry, so its one part is still under the partial name when the
  // job is stopped. The second step serves the job queued behind.
  rig.script({{"/m/slow.pst",
               {{"record", rig.dir.path().string()},
                {"child", rig.dir / "child"},
                {"journal",
                 {{"path", out + "/Archive.split.json"},
                  {"files", Json::array({Json::array({out + "/Archive-2.pst.partial", out + "/Archive-2.pst"})})}}},
                {"write", {out + "/Archive-3.pst"}},
                {"stderr", {"pst split: copying messages 1/9"}},
                {"sleep_ms", 30000}}},
              {"*", {{"exit", 0}}}});
  auto slow = rig.start({{"op", "split"}, {"source", "/m/slow.pst"}, {"out_dir", out}, {"name", "Archive"}});
  // Queued before the first job is stopped, to show that it waits its turn and that a stop does
  // not hold up the queue.
  auto next = rig.start(repair("/m/next.pst"));
  ASSERT_TRUE(slow && next);
  // `child` must exist before it is read, because `std::stoi` throws on the empty string that
  // `slurp` gives for a missing file.
  ASSERT_TRUE(rig.wait_for_file(rig.dir / "child"));
  const pid_t engine = std::stoi(slurp(rig.dir / "pid"));
  const pid_t child = std::stoi(slurp(rig.dir / "child"));
  EXPECT_EQ(rig.job((*next)["id"])->status, JobStatus::waiting) << "one job at a time";

  EXPECT_TRUE(rig.h.call("cancel_job", Json{{"id", (*slow)["id"]}}));
  jobs::Job stopped = rig.wait_finished((*slow)["id"]);
  EXPECT_EQ(stopped.status, JobStatus::cancelled);
  EXPECT_EQ(stopped.error, std::nullopt);
  // Signal 0 delivers nothing and only asks whether the process exists. One that has ended but was
  // not yet waited for still exists, so -1 means the application has also collected its exit
  // status.
  EXPECT_EQ(::kill(engine, 0), -1) << "the engine is gone";
  // The child is not the application's own, so another process has to collect it once its parent
  // is gone. That can take a moment, hence the polling.
  EXPECT_TRUE(rig.h.desk.main.pump_until([&] { return ::kill(child, 0) == -1; }, std::chrono::seconds(10)))
      << "its child went with its group";
  EXPECT_FALSE(exists(out + "/Archive-2.pst.partial"));
  EXPECT_FALSE(exists(out + "/Archive.split.json"));
  EXPECT_TRUE(exists(out + "/Archive-3.pst")) << "only what the journal records is removed";
  EXPECT_EQ(slurp(kept), "mine") << "a partial file from before the run stays";

  jobs::Job after = rig.wait_finished((*next)["id"]);
  EXPECT_EQ(after.status, JobStatus::passed);
  auto notes = rig.h.desk.notifier.shown();
  ASSERT_EQ(notes.size(), 1u) << "a cancelled job is not notified";
  EXPECT_EQ(notes[0].title, "Repair next.pst");
}

TEST(JobRun, AJobThatCannotReachTheEngineFailsWithItsText) {
  EngineRig rig;
  rig.h.desk.notifier.set_main_window(MainWindow::unfocused);
  const std::string record = rig.dir / "record";
  rig.script({{"*", {{"record", record}}}});
  const std::string partial = rig.dir / "new.pst.partial";

  // The explicit length of 10 keeps the zero character inside the string; without it the text
  // would end after `/m/a`. Program arguments end at the first zero, so the engine would be given
  // a different path, and the job has to fail before the start.
  jobs::Job nul =
      rig.run({{"op", "convert"}, {"source", std::string("/m/a\0b.ost", 10)}, {"out", rig.dir / "new.pst"}});
  EXPECT_EQ(nul.status, JobStatus::failed);
  EXPECT_EQ(nul.error, "The engine could not start: an argument holds the character U+0000");
  EXPECT_FALSE(exists(record + "/pid")) << "the engine was not started";

  TempDir empty;
  // Points the lookup at a folder without `pst`. The rig's destructor clears this override as
  // well.
  jobs::replace_running_executable(empty.path() / "quellbox");
  jobs::Job missing = rig.run(repair("/m/a.pst"));
  EXPECT_EQ(missing.status, JobStatus::failed);
  EXPECT_EQ(missing.error, jobs::kEngineMissing);
  EXPECT_EQ(missing.report, std::nullopt);
  // The engine is looked up only once the job counts as running, so even a job that cannot start
  // passes through that status.
  EXPECT_EQ(rig.statuses(missing.id), (std::vector<std::string>{"waiting", "running", "failed"}));
  auto notes = rig.h.desk.notifier.shown();
  // Both jobs are notified, including the one whose engine could not be found.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes.back().body, "It did not finish. Nothing was kept. See Jobs for why.");
}

TEST(JobRun, AJobWithdrawnAfterTheQueueTookItNeverRuns) {
  EngineRig rig;
  const std::string record = rig.dir / "record";
  std::filesystem::create_directories(record);
  rig.script({{"*", {{"record", record}}}});
  // The variable has the name of the namespace. `jobs::` below still means the namespace, because
  // a lookup before `::` ignores variables.
  auto jobs = rig.state();
  auto spec = *jobs::read_spec(repair("/m/a.pst"));
  jobs::StopFlag stop = jobs::make_stop_flag();
  {
    // Builds by hand the state just after the queue took job 1: `busy` is set and the stop flag is
    // registered, but the job has already been marked cancelled. The block ends the lock before
    // `run_job`, which needs the list itself.
    auto list = jobs->lock();
    jobs::Job job;
    job.id = 1;
    job.status = JobStatus::cancelled;  // withdrawn in the gap
    job.finished_at = 5;
    list->jobs.push_back(job);
    list->specs[1] = spec;
    list->next_id = 1;
    list->busy = true;
    list->stop_flags[1] = stop;
  }
  // Called directly on this thread, so the outcome can be checked as soon as it returns. The stop
  // flag itself is not raised; the cancelled status in the list is what must hold the job back.
  jobs::run_job(jobs, &rig.h.app, 1, spec, std::nullopt, stop);
  EXPECT_FALSE(exists(record + "/pid"));
  auto list = jobs->lock();
  // The early way out must still release the queue. If `busy` stayed set, no later job could start
  // and the rig's destructor would wait out its 20 seconds.
  EXPECT_FALSE(list->busy);
  EXPECT_TRUE(list->stop_flags.empty());
  EXPECT_EQ(list->jobs[0].status, JobStatus::cancelled);
  EXPECT_EQ(list->jobs[0].started_at, std::nullopt);
}

TEST(JobCommands, StartJobRefusesABadChoiceWithoutUsingAnId) {
  EngineRig rig;
  // The spec has the right shape but an unknown value for `by`, so it is refused with the text of
  // the choice, before any event is sent.
  auto refused = rig.start({{"op", "split"}, {"source", "/m/a.pst"}, {"out_dir", "/o"}, {"by", "week"}});
  EXPECT_EQ(error_of(refused), "split by week: expected year or month or folder");
  EXPECT_TRUE(rig.h.desk.events.sent().empty());
  auto bad = rig.h.call("start_job", Json{{"spec", {{"op", "dedup"}, {"source", "a"}}}});
  EXPECT_EQ(error_of(bad), "invalid args `spec` for command `start_job`: missing field `out`");
  // Gets id 1 although two starts were refused before it, so ids are given out only after the
  // checks.
  auto first = rig.start(repair("/m/a.pst"));
  ASSERT_TRUE(first);
  // The first 108 characters end right after the stage; what follows holds times that differ from
  // run to run. The fields come in a fixed order, with `id` first, and are not sorted as the keys
  // of a report are.
  EXPECT_EQ(
      json_text(*first).substr(0, 108),
      R"({"id":1,"op":"repair","title":"Repair a.pst","outputs":["/nowhere/out.pst"],"status":"waiting","stage":null,)");
  EXPECT_EQ((*first)["started_at"], nullptr);
  EXPECT_NE((*first)["queued_at"], 0);
}

TEST(JobCommands, FinishedJobsComeBackAfterARestartAndClearingEmptiesTheFile) {
  EngineRig rig;
  // The report has a `details` member that the job file is expected to leave out.
  rig.script({{"*", {{"exit", 3}, {"stdout", R"({"details":{"x":1},"warnings":[1],"status":"warnings"})"}}}});
  jobs::Job first = rig.run(repair("/m/a.pst"));
  jobs::Job second = rig.run(repair("/m/b.pst"));
  EXPECT_EQ(second.id, 2u);
  const std::string file = rig.dir / "data/jobs.json";
  auto stored = jobs::parse_job_file(slurp(file));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ(json_text(*stored->back().report), R"({"status":"warnings","warnings":[1]})");

  {
    // A second application in the same process stands for the restart. It reads the same data
    // folder because the rig's environment variable is still set.
    Harness again;
    ASSERT_TRUE(setup_app(again.app));
    auto listed = again.call("jobs");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0]["id"], 1);
    EXPECT_EQ((*listed)[1]["report"], Answer::parse(R"({"status":"warnings","warnings":[1]})"));
    // `next_id` holds the last id given, not the next one: it is 2 after jobs 1 and 2, and the job
    // after them gets 3.
    EXPECT_EQ(again.app.state<jobs::Jobs>()->lock()->next_id, 2u);
  }

  ASSERT_TRUE(rig.h.call("clear_jobs"));
  // Clearing writes an empty array and leaves the file in place.
  EXPECT_EQ(slurp(file), "[]");
  EXPECT_EQ(rig.h.desk.events.sent().back().name, "jobs-cleared");
  EXPECT_TRUE(rig.h.call("jobs")->empty());
  EXPECT_TRUE(rig.state()->lock()->specs.empty());
  EXPECT_EQ((*rig.start(repair("/m/c.pst")))["id"], 3) << "ids go on after a clear";
}

TEST(JobCommands, AJobFileFromAnyoneElseNeverFailsTheStart) {
  TempDir data;
  ScopedEnv env("QUELLBOX_DATA_DIR", data.path().c_str());
  // `ID` and `STATUS` are placeholders. The search is case-sensitive, so the keys `id` and
  // `status` are not hit, and the lengths 2 and 6 in the replacements are those of the
  // placeholders.
  const std::string element =
      R"({"id":ID,"op":"repair","title":"T","outputs":[],"status":"STATUS","done":0,"total":0,"queued_at":1})";
  const auto job = [&](int id, const char* status) {
    std::string e = element;
    e.replace(e.find("ID"), 2, std::to_string(id));
    e.replace(e.find("STATUS"), 6, status);
    return e;
  };
  std::string ten_and_running = "[";
  for (int id = 1; id <= 10; ++id) ten_and_running += job(id, "passed") + ",";
  ten_and_running += job(11, "running") + "]";
  struct Case {
    const char* name;
    std::string content;
    std::size_t jobs;
    std::uint64_t next_id;
  };
  // A running job from an earlier process cannot be finished, so it is dropped, but its id still
  // counts: ten jobs remain and `next_id` is 11. One unusable element discards the whole list,
  // including the good job before it. The 100000 open brackets check that deep nesting ends in a
  // refusal and does not exhaust the stack.
  for (const Case& c : std::vector<Case>{
           {"ten finished and one running", ten_and_running, 10, 11},
           {"one element without a title",
            "[" + job(1, "passed") +
                R"(,{"id":2,"op":"x","outputs":[],)"
                R"("status":"passed","done":0,"total":0,"queued_at":1}])",
            0, 0},
           {"not JSON", "\x89PNG\r\n", 0, 0},
           {"an object", R"({"jobs":[]})", 0, 0},
           {"wrong types",
            R"([{"id":"1","op":2,"title":[],"outputs":{},"status":1,"done":-1,"total":0.5,"queued_at":null}])", 0, 0},
           {"deep", std::string(100000, '['), 0, 0},
           {"empty array", "[]", 0, 0},
       }) {
    data.write("jobs.json", c.content);
    Harness h;
    ASSERT_TRUE(setup_app(h.app)) << c.name;
    // Declared after the harness, so the lock is released before the application it belongs to is
    // destroyed.
    auto list = h.app.state<jobs::Jobs>()->lock();
    EXPECT_EQ(list->jobs.size(), c.jobs) << c.name;
    EXPECT_EQ(list->next_id, c.next_id) << c.name;
  }
  // A folder in its place, and a file too large to be a job file.
  std::filesystem::remove(data.path() / "jobs.json");
  // Opening a folder as if it were a file must not stop the start either.
  std::filesystem::create_directory(data.path() / "jobs.json");
  Harness folder;
  EXPECT_TRUE(setup_app(folder.app));
  std::filesystem::remove(data.path() / "jobs.json");
  {
    // The inner block closes the stream, so the bracket is written out before the file is resized.
    std::ofstream big(data.path() / "jobs.json");
    big << "[";
  }
  // One byte over the limit is the smallest size that must be refused. Growing the file this way
  // needs no large write.
  std::filesystem::resize_file(data.path() / "jobs.json", jobs::kJobFileLimit + 1);
  Harness huge;
  EXPECT_TRUE(setup_app(huge.app));
  EXPECT_TRUE(huge.app.state<jobs::Jobs>()->lock()->jobs.empty());
}

TEST(JobCommands, SavesFromTwoThreadsNeverMixAndTheLastCopyStays) {
  TempDir data;
  // Neither `new` nor `folder` exists, so the first save has to create both.
  ScopedEnv env("QUELLBOX_DATA_DIR", (data / "new/folder").c_str());
  Harness h;
  auto jobs = h.app.state<jobs::Jobs>();
  // The lock covers only the added job and is released before `save_jobs`, which reads the list
  // itself. Saves from the two threads can thus overlap, and the 2000-character warning makes each
  // file long enough for mixed writes to show.
  const auto add_and_save = [&](std::uint64_t first) {
    for (std::uint64_t id = first; id < first + 40; ++id) {
      {
        auto list = jobs->lock();
        jobs::Job job;
        job.id = id;
        job.status = JobStatus::passed;
        job.report = Json{{"warnings", Json::array({std::string(2000, 'w')})}};
        list->jobs.push_back(job);
      }
      jobs::save_jobs(*jobs, h.app);
    }
  };
  // The ids run from 1000 to 1039 here and from 1 to 40 on the main thread, so they never collide.
  std::thread other(add_and_save, 1000);
  add_and_save(1);
  other.join();
  // Runs after the join, when the list no longer changes, so the file must match the complete
  // list.
  jobs::save_jobs(*jobs, h.app);
  auto stored = jobs::parse_job_file(slurp(data / "new/folder/jobs.json"));
  ASSERT_TRUE(stored);
  // Both sides pass through the same file form, so whatever `stored_jobs` leaves out of a save is
  // left out of the expected text too.
  EXPECT_EQ(jobs::job_file_text(*stored), jobs::job_file_text(jobs::stored_jobs(jobs::jobs_snapshot(*jobs))));
}

TEST(Preview, AnswersCodeReportAndErrorAndSendsProgress) {
  EngineRig rig;
  const std::string record = rig.dir / "record";
  std::filesystem::create_directories(record);
  struct Case {
    Json step;
    const char* answer;
  };
  // The answer holds the raw exit code and no status. A report, even one from a failed run, makes
  // the error null, and so does an output that is the JSON text `null`. Otherwise the error is the
  // stderr lines without progress, joined by line feeds. Unlike in a job, it is an empty string
  // when there were none, also when stdout was not one JSON text.
  for (const Case& c : {
           Case{{{"exit", 2}, {"stdout", R"({"status":"failed","counts":{}})"}},
                R"({"code":2,"report":{"counts":{},"status":"failed"},"error":null})"},
           Case{{{"exit", 0}, {"stderr", {"disk full"}}}, R"({"code":0,"report":null,"error":"disk full"})"},
           Case{{{"exit", 1}}, R"({"code":1,"report":null,"error":""})"},
           Case{{{"exit", 1}, {"stderr", {"a", "pst split: started", "b"}}},
                R"({"code":1,"report":null,"error":"a\nb"})"},
           Case{{{"exit", 5}, {"stdout", "null"}}, R"({"code":5,"report":null,"error":null})"},
           Case{{{"exit", 0}, {"stdout", "{} x"}}, R"({"code":0,"report":null,"error":""})"},
       }) {
    Json step = c.step;
    step["record"] = record;
    rig.script({{"*", step}});
    auto reply = rig.h.call("preview", Json{{"spec", {{"op", "split"}, {"source", "/m/s.pst"}, {"out_dir", "/d"}}}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(json_text(*reply), c.answer) << step.dump();
  }
  // Holds the arguments of the last case, since all cases record into the same folder. A split
  // preview keeps `--out` and adds `--dry-run`.
  EXPECT_EQ(slurp(record + "/argv.json"),
            R"(["split","--json","--progress","--out","/d","--dry-run","--","/m/s.pst"])");

  rig.script({{"*", {{"stderr", {"pst repair: started", "pst repair: scan 7", "other", "pst repair: copy 1/2"}}}}});
  // Only events after this point count, so progress of the cases above cannot mix in.
  auto before = rig.h.desk.events.sent().size();
  ASSERT_TRUE(rig.h.call("preview", Json{{"spec", repair("/m/a.pst")}}));
  std::vector<std::string> events;
  auto sent = rig.h.desk.events.sent();
  for (std::size_t i = before; i < sent.size(); ++i) events.push_back(sent[i].name + json_text(sent[i].payload));
  EXPECT_EQ(events, (std::vector<std::string>{R"(preview["scan",7,0])", R"(preview["copy",1,2])"}));
  EXPECT_TRUE(rig.h.call("jobs")->empty()) << "a preview queues nothing";
}

TEST(Preview, TheNewestWinsAndCancelStopsIt) {
  EngineRig rig;
  rig.script({{"/m/slow.pst", {{"record", rig.dir.path().string()}, {"sleep_ms", 30000}}},
              {"*", {{"exit", 0}, {"stdout", "{}"}}}});
  // `send` returns at once with the reply pending, while `call` waits for its answer. That lets
  // the second preview start while this one runs.
  auto older = rig.h.send("preview", Json{{"spec", repair("/m/slow.pst")}});
  // The older engine must be running before the newer request goes out; otherwise the test would
  // not show a running preview being replaced.
  ASSERT_TRUE(rig.wait_for_file(rig.dir / "pid"));
  auto newer = rig.h.call("preview", Json{{"spec", repair("/m/quick.pst")}});
  EXPECT_EQ(json_text(*newer), R"({"code":0,"report":{},"error":null})");
  // A replaced preview is still answered, with a null code, so the caller is not left waiting and
  // can tell it from a run that ended by itself.
  EXPECT_EQ(json_text(*rig.h.wait(older)), R"({"code":null,"report":null,"error":null})");

  // Removes the older engine's record, so the next wait can only be met by the new engine.
  std::filesystem::remove(rig.dir / "pid");
  auto cancelled = rig.h.send("preview", Json{{"spec", repair("/m/slow.pst")}});
  ASSERT_TRUE(rig.wait_for_file(rig.dir / "pid"));
  EXPECT_TRUE(rig.h.call("cancel_preview"));
  EXPECT_EQ(json_text(*rig.h.wait(cancelled)), R"({"code":null,"report":null,"error":null})");
  EXPECT_TRUE(rig.h.call("cancel_preview")) << "with nothing running";

  TempDir empty;
  jobs::replace_running_executable(empty.path() / "quellbox");
  EXPECT_EQ(error_of(rig.h.call("preview", Json{{"spec", repair("/m/a.pst")}})), jobs::kEngineMissing);
  // An export has no preview, so the answer is null without an error although the engine is
  // missing at this point. The unknown format is not refused here either.
  EXPECT_EQ(error_of(rig.h.call("preview",
                                Json{{"spec", {{"op", "export"}, {"source", "a"}, {"out", "b"}, {"format", "pdf"}}}})),
            "<resolved: null>");
}

TEST(SaveReport, WritesThePrettyReportWhereTheUserChose) {
  EngineRig rig;
  rig.script({{"*", {{"exit", 0}, {"stdout", R"({"status":"passed","counts":{"a":1}})"}}}});
  jobs::Job job = rig.run(repair("/m/a.pst"));
  rig.h.desk.folders.documents_dir = rig.dir.path() / "Documents";
  const std::string chosen = rig.dir / "saved.json";
  // One answer is prepared, so the dialog of the second save below finds none and counts as
  // cancelled.
  rig.h.desk.dialogs.answer_paths({chosen});
  // The slash, the tab and the two-byte control character U+0085 each become one underscore,
  // giving `a_b.pst__`. Replacement goes by character, not by byte.
  auto saved = rig.h.call("save_report", Json{{"id", job.id}, {"name", "Repair a/b.pst\t\xC2\x85"}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, chosen);
  // Indented by two spaces, with sorted keys and no line feed at the end.
  EXPECT_EQ(slurp(chosen), "{\n  \"counts\": {\n    \"a\": 1\n  },\n  \"status\": \"passed\"\n}");
  auto request = rig.h.desk.dialogs.requests().back();
  EXPECT_EQ(request.kind, test::DialogRequest::Kind::save_file);
  EXPECT_EQ(request.save.suggested_name, "Repair a_b.pst__ report.json");
  EXPECT_EQ(request.save.start_folder, rig.dir.path() / "Documents");
  EXPECT_EQ(request.save.filter, (FileFilter{"Report", {"json"}}));

  EXPECT_TRUE(rig.h.call("save_report", Json{{"id", job.id}, {"name", ""}})->is_null()) << "cancelled";
  EXPECT_EQ(rig.h.desk.dialogs.requests().back().save.suggested_name, " report.json");
  // The count is taken before a request for an unknown job, to show that the report is looked for
  // before the user is asked for a place.
  const auto dialogs = rig.h.desk.dialogs.requests().size();
  EXPECT_EQ(error_of(rig.h.call("save_report", Json{{"id", 99}, {"name", "x"}})), "This job has no report.");
  EXPECT_EQ(rig.h.desk.dialogs.requests().size(), dialogs) << "no dialog without a report";
}

}  // namespace
}  // namespace quellbox::testing
