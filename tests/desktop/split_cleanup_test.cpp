// A split that does not finish, through the application's real job code and
// the real engine: stopped after its first part, or ended at other moments,
// the application's cleanup leaves the output folder as it was before the
// job, and a second run then writes every part.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "../common/folder_contents.h"
#include "harness.h"
#include "jobs/engine.h"
#include "jobs/jobs.h"
#include "jobs/spec.h"
#include "pstb/store.h"
#include "tempdir.h"

namespace quellbox::testing {
namespace {

namespace fs = std::filesystem;
using jobs::JobStatus;

// The names in a folder, with each file's size: what "as it was" compares.
std::set<std::pair<std::string, std::uintmax_t>> listing(const std::string& folder) {
  std::set<std::pair<std::string, std::uintmax_t>> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    out.emplace(entry.path().filename().string(), entry.is_regular_file() ? entry.file_size() : 0);
  }
  return out;
}

// The real engine as `pst` beside a stand-in executable, and a data folder.
class RealEngineRig {
 public:
  RealEngineRig() : data_env_("QUELLBOX_DATA_DIR", (dir / "data").c_str()) {
    fs::create_directories(dir.path() / "bin");
    fs::create_symlink(QUELLBOX_REAL_ENGINE, dir.path() / "bin" / "pst");
    jobs::replace_running_executable(dir.path() / "bin" / "quellbox");
  }
  ~RealEngineRig() {
    (void)h.desk.main.pump_until([&] { return !state()->lock()->busy; }, std::chrono::seconds(60));
    jobs::replace_running_executable(std::nullopt);
  }
  RealEngineRig(const RealEngineRig&) = delete;
  RealEngineRig& operator=(const RealEngineRig&) = delete;

  std::shared_ptr<jobs::Jobs> state() { return h.app.state<jobs::Jobs>(); }

  std::optional<jobs::Job> job(std::uint64_t id) {
    for (auto& j : jobs::jobs_snapshot(*state())) {
      if (j.id == id) return j;
    }
    return std::nullopt;
  }

  std::uint64_t start(const Json& spec) {
    auto reply = h.call("start_job", Json{{"spec", spec}});
    EXPECT_TRUE(reply) << error_of(reply);
    return reply ? (*reply)["id"].get<std::uint64_t>() : 0;
  }

  jobs::Job wait_finished(std::uint64_t id) {
    const bool done = h.desk.main.pump_until(
        [&] {
          auto j = job(id);
          return j && jobs::is_finished(j->status) && !state()->lock()->busy;
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(done) << "job " << id << " did not finish";
    return job(id).value_or(jobs::Job{});
  }

  bool wait_until(const std::function<bool()>& ready) {
    return h.desk.main.pump_until(ready, std::chrono::seconds(120));
  }

  void cancel(std::uint64_t id) { EXPECT_TRUE(h.call("cancel_job", Json{{"id", id}})); }

  TempDir dir;
  Harness h;

 private:
  ScopedEnv data_env_;
};

// Whether the split of `stem` writing into `out` has recorded the partial
// file of part `part` as its own. A stop between the engine making a file
// and recording it (a moment) leaves that file unclaimed, so the tests stop
// a job only once its journal names what it made.
bool claimed(const std::string& out, const std::string& stem, int part) {
  std::ifstream in(out + "/" + stem + ".split.json", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.find("\"" + out + "/" + stem + "-" + std::to_string(part) + ".pst.partial\"") != std::string::npos;
}

// Three parts of 400 messages, each with an attachment, so that every part
// takes a while to write and prove.
std::string save_source(const TempDir& dir) {
  pstb::Store s;
  pstb::Folder inbox{.name = "Inbox"};
  for (int i = 0; i < 1200; ++i) {
    pstb::Message m{.subject = "message " + std::to_string(i), .body = std::string(2000, 'a' + i % 26)};
    m.attachments.push_back({.filename = "a.bin", .data = pstb::Bytes(20000, static_cast<std::uint8_t>(i))});
    inbox.messages.push_back(std::move(m));
  }
  s.folders.push_back(std::move(inbox));
  const std::string path = dir / "source.pst";
  pstb::build(s, pstb::Layout::Unicode512).save(path);
  return path;
}

Json split_spec(const std::string& source, const std::string& out, const std::optional<std::string>& name) {
  Json spec = {{"op", "split"}, {"source", source}, {"out_dir", out}, {"max_items", 400}};
  if (name) spec["name"] = *name;
  return spec;
}

// The stem the parts are named with: the name given, also when empty, else
// the source's.
std::string stem_of(const std::optional<std::string>& name) { return name ? *name : "source"; }

// The parts a finished run leaves: three, named after the stem, no journal
// and no partial file.
void expect_every_part(const std::string& out, const std::string& stem,
                       const std::set<std::pair<std::string, std::uintmax_t>>& before) {
  std::set<std::string> names;
  for (const auto& [name, size] : listing(out)) names.insert(name);
  for (const auto& [name, size] : before) names.erase(name);
  EXPECT_EQ(names, (std::set<std::string>{stem + "-1.pst", stem + "-2.pst", stem + "-3.pst"}));
}

// The engine names its parts and journal with the stem the application's
// cleanup looks for, for every name and source file name.
TEST(SplitCleanup, TheEngineAndTheApplicationAgreeOnTheStem) {
  TempDir dir;
  pstb::Store s;
  s.folders.push_back({.name = "Inbox", .messages = {{.subject = "one"}, {.subject = "two"}}});
  const auto built = pstb::build(s, pstb::Layout::Unicode512);
  for (const std::string source : {"my.mail.pst", ".pst", "noext", "archive."}) {
    built.save(dir / source);
    for (const std::optional<std::string>& name :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("Arch.ive")}) {
      SCOPED_TRACE(source + " name " + (name ? "'" + *name + "'" : std::string("none")));
      const std::string out = dir / "out";
      fs::remove_all(out);
      fs::create_directories(out);
      Json spec = split_spec(dir / source, out, name);
      spec["max_items"] = 1;
      auto read = jobs::read_spec(spec);
      ASSERT_TRUE(read);
      const std::string journal = jobs::partial_paths(*read).front();
      ASSERT_TRUE(journal.ends_with(".split.json"));
      const std::string stem = fs::path(journal).filename().string().substr(
          0, fs::path(journal).filename().string().size() - std::string(".split.json").size());
      std::string command = std::string(QUELLBOX_REAL_ENGINE) + " split --json --max-items 1 --out '" + out + "'";
      if (name) command += " --name '" + *name + "'";
      command += " -- '" + (dir / source) + "' > '" + (dir / "report.json") + "' 2>/dev/null";
      ASSERT_EQ(std::system(command.c_str()), 0);
      std::ifstream report_file(dir / "report.json");
      const Json report = Json::parse(report_file);
      ASSERT_EQ(report["outputs"].size(), 2u);
      for (const Json& part : report["outputs"]) {
        const std::string file = fs::path(part["path"].get<std::string>()).filename().string();
        EXPECT_TRUE(file.starts_with(stem + "-")) << file << " against the stem '" << stem << "'";
      }
    }
  }
}

TEST(SplitCleanup, StoppedAfterItsFirstPartLeavesTheFolderAsItWas) {
  RealEngineRig rig;
  const std::string source = save_source(rig.dir);
  for (const std::optional<std::string>& name :
       {std::optional<std::string>(), std::optional<std::string>("Archive"), std::optional<std::string>("")}) {
    const std::string stem = stem_of(name);
    SCOPED_TRACE("stem '" + stem + "'");
    const std::string out = rig.dir / ("out-" + stem);
    fs::create_directories(out);
    rig.dir.write("out-" + stem + "/notes.txt", "mine");
    const auto before = listing(out);

    const std::uint64_t id = rig.start(split_spec(source, out, name));
    // The second part's partial file appears once the first has been written and proven.
    ASSERT_TRUE(rig.wait_until([&] { return claimed(out, stem, 2); }));
    EXPECT_TRUE(fs::exists(out + "/" + stem + "-1.pst.partial"));
    EXPECT_FALSE(fs::exists(out + "/" + stem + "-1.pst")) << "no part under its final name before all have passed";
    EXPECT_TRUE(fs::exists(out + "/" + stem + ".split.json"));
    rig.cancel(id);
    EXPECT_EQ(rig.wait_finished(id).status, JobStatus::cancelled);
    EXPECT_EQ(listing(out), before);

    const jobs::Job again = rig.wait_finished(rig.start(split_spec(source, out, name)));
    EXPECT_EQ(again.status, JobStatus::passed) << (again.error ? *again.error : "");
    expect_every_part(out, stem, before);
  }
}

TEST(SplitCleanup, EndedAtAnyMomentLeavesTheFolderAsItWas) {
  RealEngineRig rig;
  const std::string source = save_source(rig.dir);
  // One whole run says how long a run takes.
  const std::string timing = rig.dir / "timing";
  fs::create_directories(timing);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(rig.wait_finished(rig.start(split_spec(source, timing, std::nullopt))).status, JobStatus::passed);
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

  const std::string out = rig.dir / "out";
  fs::create_directories(out);
  rig.dir.write("out/notes.txt", "mine");
  const auto before = listing(out);
  std::mt19937 random(33);
  // Up to just before the end: a stop once the engine has renamed its parts
  // and not yet exited is a finished split the application calls stopped.
  std::uniform_int_distribution<long> moment(0, static_cast<long>(whole.count() * 85 / 100));
  int interrupted = 0;
  for (int round = 0; round < 8; ++round) {
    const long after_ms = moment(random);
    SCOPED_TRACE("stopped after " + std::to_string(after_ms) + " ms of " + std::to_string(whole.count()));
    const std::uint64_t id = rig.start(split_spec(source, out, "Archive"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(after_ms);
    (void)rig.wait_until([&] { return std::chrono::steady_clock::now() >= deadline; });
    rig.cancel(id);
    const jobs::Job ended = rig.wait_finished(id);
    EXPECT_TRUE(ended.status == JobStatus::cancelled || ended.status == JobStatus::passed);
    if (listing(out) == before) {
      ++interrupted;
      continue;
    }
    // The engine finished first (the application may still call the job
    // stopped when the end came within its poll): then every part is there
    // whole, never some of them, and they go before the next round.
    expect_every_part(out, "Archive", before);
    for (int part = 1; part <= 3; ++part) fs::remove(out + "/Archive-" + std::to_string(part) + ".pst");
    EXPECT_EQ(listing(out), before);
  }
  EXPECT_GE(interrupted, 4) << "too few runs were stopped before their end";
  const jobs::Job again = rig.wait_finished(rig.start(split_spec(source, out, "Archive")));
  EXPECT_EQ(again.status, JobStatus::passed) << (again.error ? *again.error : "");
  expect_every_part(out, "Archive", before);
}

// ---- nothing outside the run's own files ----

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const auto contents = quellbox::testing::folder_contents;

// The real engine run from the command line beside the application, as a
// second instance or a script would; answers its exit code when done.
std::future<int> engine_beside(const std::string& args) {
  return std::async(std::launch::async, [args] {
    const std::string command = std::string(QUELLBOX_REAL_ENGINE) + " " + args + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  });
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// What stands under the journal's or a part's name before the job refuses
// it; the job fails and nothing anywhere changes.
TEST(SplitEdges, WhatStandsUnderASplitsNamesStaysAndTheJobFails) {
  RealEngineRig rig;
  pstb::Store s;
  s.folders.push_back({.name = "Inbox", .messages = {{.subject = "one"}, {.subject = "two"}, {.subject = "three"}}});
  const std::string source = rig.dir / "source.pst";
  pstb::build(s, pstb::Layout::Unicode512).save(source);
  const std::string input = bytes_of(source);
  rig.dir.write("elsewhere.txt", "mine");
  fs::create_directories(rig.dir / "data");
  rig.dir.write("data/jobs.json", "[]");
  const std::string journal = "source.split.json";
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> cases = {
      {"journal: a link to the input", [&](auto& out) { fs::create_symlink(source, out + "/" + journal); }},
      {"journal: a link to a file elsewhere",
       [&](auto& out) { fs::create_symlink(rig.dir / "elsewhere.txt", out + "/" + journal); }},
      {"journal: a dangling link",
       [&](auto& out) { fs::create_symlink(rig.dir / "nowhere.txt", out + "/" + journal); }},
      {"journal: a hard link", [&](auto& out) { fs::create_hard_link(source, out + "/" + journal); }},
      {"journal: a user's file", [&](auto& out) { std::ofstream(out + "/" + journal) << "mine"; }},
      {"journal: a folder", [&](auto& out) { fs::create_directory(out + "/" + journal); }},
      {"a part's partial file", [&](auto& out) { std::ofstream(out + "/source-2.pst.partial") << "mine"; }},
  };
  for (const auto& [label, make] : cases) {
    SCOPED_TRACE(label);
    const std::string out = rig.dir / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    make(out);
    const auto before = contents(out);
    auto around = contents(rig.dir.path());
    around.erase("data");
    Json spec = split_spec(source, out, std::nullopt);
    spec["max_items"] = 1;
    EXPECT_EQ(rig.wait_finished(rig.start(spec)).status, JobStatus::failed);
    EXPECT_EQ(contents(out), before);
    auto now = contents(rig.dir.path());
    now.erase("data");
    EXPECT_EQ(now, around);
    EXPECT_EQ(bytes_of(source), input);
    EXPECT_FALSE(fs::exists(rig.dir / "nowhere.txt"));
  }
}

// Files another program or run writes into the output folder while a job
// splits there, then the job is stopped: each stays.
TEST(SplitEdges, AStoppedSplitLeavesWhatOthersWroteBesideIt) {
  RealEngineRig rig;
  const std::string source = save_source(rig.dir);
  const std::string out = rig.dir / "out";
  fs::create_directories(out);
  const auto before = contents(out);

  // A file under a planned part's name, written during the run.
  std::uint64_t id = rig.start(split_spec(source, out, "big"));
  ASSERT_TRUE(rig.wait_until([&] { return claimed(out, "big", 2); }));
  rig.dir.write("out/big-3.pst", "theirs");
  rig.cancel(id);
  EXPECT_EQ(rig.wait_finished(id).status, JobStatus::cancelled);
  auto expected = before;
  expected["big-3.pst"] = "theirs";
  EXPECT_EQ(contents(out), expected);
  fs::remove(out + "/big-3.pst");

  // A second split of the same name while the job runs is refused; stopping
  // the job then leaves the folder as it was.
  id = rig.start(split_spec(source, out, "box"));
  ASSERT_TRUE(rig.wait_until([&] { return claimed(out, "box", 1); }));
  EXPECT_EQ(
      engine_beside("split --json --max-items 400 --name box --out " + quoted(out) + " -- " + quoted(source)).get(), 1);
  rig.cancel(id);
  EXPECT_EQ(rig.wait_finished(id).status, JobStatus::cancelled);
  EXPECT_EQ(contents(out), before);

  // A split of stem "a-b" from the command line beside a job of stem "a":
  // stopping the job leaves the other's files, and it finishes.
  auto other = engine_beside("split --json --max-items 400 --name a-b --out " + quoted(out) + " -- " + quoted(source));
  ASSERT_TRUE(rig.wait_until([&] { return fs::exists(out + "/a-b-1.pst.partial"); }));
  id = rig.start(split_spec(source, out, "a"));
  ASSERT_TRUE(rig.wait_until([&] { return claimed(out, "a", 1); }));
  rig.cancel(id);
  EXPECT_EQ(rig.wait_finished(id).status, JobStatus::cancelled);
  EXPECT_EQ(other.get(), 0);
  expected = before;
  for (int part = 1; part <= 3; ++part) {
    const std::string name = "a-b-" + std::to_string(part) + ".pst";
    EXPECT_TRUE(fs::exists(out + "/" + name)) << name;
    expected[name] = contents(out)[name];
  }
  EXPECT_EQ(contents(out), expected);
}

// The engine killed at each rename of a three-part split, and after the
// last: the job fails, the application's cleanup leaves the folder as it
// was, and the same job again passes.
TEST(SplitEdges, AKillAtEveryRenameThenTheJobAgain) {
  RealEngineRig rig;
  pstb::Store s;
  pstb::Folder inbox{.name = "Inbox"};
  for (int i = 0; i < 30; ++i) inbox.messages.push_back({.subject = "message " + std::to_string(i)});
  s.folders.push_back(std::move(inbox));
  const std::string source = rig.dir / "source.pst";
  pstb::build(s, pstb::Layout::Unicode512).save(source);
  const std::string out = rig.dir / "out";
  fs::create_directories(out);
  rig.dir.write("out/notes.txt", "mine");
  const auto before = contents(out);
  const auto names_before = listing(out);
  Json spec = split_spec(source, out, std::nullopt);
  spec["max_items"] = 10;
  for (const auto& [when, k] : std::vector<std::pair<const char*, int>>{{"QUELLBOX_KILL_BEFORE_RENAME", 1},
                                                                        {"QUELLBOX_KILL_BEFORE_RENAME", 2},
                                                                        {"QUELLBOX_KILL_BEFORE_RENAME", 3},
                                                                        {"QUELLBOX_KILL_AFTER_RENAME", 3}}) {
    SCOPED_TRACE(std::string(when) + " " + std::to_string(k));
    {
      ScopedEnv preload("LD_PRELOAD", QUELLBOX_KILL_AT_RENAME);
      ScopedEnv asan("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0");
      ScopedEnv kill(when, std::to_string(k).c_str());
      EXPECT_EQ(rig.wait_finished(rig.start(spec)).status, JobStatus::failed);
    }
    EXPECT_EQ(contents(out), before);
    EXPECT_EQ(rig.wait_finished(rig.start(spec)).status, JobStatus::passed);
    expect_every_part(out, "source", names_before);
    for (int part = 1; part <= 3; ++part) fs::remove(out + "/source-" + std::to_string(part) + ".pst");
  }
}

// The job list is saved through a new file of its own: a link or a file
// under the old temporary name is neither written through nor removed.
TEST(SplitEdges, TheJobListIsSavedThroughANewFile) {
  RealEngineRig rig;
  pstb::Store s;
  s.folders.push_back({.name = "Inbox", .messages = {{.subject = "one"}}});
  const std::string source = rig.dir / "source.pst";
  pstb::build(s, pstb::Layout::Unicode512).save(source);
  const std::string out = rig.dir / "out";
  fs::create_directories(out);
  fs::create_directories(rig.dir / "data");
  rig.dir.write("elsewhere.txt", "mine");
  fs::create_symlink(rig.dir / "elsewhere.txt", rig.dir / "data/jobs.json.tmp");
  EXPECT_EQ(rig.wait_finished(rig.start(split_spec(source, out, std::nullopt))).status, JobStatus::passed);
  EXPECT_EQ(bytes_of(rig.dir / "elsewhere.txt"), "mine");
  EXPECT_TRUE(fs::is_symlink(rig.dir / "data/jobs.json.tmp"));
  EXPECT_NE(bytes_of(rig.dir / "data/jobs.json").find("Split source.pst"), std::string::npos);
}

}  // namespace
}  // namespace quellbox::testing
