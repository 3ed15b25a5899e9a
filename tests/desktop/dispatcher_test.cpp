/*
 * Checks the command table, the thread each command answers on, and the promise that a call gets
 * exactly one answer. Calls go out through the harness; a Pending records the answer, how many
 * came and from which thread.
 */
#include <set>

#include "commands/dispatcher.h"
#include "harness.h"

namespace quellbox::testing {
namespace {

TEST(Dispatcher, TableHoldsTheTwentyFourCommandsWithTheirThreads) {
  // Sets, so a name listed twice counts once and the order of the table does not matter.
  std::set<std::string_view> tasks;
  std::set<std::string_view> names;
  for (const auto& command : commands::command_table()) {
    names.insert(command.name);
    if (command.runs == commands::Runs::task) tasks.insert(command.name);
  }
  EXPECT_EQ(names.size(), 24u);
  EXPECT_EQ(tasks, (std::set<std::string_view>{"pick", "save_as", "inspect", "view_open", "view_page", "view_search",
                                               "view_message", "view_attachment", "view_save_attachment", "preview",
                                               "save_report"}));
}

// A main-thread command has answered before the dispatcher returns; a task
// command answers later, from a worker, even when it only rejects its
// arguments.
TEST(Dispatcher, MainThreadCommandsAnswerAtOnceAndTasksFromAWorker) {
  Harness h;
  for (const auto& command : commands::command_table()) {
    std::string name(command.name);
    Pending pending = h.send(name, Json::object());
    if (command.runs == commands::Runs::main_thread) {
      // Asked before the wait below, which would hide a late answer.
      EXPECT_TRUE(pending.answered()) << name;
      EXPECT_EQ(pending.thread(), std::this_thread::get_id()) << name;
    }
    (void)h.wait(pending);
    if (command.runs == commands::Runs::task) {
      EXPECT_NE(pending.thread(), std::this_thread::get_id()) << name;
    }
  }
}

TEST(Responder, AnswersOnceAndRejectsWhenDroppedUnanswered) {
  {
    Pending pending;
    {
      // The inner scope destroys the responder before the count is read, so an extra answer from
      // its destructor would be noticed.
      commands::Responder responder = pending.responder();
      responder.resolve(1);
      responder.resolve(2);
      responder.reject("late");
    }
    EXPECT_EQ(pending.answers(), 1);
    EXPECT_EQ(pending.reply()->dump(), "1");
  }
  {
    Pending pending;
    { commands::Responder dropped = pending.responder(); }
    EXPECT_EQ(pending.answers(), 1);
    EXPECT_EQ(error_of(pending.reply()), commands::kUnanswered);
  }
}

TEST(Dispatcher, UnknownNamesAreLeftToTheShell) {
  Harness h;
  // Near misses in case, spacing and plural: names match exactly or not at all.
  for (const char* name : {"App_info", "app_info ", "", "x", "view_save_attachments", "nothing"}) {
    EXPECT_EQ(error_of(h.call(name)), std::string("command ") + name + " not found") << name;
  }
}

TEST(Dispatcher, AppInfoAnswersVersionSiteAndStoreInOrder) {
  Harness h;
  auto reply = h.call("app_info", Json{{"ignored", 1}});
  ASSERT_TRUE(reply) << reply.error();
  // Compared as text because the order of the keys is part of the answer.
  EXPECT_EQ(reply->dump(), R"({"version":"0.1.3","api":")" QUELLBOX_TEST_SITE R"(","store":false})");
}

}  // namespace
}  // namespace quellbox::testing
