/*
 * Runs the pick and save_as commands against scripted dialogs and checks both sides: the request
 * the dialog received and the reply made from what was chosen. Answers are queued before the call
 * that uses them, one per dialog; a dialog with nothing queued counts as cancelled. The newest
 * request is then read from the back of the recorded list.
 */
#include <set>

#include "commands/file_dialogs.h"
#include "harness.h"

namespace quellbox::testing {
namespace {

using Request = test::DialogRequest;

Reply pick(Harness& h, const std::string& what, bool multiple) {
  return h.call("pick", Json{{"what", what}, {"multiple", multiple}});
}

TEST(Pick, OffersTheOneFilterOfWhat) {
  Harness h;
  struct Case {
    const char* what;
    FileFilter filter;
  };
  const FileFilter all{"Mail files", {"pst", "ost", "eml", "msg", "mbox", "mbx"}};
  // Names are matched by exact text. "PST", the empty string and "folders" are unknown and fall
  // back to the filter for all mail files; "folders" does not open the folder chooser, which
  // answers to "folder" alone.
  for (const Case& c : {Case{"pst", {"Outlook data file", {"pst"}}}, Case{"ost", {"Outlook offline file", {"ost"}}},
                        Case{"pstost", {"Outlook data file", {"pst", "ost"}}},
                        Case{"mailfiles", {"Mail files", {"eml", "msg", "mbox", "mbx"}}}, Case{"PST", all},
                        Case{"", all}, Case{"folders", all}}) {
    // Nothing is queued, so the dialog is cancelled; the call still succeeds, and its request is
    // what matters here.
    ASSERT_TRUE(pick(h, c.what, true));
    auto request = h.desk.dialogs.requests().back();
    EXPECT_EQ(request.kind, Request::Kind::open_files) << c.what;
    EXPECT_EQ(request.open.filter, c.filter) << c.what;
    EXPECT_TRUE(request.open.multiple);
  }
}

TEST(Pick, AnswersTheChosenPathsInOrder) {
  Harness h;
  h.desk.dialogs.answer_paths({"/m/b.pst", "/m/a.pst"});
  auto reply = pick(h, "pst", true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dump(), R"(["/m/b.pst","/m/a.pst"])");
}

TEST(Pick, TheFolderChooserAndTheSingleDialogGiveOnePathAtMost) {
  Harness h;
  // Two paths are offered on purpose: the folder chooser keeps the first even though the call
  // asked for multiple.
  h.desk.dialogs.answer_paths({"/m", "/n"});
  auto folder = pick(h, "folder", true);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->dump(), R"(["/m"])");
  EXPECT_EQ(h.desk.dialogs.requests().back().kind, Request::Kind::choose_folder);

  h.desk.dialogs.answer_paths({"/m/a.pst", "/m/b.ost"});
  auto single = pick(h, "pstost", false);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->dump(), R"(["/m/a.pst"])");
  EXPECT_FALSE(h.desk.dialogs.requests().back().open.multiple);
}

TEST(Pick, AddressesBecomePathsOrAreLeftOut) {
  Harness h;
  // Of five items three survive. A file address is decoded, so %20 becomes a space, and its scheme
  // may be in capitals. It may name no host or localhost; one on "server" is left out, as is the
  // https address. The byte FF is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD.
  h.desk.dialogs.answer({{ChosenItem::Kind::address, "file:///m/a%20b.pst"},
                         {ChosenItem::Kind::address, "https://example.com/c.pst"},
                         {ChosenItem::Kind::address, "file://server/share/d.pst"},
                         {ChosenItem::Kind::address, "FILE://localhost/m/e.pst"},
                         {ChosenItem::Kind::path, "/m/\xff.pst"}});
  auto reply = pick(h, "pst", true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dump(), "[\"/m/a b.pst\",\"/m/e.pst\",\"/m/\xEF\xBF\xBD.pst\"]");
}

TEST(Dialogs, ACancelledOrDroppedDialogAnswersTheEmptyValue) {
  Harness h;
  EXPECT_EQ(pick(h, "pst", false)->dump(), "[]");
  EXPECT_EQ(h.call("save_as", Json{{"path", "/m/a.pst"}, {"what", "pst"}})->dump(), "null");
  // A dropped dialog goes away without ever answering. The call must still finish, with the same
  // value as a cancel: an empty list for pick, null for save_as.
  h.desk.dialogs.drop_next();
  EXPECT_EQ(pick(h, "folder", false)->dump(), "[]");
  h.desk.dialogs.drop_next();
  EXPECT_EQ(h.call("save_as", Json{{"path", "/m/a.pst"}, {"what", "pst"}})->dump(), "null");
}

TEST(SaveAs, StartsInTheParentAndSuggestsTheFileName) {
  Harness h;
  struct Case {
    const char* path;
    const char* what;
    std::optional<std::string> start;
    std::optional<std::string> name;
    FileFilter filter;
  };
  const FileFilter zip{"ZIP archive", {"zip"}};
  const FileFilter pst{"Outlook data file", {"pst"}};
  // Parent and name are independent. "archive.pst" has an empty parent, which differs from none;
  // "/home/u/Mail/.." has a parent but no name to suggest. A trailing slash is ignored, so
  // "/home/u/Mail/" suggests "Mail" in "/home/u". Only the exact "zip" selects the ZIP filter.
  for (const Case& c : {
           Case{"/home/u/Mail/archive.pst", "zip", "/home/u/Mail", "archive.pst", zip},
           Case{"/home/u/Mail/archive.pst", "ZIP", "/home/u/Mail", "archive.pst", pst},
           Case{"/", "pst", std::nullopt, std::nullopt, pst},
           Case{"archive.pst", "pst", "", "archive.pst", pst},
           Case{"/home/u/Mail/..", "pst", "/home/u/Mail", std::nullopt, pst},
           Case{"/home/u/Mail/", "pst", "/home/u", "Mail", pst},
           Case{"", "pst", std::nullopt, std::nullopt, pst},
       }) {
    ASSERT_TRUE(h.call("save_as", Json{{"path", c.path}, {"what", c.what}}));
    auto request = h.desk.dialogs.requests().back();
    ASSERT_EQ(request.kind, Request::Kind::save_file);
    // Turned into an optional string so that no start folder and an empty one stay apart in the
    // comparison.
    auto start =
        request.save.start_folder ? std::optional<std::string>(request.save.start_folder->string()) : std::nullopt;
    EXPECT_EQ(start, c.start) << c.path;
    EXPECT_EQ(request.save.suggested_name, c.name) << c.path;
    EXPECT_EQ(request.save.filter, c.filter) << c.path;
  }
}

TEST(SaveAs, AnswersTheChosenLocalPathOnly) {
  Harness h;
  h.desk.dialogs.answer_paths({"/out/new.zip"});
  EXPECT_EQ(h.call("save_as", Json{{"path", "a.zip"}, {"what", "zip"}})->dump(), R"("/out/new.zip")");
  // An address that is no local file gives null, the same reply as a cancel.
  h.desk.dialogs.answer({{ChosenItem::Kind::address, "smb://server/new.zip"}});
  EXPECT_EQ(h.call("save_as", Json{{"path", "a.zip"}, {"what", "zip"}})->dump(), "null");
}

// Two dialogs asked together are both shown; nothing serialises them.
TEST(Dialogs, ConcurrentCallsEachGetTheirDialog) {
  Harness h;
  h.desk.dialogs.answer_paths({"/a"});
  h.desk.dialogs.answer_paths({"/b"});
  Pending first = h.send("pick", Json{{"what", "pst"}, {"multiple", false}});
  Pending second = h.send("pick", Json{{"what", "pst"}, {"multiple", false}});
  // Both calls are sent before either is waited for, and either may take the first queued answer,
  // so the replies are compared as a set.
  std::set<std::string> answers{h.wait(first)->dump(), h.wait(second)->dump()};
  EXPECT_EQ(answers, (std::set<std::string>{R"(["/a"])", R"(["/b"])"}));
}

}  // namespace
}  // namespace quellbox::testing
