/*
 * Runs short commands by name with JSON arguments through a Harness, then compares the reply with
 * the effects they leave behind. Those effects are calls recorded by a substitute opener, events
 * recorded as sent, and changes to the shared job list or preview flag. The path tests look at
 * real files in a temporary folder. State has to be put in place before a command is called, since
 * the commands read it from the application. The last test builds an application without that
 * state and passes its call in by hand.
 */
#include <filesystem>

#include "commands/files.h"
#include "harness.h"
#include "jobs/jobs.h"
#include "jobs/preview.h"
#include "tempdir.h"

namespace quellbox::testing {
namespace {

using test::OpenerCall;
using Kind = OpenerCall::Kind;

std::string cwd() { return std::filesystem::current_path().string(); }

// A path is made absolute against the current folder, then percent-encoded with its slashes kept.
// Text that looks like an address or an option therefore ends up naming a file: the colon of
// "https:" becomes %3A, and "--help" follows the folder.
TEST(OpenPath, OpensAFileUriNeverABareString) {
  Harness h;
  EXPECT_TRUE(h.call("open_path", Json{{"path", "/tmp/a b#?%.pst"}}));
  EXPECT_TRUE(h.call("open_path", Json{{"path", "https://example.com/x"}}));
  EXPECT_TRUE(h.call("open_path", Json{{"path", "--help"}}));
  EXPECT_EQ(h.desk.opener.calls(), (std::vector<OpenerCall>{
                                       {Kind::open_file, "file:///tmp/a%20b%23%3F%25.pst"},
                                       {Kind::open_file, "file://" + cwd() + "/https%3A//example.com/x"},
                                       {Kind::open_file, "file://" + cwd() + "/--help"},
                                   }));
}

TEST(OpenPath, RevealAndOpenPassTheOpenersFailureOn) {
  Harness h;
  h.desk.opener.fail_with("No application is registered as handling this file");
  EXPECT_EQ(error_of(h.call("open_path", Json{{"path", "/x.pst"}})),
            "No application is registered as handling this file");
  EXPECT_EQ(error_of(h.call("reveal", Json{{"path", "x.pst"}})), "No application is registered as handling this file");
  // Reveal hands over a plain absolute path, not a file URI. The call is recorded even though the
  // opener reports a failure.
  EXPECT_EQ(h.desk.opener.calls().back(), (OpenerCall{Kind::reveal, cwd() + "/x.pst"}));
}

TEST(OpenPath, AnEmptyPathOrOneWithNulOpensNothing) {
  Harness h;
  // The length of 10 keeps the NUL and the text after it. Without it the string would end at
  // "/tmp", an ordinary path.
  for (const std::string& path : {std::string(""), std::string("/tmp\0/evil", 10)}) {
    EXPECT_FALSE(h.call("open_path", Json{{"path", path}}));
    EXPECT_FALSE(h.call("reveal", Json{{"path", path}}));
  }
  EXPECT_TRUE(h.desk.opener.calls().empty());
}

TEST(OpenSite, OpensOnlyPagesOfTheSite) {
  Harness h;
  // A page starts with exactly one slash and is appended to the site's address unchanged. A double
  // slash further on, as in "/a//b", is accepted.
  for (const char* page : {"/", "/pricing", "/help?topic=repair#split", "/a//b"}) {
    EXPECT_TRUE(h.call("open_site", Json{{"path", page}})) << page;
    EXPECT_EQ(h.desk.opener.calls().back(), (OpenerCall{Kind::open_address, std::string(QUELLBOX_TEST_SITE) + page}));
  }
  // Taken after the accepted pages, so an equal count at the end shows that no refused text
  // reached the opener.
  std::size_t opened = h.desk.opener.calls().size();
  for (const char* other : {"", "//evil.example", "pricing", "\\\\evil", "https://evil.example"}) {
    EXPECT_EQ(error_of(h.call("open_site", Json{{"path", other}})), "not a page of the site") << other;
  }
  EXPECT_EQ(h.desk.opener.calls().size(), opened);
}

// Gives the error text when the command fails, so a failure shows up as a mismatch in the caller's
// comparison.
std::string free_path(Harness& h, const std::string& path) {
  auto reply = h.call("free_path", Json{{"path", path}});
  return reply ? reply->get<std::string>() : error_of(reply);
}

TEST(FreePath, SkipsTakenNamesAndPartialFiles) {
  Harness h;
  TempDir dir;
  EXPECT_EQ(free_path(h, dir / "new.pst"), dir / "new.pst");
  dir.write("mail.pst");
  EXPECT_EQ(free_path(h, dir / "mail.pst"), dir / "mail (2).pst");
  // A partial file takes the number of its final name: 2 is used up here although "mail (2).pst"
  // does not exist, and the answer moves on to 3.
  dir.write("mail (2).pst.partial");
  EXPECT_EQ(free_path(h, dir / "mail.pst"), dir / "mail (3).pst");
  dir.write("writing.pst.partial");
  EXPECT_EQ(free_path(h, dir / "writing.pst"), dir / "writing (2).pst");
  // The system would read a NUL as the end of the path: such a text names
  // no file, so it is free, not the file before the NUL.
  std::string nul = dir / "mail.pst" + std::string(1, '\0') + "x";
  EXPECT_EQ(free_path(h, nul), nul);
  // A link counts by what it points at; a dangling one is free.
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling.pst");
  EXPECT_EQ(free_path(h, dir / "dangling.pst"), dir / "dangling.pst");
}

TEST(FreePath, SplitsTheFileNameAtItsLastDot) {
  Harness h;
  TempDir dir;
  struct Case {
    const char* taken;
    const char* free;
  };
  // The number goes before the last dot, except when that dot opens the name: ".pst" counts as all
  // stem. In "mail." the extension is empty, so the dot stays at the end.
  for (const Case& c : {Case{"archive", "archive (2)"}, Case{"a.b.c", "a.b (2).c"}, Case{".pst", ".pst (2)"},
                        Case{"mail.", "mail (2)."}}) {
    dir.write(c.taken);
    EXPECT_EQ(free_path(h, dir / c.taken), dir / c.free) << c.taken;
  }
  // A trailing separator starts no new component.
  std::filesystem::create_directory(dir / "out.d");
  EXPECT_EQ(free_path(h, dir / "out.d/"), dir / "out (2).d");
}

TEST(FreePath, AnswersThePathWhenEveryNumberIsTaken) {
  Harness h;
  TempDir dir;
  dir.write("full.pst");
  for (int n = 2; n <= 9999; ++n) {
    // Every other one as a partial file: both kinds count as taken.
    dir.write("full (" + std::to_string(n) + ").pst" + (n % 2 ? ".partial" : ""));
  }
  // Numbers run from 2 to 9999. With all of them used the command answers the taken path itself,
  // not an error, so an answer alone does not prove that the path is free.
  EXPECT_EQ(free_path(h, dir / "full.pst"), dir / "full.pst");
  // 9999 is odd, so the loop made it as a partial file.
  std::filesystem::remove(dir / "full (9999).pst.partial");
  EXPECT_EQ(free_path(h, dir / "full.pst"), dir / "full (9999).pst");
}

jobs::Job job(std::uint64_t id, jobs::JobStatus status) {
  jobs::Job j;
  j.id = id;
  j.op = "repair";
  j.title = "Repair a.pst";
  j.outputs = {"C:\\out\\a.pst"};
  j.status = status;
  // Ties the time to the id, which is why job 3 shows 1003 in the expected JSON.
  j.queued_at = 1000 + id;
  return j;
}

// Starts each test with one job in each of four states. A job's place in the snapshot is its id
// minus one, and only the running job has a stop flag.
class CancelJob : public ::testing::Test {
 protected:
  CancelJob() {
    auto list = jobs->lock();
    list->jobs = {job(1, jobs::JobStatus::passed), job(2, jobs::JobStatus::running), job(3, jobs::JobStatus::waiting),
                  job(4, jobs::JobStatus::cancelled)};
    list->stop_flags[2] = running_flag;
    list->next_id = 4;
  }

  std::vector<jobs::Job> snapshot() { return jobs::jobs_snapshot(*jobs); }

  Harness h;
  // Initialised after h, which it reads, and before the constructor body that fills the list. Keep
  // the members in this order.
  std::shared_ptr<jobs::Jobs> jobs = h.app.state<jobs::Jobs>();
  jobs::StopFlag running_flag = jobs::make_stop_flag();
};

TEST_F(CancelJob, WithdrawsAWaitingJobAndSendsItWhole) {
  std::uint64_t before = jobs::now_ms();
  auto reply = h.call("cancel_job", Json{{"id", 3}});
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->is_null());
  auto after = snapshot();
  EXPECT_EQ(after[2].status, jobs::JobStatus::cancelled);
  ASSERT_TRUE(after[2].finished_at);
  EXPECT_GE(*after[2].finished_at, before);
  // The job was withdrawn before it ran, so it gets an end time but no start time.
  EXPECT_FALSE(after[2].started_at);
  auto sent = h.desk.events.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "job");
  EXPECT_EQ(sent[0].payload.dump(),
            R"({"id":3,"op":"repair","title":"Repair a.pst","outputs":["C:\\out\\a.pst"],"status":"cancelled",)"
            R"("stage":null,"done":0,"total":0,"queued_at":1003,"started_at":null,"finished_at":)" +
                std::to_string(*after[2].finished_at) + R"(,"report":null,"error":null})");
  EXPECT_FALSE(running_flag->load());
}

TEST_F(CancelJob, AsksARunningJobToStopAndChangesNothingElse) {
  auto before = snapshot();
  EXPECT_TRUE(h.call("cancel_job", Json{{"id", 2}}));
  // Cancelling a running job only raises its flag. The status stays as it was and no event goes
  // out.
  EXPECT_TRUE(running_flag->load());
  EXPECT_EQ(snapshot()[1].status, jobs::JobStatus::running);
  EXPECT_TRUE(h.desk.events.sent().empty());
}

TEST_F(CancelJob, LeavesFinishedAndUnknownJobsAlone) {
  // Covers a passed job, a cancelled one and an id that is not in the list. Each call still
  // succeeds.
  for (std::uint64_t id : {1, 4, 99}) EXPECT_TRUE(h.call("cancel_job", Json{{"id", id}}));
  auto after = snapshot();
  EXPECT_EQ(after[0].status, jobs::JobStatus::passed);
  EXPECT_FALSE(after[0].finished_at);
  EXPECT_EQ(after[3].status, jobs::JobStatus::cancelled);
  EXPECT_TRUE(h.desk.events.sent().empty());
}

TEST_F(CancelJob, UsesAPoisonedListAndIgnoresAFailedEvent) {
  // The exception destroys the guard while the lock is held, which poisons the list. It is caught
  // inside the thread because an exception that leaves a thread ends the program.
  std::thread([&] {
    try {
      auto list = jobs->lock();
      throw std::runtime_error("a job's thread failed");
    } catch (const std::runtime_error&) {
    }
  }).join();
  ASSERT_TRUE(jobs->lock().poisoned());
  h.desk.events.fail_with("no web view");
  EXPECT_TRUE(h.call("cancel_job", Json{{"id", 3}}));
  EXPECT_EQ(snapshot()[2].status, jobs::JobStatus::cancelled);
}

TEST(CancelPreview, StopsThePreviewOnce) {
  Harness h;
  auto preview = h.app.state<jobs::Preview>();
  auto flag = jobs::make_stop_flag();
  *preview->lock() = flag;
  EXPECT_TRUE(h.call("cancel_preview"));
  EXPECT_TRUE(flag->load());
  // The first call takes the flag out, so the second finds nothing to stop and still succeeds.
  EXPECT_FALSE(preview->lock()->has_value());
  EXPECT_TRUE(h.call("cancel_preview"));
}

TEST(CancelPreview, DoesNothingOnAPoisonedLock) {
  Harness h;
  auto preview = h.app.state<jobs::Preview>();
  auto flag = jobs::make_stop_flag();
  try {
    // Declared inside the try block so that the exception unwinds it and poisons the lock. The
    // flag is already stored by then, yet the command leaves it unset.
    auto held = preview->lock();
    *held = flag;
    throw std::runtime_error("the preview's task failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(h.call("cancel_preview"));
  EXPECT_FALSE(flag->load());
  auto held = preview->lock_unpoisoned();
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "poisoned lock: another task failed inside");
}

TEST(SharedState, ACommandWhoseStateIsMissingIsRefused) {
  test::TestDesktop desk;
  commands::App bare(desk.desktop());
  Pending pending;
  commands::CommandCall call;
  call.command = "cancel_job";
  // The id is well formed, so the refusal comes from the missing state and not from the arguments.
  call.payload = Json{{"id", 1}};
  call.app = &bare;
  call.responder = pending.responder();
  commands::answer_call(std::move(call));
  EXPECT_EQ(error_of(pending.reply()), "state not managed for command `cancel_job`");
}

}  // namespace
}  // namespace quellbox::testing
