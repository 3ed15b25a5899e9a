// The `inspect` command as the page calls it, and quellbox-inspect, which
// prints the same answer for a shell.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "commands/inspect.h"
#include "harness.h"
#include "pst/reader/check.h"
#include "pstb/store.h"
#include "quellbox/json_text.h"
#include "tempdir.h"

// POSIX leaves this declaration to the program. `run_tool` passes it on so that the tool runs in
// the test's environment.
extern char** environ;

namespace quellbox::testing {
namespace {

// The start of the message for an input that cannot be opened; the system's or the reader's reason
// follows it.
constexpr std::string_view kCannotRead = "PST-I001: cannot read input: ";

// A small sound store on disk.
std::string save_store(const TempDir& dir, const std::string& name, std::optional<std::string> password = {}) {
  pstb::Store s;
  s.password = std::move(password);
  s.folders = {pstb::Folder{.name = "Inbox", .messages = {{.subject = "Hi", .body = "Hello"}}}};
  const std::string path = dir / name;
  pstb::build(s, pstb::Layout::Unicode512).save(path);
  return path;
}

// `password_json` is raw JSON text, so a caller can send null, an empty text or a real one;
// nullptr leaves the member out. The closing brace is cut off and the member appended:
// `{"path":"/a"}` with `null` becomes `{"path":"/a","password":null}`.
Json inspect_payload(const std::string& path, const char* password_json = nullptr) {
  std::string text = Json{{"path", path}}.dump();
  if (password_json != nullptr) text = text.substr(0, text.size() - 1) + R"(,"password":)" + password_json + "}";
  return Json::parse(text);
}

// The failure report's errors, in full, for a reason text.
void expect_failure_report(const Answer& answer) {
  EXPECT_EQ(answer["status"], "failed");
  EXPECT_TRUE(answer["input"].is_null());
  EXPECT_TRUE(answer["format"].is_null());
  EXPECT_TRUE(answer["store"].is_null());
  EXPECT_EQ(answer["errors_total"], 1);
  // Fatal, because the next lines index the first error.
  ASSERT_EQ(answer["errors"].size(), 1u);
  EXPECT_EQ(answer["errors"][0]["code"], "PST-I001");
  EXPECT_TRUE(answer["errors"][0]["message"].get<std::string>().starts_with(kCannotRead));
  EXPECT_EQ(answer["warnings"], Answer::array());
  for (const char* check : {"blocks", "nodes", "allocation_maps"})
    EXPECT_EQ(answer["integrity"][check].dump(), R"({"checked":0,"failed":0,"ran":false,"total":0})");
}

TEST(Inspect, AnswersTheReportWithItsMembersInNameOrder) {
  TempDir dir;
  const std::string path = save_store(dir, "sound.pst");
  Harness h;
  auto reply = h.call("inspect", inspect_payload(path));
  ASSERT_TRUE(reply) << reply.error();
  // Compared as text, so the order of members and the form of numbers count as well as the values.
  EXPECT_EQ(json_text(*reply), json_text(Answer(pst::to_json(pst::inspect_path(path, pst::make_open_options())))));
  EXPECT_EQ((*reply)["input"]["path"], path);
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"engine_version", "errors", "errors_total", "format", "input", "integrity",
                                            "operation", "schema_version", "status", "store", "warnings"}));
}

TEST(Inspect, WhatCannotBeOpenedResolvesWithTheFailureReport) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Harness h;
  struct Case {
    std::string path;
    std::string reason;
  };
  // The empty path is reported like a missing file, and a directory and a FIFO each get a reason
  // of their own. All four resolve: an unreadable input is a report, not a rejected call.
  for (const Case& c : {Case{dir / "missing.pst", "No such file or directory"}, Case{"", "No such file or directory"},
                        Case{dir.path().string(), "Is a directory"}, Case{fifo, "not a regular file"}}) {
    SCOPED_TRACE(c.path);
    // A FIFO without a writer would block an open that waits for one.
    const auto started = std::chrono::steady_clock::now();
    auto reply = h.call("inspect", inspect_payload(c.path));
    // Well under the 20 seconds `Harness::wait` allows, so a blocked open shows up as slowness and
    // not just as a missing answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_TRUE(reply) << reply.error();
    expect_failure_report(*reply);
    EXPECT_EQ((*reply)["errors"][0]["message"], std::string(kCannotRead) + c.reason);
  }
}

// No password, null and the empty text are one case; the password itself
// is nowhere in the answer.
TEST(Inspect, APasswordMissingNullOrEmptyIsNoPassword) {
  TempDir dir;
  const std::string path = save_store(dir, "locked.pst", "s3cret-word");
  Harness h;
  auto missing = h.call("inspect", inspect_payload(path));
  ASSERT_TRUE(missing) << missing.error();
  // The second value is the JSON text `""`, an empty string.
  for (const char* password : {"null", R"("")"}) {
    auto reply = h.call("inspect", inspect_payload(path, password));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, *missing) << password;
  }
  // Only the store is closed to a check without the password.
  EXPECT_EQ((*missing)["errors"][0]["message"],
            "folder tree could not be built: PST-M008: the PST is password-protected: give its password to open it");
  // The block check runs without the password; it is the folder tree that needs it.
  EXPECT_EQ((*missing)["integrity"]["blocks"]["ran"], true);
  // The wrong password contains the right one's `s3cret`, so the search below would find either of
  // them if a report repeated it. The report does repeat the path, which is why the file name must
  // stay free of that text.
  auto wrong = h.call("inspect", inspect_payload(path, R"("not-the-s3cret-word")"));
  auto right = h.call("inspect", inspect_payload(path, R"("s3cret-word")"));
  ASSERT_TRUE(wrong && right);
  EXPECT_EQ((*wrong)["errors"][0]["code"], "PST-M009");
  EXPECT_EQ((*right)["status"], "passed");
  EXPECT_EQ(json_text(*right).find("s3cret"), std::string::npos);
  EXPECT_EQ(json_text(*wrong).find("s3cret"), std::string::npos);
}

TEST(Inspect, TwoChecksOfOneFileAtOnceAgree) {
  TempDir dir;
  const std::string path = save_store(dir, "shared.pst");
  Harness h;
  // Both calls are sent before either is waited for, so the second does not depend on the first
  // having been answered.
  auto first = h.send("inspect", inspect_payload(path));
  auto second = h.send("inspect", inspect_payload(path));
  auto a = h.wait(first);
  auto b = h.wait(second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)["status"], "passed");
}

// The status stays -1 when the pipes or the spawn fail, and is -1 when a signal ended the tool, so
// it cannot pass for an expected exit status.
struct ToolRun {
  int status = -1;
  std::string out;
};

// Runs quellbox-inspect with `args`, `input` on its standard input.
ToolRun run_tool(const std::vector<std::string>& args, const std::string& input = "") {
  int in[2], out[2];
  // Close-on-exec keeps the original pipe ends out of the tool; the copies made by dup2 below lose
  // the flag and stay open. Without it the tool would hold the write end of its own standard input
  // and never see its end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Standard error is dropped, so `out` holds standard output alone.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> all = {QUELLBOX_INSPECT_TOOL};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers go into the strings of `all`, which must not change until the spawn is done.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The parent then closes the tool's two ends. While it held `out[1]` itself, the read loop below
  // would never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ToolRun run;
  if (spawned == 0) {
    // The whole input is written before any output is read, which works because the tests send a
    // few bytes that fit in the pipe's buffer. The `(void)!` silences the unused-result warning.
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    char buffer[4096];
    // Reading to the end comes before `waitpid`: a tool with more output than the pipe holds would
    // block on writing while the parent waited for its exit.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
      run.out.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    ::close(in[1]);
  }
  ::close(out[0]);
  return run;
}

TEST(InspectTool, PrintsTheCommandsAnswer) {
  TempDir dir;
  const std::string path = save_store(dir, "tool.pst", "pw");
  const std::string missing = dir / "missing.pst";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string path;
    std::optional<std::string> password;
    int status;  // 3 for a report that says "failed"
  };
  // The first case is the protected store with no password. In the second the password is the
  // first line of standard input, and `ignored` must not join it. In the third `--` ends the
  // options and the missing file fails whatever the password.
  for (const Case& c :
       {Case{{path}, "", path, std::nullopt, 3}, Case{{path, "--password-stdin"}, "pw\nignored\n", path, "pw", 0},
        Case{{"--password-stdin", "--", missing}, "x", missing, "x", 3}}) {
    SCOPED_TRACE(c.path);
    const ToolRun run = run_tool(c.args, c.input);
    EXPECT_EQ(run.status, c.status);
    // The expected text comes from the command's own function, called in this process with the
    // same path and password, so tool and page cannot drift apart unnoticed.
    auto answer = commands::inspect_blocking(c.path, c.password);
    ASSERT_TRUE(answer);
    EXPECT_EQ(run.out, json_text(*answer) + "\n");
  }
}

// A store protected by a password of letters beyond ASCII opens with that
// password, typed as UTF-8, and with no other.
TEST(InspectTool, OpensAStoreWithANonAsciiPassword) {
  TempDir dir;
  // The first literal is split because a `\x` escape takes every hex digit that follows: unsplit,
  // the `c` of `cret` would be read as part of `\xA9`.
  for (const std::string password : {"S\xC3\xA9"
                                     "cret-1",
                                     "\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C",
                                     "\xCE\xBA\xCF\x89\xCE\xB4\xCE\xB9\xCE\xBA\xCF\x8C\xCF\x82"}) {
    SCOPED_TRACE(password);
    const std::string path = save_store(dir, "accents.pst", password);
    const ToolRun opened = run_tool({path, "--password-stdin"}, password + "\n");
    EXPECT_EQ(opened.status, 0);
    const Json answer = Json::parse(opened.out);
    EXPECT_EQ(answer["status"], "passed") << opened.out;
    EXPECT_EQ(answer["errors_total"], 0);
    // `Secret-1` is the first password without its accent, so folding accents away would show
    // here. For the other two it is simply a wrong password.
    const Json refused = Json::parse(run_tool({path, "--password-stdin"}, "Secret-1\n").out);
    EXPECT_NE(refused["status"], "passed");
    std::filesystem::remove(path);
  }
}

// A real file named .pst that is an MBOX: the report fails with PST-H001,
// which says what the file looks like and that Import reads it, and the
// tool's exit status says the report failed.
TEST(InspectTool, AFailedReportExitsWithThreeAndAnMboxIsNamedForWhatItIs) {
  const std::string path = QUELLBOX_SHARED_DIR "/fixtures/corpus/pst/82f5cb9__Examples_Data_SMTP_Outlook.pst";
  // A skip ends the test here, so without the fixtures the sound store at the end is not checked
  // either.
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no shared fixtures";
  const ToolRun run = run_tool({path});
  EXPECT_EQ(run.status, 3);
  const Json report = Json::parse(run.out);
  EXPECT_EQ(report["status"], "failed");
  ASSERT_EQ(report["errors"].size(), 1u);
  EXPECT_EQ(report["errors"][0]["code"], "PST-H001");
  EXPECT_EQ(report["errors"][0]["message"],
            "PST-H001: not a PST file (signature !BDN missing); it looks like an MBOX file, which Import reads");

  // A sound store's report passes: 0.
  TempDir dir;
  EXPECT_EQ(run_tool({save_store(dir, "sound.pst")}).status, 0);
}

TEST(InspectTool, AUsageErrorExitsWithTwo) {
  // In turn: no path, an option the tool does not take, two paths, and a password option with no
  // path.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"--password"}, {"a.pst", "b.pst"}, {"--password-stdin"}}) {
    const ToolRun run = run_tool(args);
    // 2 is kept apart from 3, which means that a report was printed and says `failed`. Here
    // nothing is printed.
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.out.empty());
  }
}

}  // namespace
}  // namespace quellbox::testing
