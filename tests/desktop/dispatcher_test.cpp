#include "commands/dispatcher.h"

#include <set>

#include "harness.h"

namespace quellbox::testing {
namespace {

TEST(Dispatcher, TableHoldsTheTwentyFourCommandsWithTheirThreads) {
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

TEST(Dispatcher, UnknownNamesAreLeftToTheShell) {
  Harness h;
  for (const char* name : {"App_info", "app_info ", "", "x", "view_save_attachments", "nothing"}) {
    EXPECT_EQ(error_of(h.call(name)), std::string("command ") + name + " not found") << name;
  }
}

TEST(Dispatcher, AppInfoAnswersVersionSiteAndStoreInOrder) {
  Harness h;
  auto reply = h.call("app_info", Json{{"ignored", 1}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), R"({"version":"0.1.3","api":")" QUELLBOX_TEST_SITE R"(","store":false})");
}

}  // namespace
}  // namespace quellbox::testing
