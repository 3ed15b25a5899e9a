// Nothing outside a run's own files is ever written or removed: what stands
// under a split's journal's or a partial file's name, a file that appears
// under a part's name, a second run writing beside the first, a kill at
// every rename, and names that are not UTF-8. After each case the input is
// unchanged and the folder holds what the rules allow, no more.
#include <gmock/gmock.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <thread>

#include "../builder-tests/external.h"
#include "../common/folder_contents.h"
#include "engine_harness.h"
#include "pstb/store.h"
#include "support/path_json.h"

namespace pst::engine::testing {
namespace {

using ::testing::HasSubstr;

using quellbox::testing::names_in;
const auto listing = quellbox::testing::folder_contents;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// Three folders of `messages`, each message with an attachment, so a part
// takes a moment to write.
std::string save_store(const std::string& path, int messages, std::size_t attachment = 0) {
  pstb::Store s;
  for (int f = 0; f < 3; ++f) {
    pstb::Folder folder{.name = "Folder " + std::to_string(f)};
    for (int m = 0; m < messages; ++m) {
      pstb::Message message = mail("message " + std::to_string(f) + "/" + std::to_string(m));
      if (attachment) message.attachments.push_back({.filename = "a.bin", .data = pattern(attachment, m)});
      folder.messages.push_back(std::move(message));
    }
    s.folders.push_back(std::move(folder));
  }
  return save(pstb::build(s, pstb::Layout::Unicode512), path);
}

Result split(const std::string& in, const std::string& out, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"split", "--json", "--out", out, "--max-items", "10"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"--", in});
  return run_pst(args);
}

bool wait_for(const std::function<bool()>& ready) {
  for (int i = 0; i < 6000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// What stands under the journal's or a part's name, made before the run: it
// refuses the run with PST-E004, and nothing anywhere changes.
TEST(OutputEdges, WhatStandsUnderASplitsNamesRefusesTheRunAndStays) {
  struct Case {
    std::string label;
    std::function<void(const std::string& dir, const std::string& out, const std::string& in)> make;
  };
  const std::string journal = "src.split.json";
  const std::vector<Case> cases = {
      {"journal: a link to the input",
       [&](auto&, auto& out, auto&) { fs::create_symlink("../src.pst", out + "/" + journal); }},
      {"journal: a link to a file elsewhere",
       [&](auto& dir, auto& out, auto&) { fs::create_symlink(dir + "/elsewhere.txt", out + "/" + journal); }},
      {"journal: a dangling link",
       [&](auto& dir, auto& out, auto&) { fs::create_symlink(dir + "/nowhere.txt", out + "/" + journal); }},
      {"journal: a hard link to the input",
       [&](auto&, auto& out, auto& in) { fs::create_hard_link(in, out + "/" + journal); }},
      {"journal: a user's file", [&](auto&, auto& out, auto&) { std::ofstream(out + "/" + journal) << "mine"; }},
      {"journal: a folder", [&](auto&, auto& out, auto&) { fs::create_directory(out + "/" + journal); }},
      {"a part's partial file", [](auto&, auto& out, auto&) { std::ofstream(out + "/src-2.pst.partial") << "mine"; }},
      {"a part", [](auto&, auto& out, auto&) { std::ofstream(out + "/src-3.pst") << "mine"; }},
  };
  TempDir dir;
  const std::string in = save_store(dir / "src.pst", 10);
  const std::string digest = sha256_of(in);
  { std::ofstream(dir / "elsewhere.txt") << "mine"; }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string out = dir / "D";
    fs::remove_all(out);
    fs::create_directory(out);
    c.make(dir.path().string(), out, in);
    const auto before = listing(out);
    const auto around = names_in(dir.path());
    const Result r = split(in, out);
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_EQ(error_codes(r.report), std::vector<std::string>{"PST-E004"}) << r.out;
    EXPECT_EQ(listing(out), before);
    EXPECT_EQ(names_in(dir.path()), around);
    EXPECT_EQ(sha256_of(in), digest);
    EXPECT_EQ(pstb::testing::read_text(dir / "elsewhere.txt"), "mine");
  }
}

// The split's output folder must be there, as every other output's.
TEST(OutputEdges, ASplitRefusesAMissingOutputFolder) {
  TempDir dir;
  const std::string in = save_store(dir / "src.pst", 10);
  const Result r = split(in, dir / "deep/er/path");
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(error_codes(r.report), std::vector<std::string>{"PST-E006"}) << r.out;
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"src.pst"});
  // One new folder beside what exists is made for the parts, and taken away
  // again by a run that keeps none.
  const Result made = split(in, dir / "parts");
  EXPECT_EQ(made.exit, 0) << made.out;
  EXPECT_TRUE(fs::is_directory(dir / "parts"));
  { std::ofstream(dir / "empty.pst") << ""; }
  const Result failed = split(dir / "empty.pst", dir / "none");
  EXPECT_EQ(failed.exit, 1);
  EXPECT_FALSE(fs::exists(dir / "none"));
}

// A run that writes an output another run is writing is refused; the first
// run's partial file stays and it finishes.
TEST(OutputEdges, TwoConvertsToOneOutput) {
  TempDir dir;
  const std::string in = save_store(dir / "in.pst", 300, 20000);
  const std::string out = dir / "out.pst";
  Child first({"convert", "--json", "--out", out, "--", in}, std::nullopt);
  ASSERT_TRUE(wait_for([&] { return fs::exists(out + ".partial"); }));
  const Result second = run_pst({"convert", "--json", "--out", out, "--", in});
  const Result done = first.finish();
  EXPECT_EQ(second.exit, 1);
  EXPECT_EQ(error_codes(second.report), std::vector<std::string>{"PST-E004"}) << second.out;
  EXPECT_THAT(second.report["errors"][0]["message"].get<std::string>(), HasSubstr(out + ".partial"));
  ASSERT_EQ(done.exit, 0) << done.err;
  EXPECT_EQ(done.report["outputs"][0]["sha256"], sha256_of(out));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"in.pst", "out.pst"}));
}

// Killed before each rename of a three-part split, and after the last: the
// journal records what the run made, and the same split run again clears
// it and passes. A stranger's file under a part's name as the run renames
// fails the run and is all that is left beside the input.
TEST(OutputEdges, AKillAtEveryRenameThenASecondRun) {
  TempDir dir;
  const std::string in = save_store(dir / "src.pst", 10);
  const std::string digest = sha256_of(in);
  const std::string out = dir / "D";
  const std::set<std::string> parts = {"src-1.pst", "src-2.pst", "src-3.pst"};
  ScopedEnv preload("LD_PRELOAD", QUELLBOX_KILL_AT_RENAME);
  ScopedEnv asan("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0");
  for (const auto& [when, k] : std::vector<std::pair<const char*, int>>{{"QUELLBOX_KILL_BEFORE_RENAME", 1},
                                                                        {"QUELLBOX_KILL_BEFORE_RENAME", 2},
                                                                        {"QUELLBOX_KILL_BEFORE_RENAME", 3},
                                                                        {"QUELLBOX_KILL_AFTER_RENAME", 3}}) {
    SCOPED_TRACE(std::string(when) + " " + std::to_string(k));
    fs::remove_all(out);
    fs::create_directory(out);
    {
      ScopedEnv kill(when, std::to_string(k));
      const Result killed = split(in, out);
      EXPECT_EQ(killed.exit, 128 + SIGKILL) << killed.err;
    }
    EXPECT_TRUE(fs::exists(out + "/src.split.json"));
    const Result again = split(in, out);
    EXPECT_EQ(again.exit, 0) << again.out;
    EXPECT_EQ(names_in(out), parts);
    EXPECT_EQ(sha256_of(in), digest);
  }
  fs::remove_all(out);
  fs::create_directory(out);
  ScopedEnv take("QUELLBOX_TAKE_BEFORE_RENAME", "2");
  const Result r = split(in, out);
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(error_codes(r.report), std::vector<std::string>{"PST-E004"}) << r.out;
  EXPECT_EQ(names_in(out), std::set<std::string>{"src-2.pst"});
  EXPECT_EQ(pstb::testing::read_text(out + "/src-2.pst"), "stranger");
  EXPECT_EQ(sha256_of(in), digest);
}

// A split of stem "a" stopped while one of stem "a-b" writes into the same
// folder: running "a" again clears only what "a" made.
TEST(OutputEdges, ASplitClearsOnlyItsOwnStem) {
  TempDir dir;
  const std::string small = save_store(dir / "small.pst", 10);
  const std::string big = save_store(dir / "big.pst", 100, 20000);
  const std::string out = dir / "D";
  fs::create_directory(out);
  Child other({"split", "--json", "--out", out, "--max-items", "100", "--name", "a-b", "--", big}, std::nullopt);
  ASSERT_TRUE(wait_for([&] { return fs::exists(out + "/a-b-1.pst.partial"); }));
  {
    ScopedEnv preload("LD_PRELOAD", QUELLBOX_KILL_AT_RENAME);
    ScopedEnv asan("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0");
    ScopedEnv kill("QUELLBOX_KILL_BEFORE_RENAME", "2");
    EXPECT_EQ(split(small, out, {"--name", "a"}).exit, 128 + SIGKILL);
  }
  EXPECT_EQ(split(small, out, {"--name", "a"}).exit, 0);
  const Result r = other.finish();
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_EQ(names_in(out),
            (std::set<std::string>{"a-1.pst", "a-2.pst", "a-3.pst", "a-b-1.pst", "a-b-2.pst", "a-b-3.pst"}));
}

// Names that are not UTF-8 through every operation that writes: the report
// is JSON, and its exact paths find the files.
TEST(OutputEdges, NamesThatAreNotUtf8) {
  const std::string eml = QUELLBOX_SHARED_DIR "/fixtures/eml/Attachments.eml";
  for (const std::string bad : {"\xff", "\xc0\x80", "\xed\xa0\x80"}) {
    SCOPED_TRACE(support::percent_encoded(bad));
    TempDir dir;
    const std::string in = save_store(dir / ("in" + bad + ".pst"), 3);
    const std::string digest = sha256_of(in);
    const std::string parts = dir / ("parts" + bad);
    fs::create_directory(parts);
    const std::string source = dir / ("A" + bad + "B");
    fs::create_directory(source);
    if (fs::exists(eml)) fs::copy_file(eml, source + "/m" + bad + ".eml");
    struct Run {
      std::vector<std::string> args;
      std::vector<std::string> outputs;
    };
    const std::vector<Run> runs = {
        {{"convert", "--json", "--out", dir / ("out" + bad + ".pst"), "--", in}, {dir / ("out" + bad + ".pst")}},
        {{"split", "--json", "--max-items", "3", "--name", "p" + bad, "--out", parts, "--", in},
         {parts + "/p" + bad + "-1.pst", parts + "/p" + bad + "-2.pst", parts + "/p" + bad + "-3.pst"}},
        {{"export", "--json", "--format", "eml", "--out", dir / ("mail" + bad + ".zip"), "--", in},
         {dir / ("mail" + bad + ".zip")}},
        {{"import", "--json", "--out", dir / ("imp" + bad + ".pst"), "--", source}, {dir / ("imp" + bad + ".pst")}},
    };
    for (const Run& run : runs) {
      SCOPED_TRACE(run.args.front());
      const Result r = run_pst(run.args);
      ASSERT_TRUE(r.report.is_object()) << r.exit << " " << r.err;
      EXPECT_TRUE(r.exit == 0 || r.exit == 3) << r.out;
      std::vector<std::string> found;
      for (const Json& output : r.report["outputs"]) {
        const auto path = support::path_at(output, "path");
        ASSERT_TRUE(path);
        EXPECT_TRUE(fs::exists(*path)) << *path;
        found.push_back(*path);
      }
      EXPECT_EQ(found, run.outputs);
      EXPECT_EQ(support::path_at(r.report["inputs"][0], "path"), run.args.back());
    }
    EXPECT_FALSE(fs::exists(parts + "/p" + bad + ".split.json"));
    EXPECT_EQ(sha256_of(in), digest);
  }
}

// A top folder of 250 bytes: the part's name is cut as the ZIP's names
// are, and two folders alike in their first 120 bytes still get a part each.
TEST(OutputEdges, ALongTopFolderNameSplitByFolder) {
  TempDir dir;
  pstb::Store s;
  for (const std::string& name : {std::string(250, 'x'), std::string(249, 'x') + "y", [] {
                                    std::string text;
                                    for (int i = 0; i < 125; ++i) text += "\xC3\xA9";
                                    return text;
                                  }()}) {
    s.folders.push_back({.name = name, .messages = {mail("in folder " + std::to_string(s.folders.size()))}});
  }
  const std::string in = save(pstb::build(s, pstb::Layout::Unicode512), dir / "src.pst");
  const std::string out = dir / "D";
  fs::create_directory(out);
  const Result r = run_pst({"split", "--json", "--by", "folder", "--out", out, "--", in});
  ASSERT_EQ(r.exit, 0) << r.out;
  const auto names = names_in(out);
  EXPECT_EQ(names.size(), 3u);
  for (const std::string& name : names) {
    EXPECT_LE(name.size() + std::string(".partial").size(), 255u) << name;
    EXPECT_TRUE(support::is_utf8(name)) << name;
  }
}

}  // namespace
}  // namespace pst::engine::testing
