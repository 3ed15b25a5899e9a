// A run's journal: undone, it removes what the run created and still is
// that file, under either name, and nothing else; a live run's journal and
// anything that is not a journal stay.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "support/run_journal.h"

namespace support {
namespace {

namespace fs = std::filesystem;

struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "run-journal-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() { fs::remove_all(path); }
  std::string file(const std::string& name, const std::string& text = "x") const {
    std::ofstream(path + "/" + name) << text;
    return path + "/" + name;
  }
  std::string path;
};

TEST(RunJournal, UndoRemovesWhatTheRunCreatedAndNothingElse) {
  Folder dir;
  const std::string path = dir.path + "/run.split.json";
  {
    auto journal = RunJournal::create(path, "split", nlohmann::json::object());
    ASSERT_TRUE(journal);
    EXPECT_FALSE(RunJournal::create(path, "split", nlohmann::json::object())) << "never over a journal";
    const std::string kept = dir.file("kept.partial");
    (void)journal->created(kept, *identity_at(kept), dir.path + "/kept.pst");
    const std::string renamed = dir.file("renamed.partial");
    (void)journal->created(renamed, *identity_at(renamed), dir.path + "/renamed.pst");
    fs::rename(renamed, dir.path + "/renamed.pst");
    const std::string replaced = dir.file("replaced.partial");
    (void)journal->created(replaced, *identity_at(replaced));
    fs::remove(replaced);
    // The file system may give the inode again at once; its birth time,
    // kept to the kernel's coarse clock, tells the new file apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    dir.file("replaced.partial", "someone else's");
    EXPECT_EQ(undo_journal(path, "split").state, JournalState::live);
    EXPECT_TRUE(fs::exists(kept));
    // A kill while a line is written leaves it cut short.
    std::ofstream(path, std::ios::app) << R"({"created":"/etc/passwd","dev)";
  }
  const Undone undone = undo_journal(path, "split");
  EXPECT_EQ(undone.state, JournalState::undone);
  EXPECT_EQ(undone.removed, (std::vector<std::string>{dir.path + "/kept.partial", dir.path + "/renamed.pst"}));
  EXPECT_FALSE(fs::exists(path));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path)) left.insert(entry.path().filename());
  EXPECT_EQ(left, std::set<std::string>{"replaced.partial"});
}

// A run stopped after saying it is creating a file but before recording it
// (the moment between the writer's O_EXCL create and the line): the file of
// that name born since is the run's; one born before it, a link, or a file
// of two names is not.
TEST(RunJournal, AFileBeingCreatedWhenTheRunStoppedIsTheRunsOnlyIfBornSince) {
  Folder dir;
  const std::string path = dir.path + "/run.split.json";
  const std::string older = dir.file("older.partial", "there before");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  {
    auto journal = RunJournal::create(path, "split", nlohmann::json::object());
    ASSERT_TRUE(journal);
    for (const char* name : {"made.partial", "older.partial", "link.partial", "linked.partial", "claimed.partial"}) {
      ASSERT_TRUE(journal->creating(dir.path + "/" + name));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    dir.file("made.partial");
    fs::create_symlink(older, dir.path + "/link.partial");
    const std::string linked = dir.file("linked.partial");
    fs::create_hard_link(linked, dir.path + "/second-name");
    // Recorded as made, then replaced by another's file of that name.
    const std::string claimed = dir.file("claimed.partial");
    (void)journal->created(claimed, *identity_at(claimed));
    fs::remove(claimed);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    dir.file("claimed.partial", "someone else's");
  }
  if (!identity_at(older)->born_ns) GTEST_SKIP() << "this file system keeps no birth times";
  const Undone undone = undo_journal(path, "split");
  EXPECT_EQ(undone.state, JournalState::undone);
  EXPECT_EQ(undone.removed, (std::vector<std::string>{dir.path + "/made.partial"}));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path)) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"older.partial", "link.partial", "linked.partial", "second-name",
                                         "claimed.partial"}));
}

TEST(RunJournal, WhatIsNotAJournalOfTheKindStays) {
  Folder dir;
  const std::string target = dir.file("target", "mine");
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> cases = {
      {"a link", [&](auto& p) { fs::create_symlink(target, p); }},
      {"a hard link", [&](auto& p) { fs::create_hard_link(target, p); }},
      {"a folder", [&](auto& p) { fs::create_directory(p); }},
      {"other text", [&](auto& p) { std::ofstream(p) << "{\"parts\":[]}\n"; }},
      {"another kind", [&](auto& p) { std::ofstream(p) << "{\"journal\":\"merge\"}\n"; }},
      {"empty", [&](auto& p) { std::ofstream{p}; }},
  };
  for (const auto& [label, make] : cases) {
    SCOPED_TRACE(label);
    const std::string path = dir.path + "/j";
    fs::remove_all(path);
    make(path);
    EXPECT_EQ(undo_journal(path, "split").state, JournalState::foreign);
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
  }
  EXPECT_EQ(undo_journal(dir.path + "/absent", "split").state, JournalState::absent);
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
}

}  // namespace
}  // namespace support
