/*
 * Checks which calls the origin guard turns away, judged by the Origin and Referer headers alone.
 * Each test sends commands through `Harness::call` with headers of its own in place of the page's
 * and compares the error text with the guard's one refusal. A table of header sets fixes the
 * matching rules; the two tests after it show that the refusal comes before any other error and
 * holds for the whole command table. The test desktop's records of dialogs and opened items show
 * that a refused call had no effect.
 */
#include "commands/dispatcher.h"
#include "commands/guard.h"
#include "harness.h"

namespace quellbox::testing {
namespace {

constexpr const char* kRefused = "Not available to a message.";

// `name` becomes the end of the generated test name, so it must be unique and made of letters,
// digits and underscores.
struct GuardCase {
  const char* name;
  Headers headers;
  bool refused;
};

class Guard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(Guard, RefusesTheMessageFrameAndOpaqueOriginsOnly) {
  Harness h;
  // `app_info` succeeds with empty arguments, so a failure in this test comes from the headers.
  auto reply = h.call("app_info", Json::object(), GetParam().headers);
  if (GetParam().refused) {
    EXPECT_EQ(error_of(reply), kRefused);
  } else {
    EXPECT_TRUE(reply) << error_of(reply);
  }
}

// Matching ignores case and outer blanks and tabs. `null` must be the whole value, while
// `mailview:` and `http(s)://mailview.localhost` match as prefixes, so a longer host or a port is
// refused too. An Origin that is blank or holds control or non-ASCII bytes matches nothing, and
// the Referer is still judged. Of repeated headers the first one counts.
INSTANTIATE_TEST_SUITE_P(
    Headers, Guard,
    ::testing::Values(
        GuardCase{"no_headers", {}, false}, GuardCase{"page", page_headers(), false},
        GuardCase{"null", {{"Origin", "null"}}, true},
        GuardCase{"null_mixed_case_padded", {{"Origin", " \tNuLL\t "}}, true},
        GuardCase{"null_slash", {{"Origin", "null/"}}, false}, GuardCase{"nulls", {{"Origin", "nulls"}}, false},
        GuardCase{"mailview_scheme", {{"Origin", "mailview://localhost"}}, true},
        GuardCase{"mailview_capitals", {{"Origin", "MAILVIEW:anything"}}, true},
        GuardCase{"mailview_bare_prefix", {{"Origin", "mailview:"}}, true},
        GuardCase{"http_mailview", {{"Origin", "http://mailview.localhost"}}, true},
        GuardCase{"https_mailview_longer_host", {{"Origin", "https://mailview.localhostess"}}, true},
        GuardCase{"https_mailview_port", {{"Origin", "https://MailView.localhost:8080"}}, true},
        GuardCase{"mailview_elsewhere", {{"Origin", "app://mailview.localhost"}}, false},
        GuardCase{
            "referer_http_mailview", {{"Origin", "app://localhost"}, {"Referer", "http://mailview.localhost/x"}}, true},
        GuardCase{
            "referer_mailview_scheme", {{"Origin", "app://localhost"}, {"Referer", "mailview://localhost/"}}, true},
        GuardCase{"referer_null", {{"Referer", "null"}}, true},
        GuardCase{"origin_del_byte", {{"Origin", "null\x7f"}}, false},
        GuardCase{"origin_non_ascii", {{"Origin", "mailview:\xC3\xA9"}}, false},
        GuardCase{"origin_control_byte", {{"Origin", "null\n"}}, false},
        GuardCase{"origin_non_ascii_then_referer", {{"Origin", "\x80"}, {"Referer", "mailview:x"}}, true},
        GuardCase{"origin_blank_then_referer", {{"Origin", " \t "}, {"Referer", " NULL"}}, true},
        GuardCase{"origin_blank_only", {{"Origin", " \t "}}, false},
        GuardCase{"header_names_any_case", {{"oRiGiN", "null"}}, true},
        GuardCase{"first_value_counts", {{"Origin", "app://localhost"}, {"origin", "null"}}, false},
        GuardCase{"first_value_refused", {{"Origin", "null"}, {"Origin", "app://localhost"}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Guard, RefusesBeforeTheNameOrTheArgumentsAreLookedAt) {
  Harness h;
  // These three calls would otherwise fail or act in different ways: an unknown name, a text id,
  // and raw bytes for `pick`. The same refusal for all of them shows that the guard runs first.
  Headers frame{{"Origin", "null"}};
  EXPECT_EQ(error_of(h.call("no_such_command", Json::object(), frame)), kRefused);
  EXPECT_EQ(error_of(h.call("cancel_job", Json{{"id", "x"}}, frame)), kRefused);
  EXPECT_EQ(error_of(h.call("pick", commands::RawBytes{"\x01"}, frame)), kRefused);
  EXPECT_TRUE(h.desk.dialogs.requests().empty());
}

// The window's transport forwards the page's real headers; a call from the
// message frame carries its own origin, in either spelling of the scheme.
TEST(Guard, RefusesEveryCommandFromTheMessageFrame) {
  Harness h;
  for (const char* frame : {"mailview://localhost", "http://mailview.localhost"}) {
    // Walking the table covers a newly added command without a change here. The second call has no
    // Origin at all, so the Referer must be enough by itself.
    for (const auto& command : commands::command_table()) {
      std::string name(command.name);
      EXPECT_EQ(error_of(h.call(name, Json::object(), {{"Origin", frame}})), kRefused) << name << " " << frame;
      EXPECT_EQ(error_of(h.call(name, Json::object(), {{"Referer", std::string(frame) + "/"}})), kRefused)
          << name << " " << frame;
    }
  }
  EXPECT_TRUE(h.desk.dialogs.requests().empty());
  EXPECT_TRUE(h.desk.opener.calls().empty());
}

}  // namespace
}  // namespace quellbox::testing
