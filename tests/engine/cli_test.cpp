// The engine's command line as the application and a person use it: bad
// usage, help and version, the report of a run that cannot start, the
// subcommands not in this build, and the values the options take.
#include <gmock/gmock.h>

#include "../builder-tests/external.h"
#include "engine/run/cli.h"
#include "engine/run/inputs.h"
#include "engine/run/operations.h"
#include "engine/run/run_report.h"
#include "engine_harness.h"
#include "pstb/store.h"

namespace pst::engine::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One bad command line. The args follow the program name, and the text in named is looked for as a
// substring, so a row can pin a bare option or, as for "--by week", the whole hint with the values
// expected.
struct UsageCase {
  std::vector<std::string> args;
  std::string named;  // what the one-line message must name
};

// Every one exits 2 with one line on standard error naming the culprit, and
// with --json also a report holding a PST-E001 error with the same text.
TEST(EngineUsage, BadUsageExitsTwoAndNamesTheOption) {
  // The rows pin which culprit wins as well as the exit code. An option placed before the
  // subcommand is reported itself, an option of another subcommand is refused (convert with --by),
  // and a missing --out is named although nobody typed it. The twenty nines exceed the largest
  // 64-bit value, 18446744073709551615, so the size must be refused and not wrapped. A password
  // file that cannot be read counts as bad usage too, so it exits 2 and not 1.
  const std::vector<UsageCase> cases = {
      {{}, "no subcommand"},
      {{"frobnicate", "--", "a.pst"}, "frobnicate"},
      {{"--out", "x", "convert"}, "--out"},
      {{"convert", "--", "a.pst"}, "--out"},
      {{"convert", "--out", "x.pst", "--out", "y.pst", "--", "a.pst"}, "--out"},
      {{"convert", "--out", "x.pst", "--progress", "--progress", "--", "a.pst"}, "--progress"},
      {{"convert", "--out", "x.pst", "--colour", "red", "--", "a.pst"}, "--colour"},
      {{"convert", "--out"}, "--out"},
      {{"convert", "--out", "", "--", "a.pst"}, "--out"},
      {{"convert", "--out", "x.pst", "--"}, "one input"},
      {{"convert", "--out", "x.pst", "--", "a.pst", "b.pst"}, "one input"},
      {{"convert", "--out", "x.pst", "--by", "year", "--", "a.pst"}, "--by"},
      {{"split", "--out", "d", "--by", "week", "--", "a.pst"}, "--by week: expected year or month or folder"},
      {{"split", "--out", "d", "--by", "Year", "--", "a.pst"}, "--by Year"},
      {{"split", "--out", "d", "--max-size", "5T", "--", "a.pst"}, "--max-size 5T"},
      {{"split", "--out", "d", "--max-size", "0", "--", "a.pst"}, "--max-size 0"},
      {{"split", "--out", "d", "--max-size", "99999999999999999999", "--", "a.pst"}, "--max-size"},
      {{"split", "--out", "d", "--max-items", "-3", "--", "a.pst"}, "--max-items -3"},
      {{"split", "--out", "d", "--utc-offset", "+5", "--", "a.pst"}, "--utc-offset +5"},
      {{"split", "--out", "d", "--utc-offset", "+15:00", "--", "a.pst"}, "--utc-offset +15:00"},
      {{"split", "--out", "d", "--", "a.pst"}, "split needs --by, --max-size or --max-items"},
      {{"split", "--out", "d", "--by", "year", "--name", "../x", "--", "a.pst"}, "--name ../x"},
      {{"merge", "--out", "m.pst", "--", "a.pst", "b.pst"}, "--folders"},
      {{"merge", "--out", "m.pst", "--folders", "join", "--", "a.pst", "b.pst"}, "--folders join"},
      {{"merge", "--out", "m.pst", "--folders", "merge", "--on-error", "ignore", "--", "a.pst", "b.pst"}, "--on-error"},
      {{"merge", "--out", "m.pst", "--folders", "merge", "--", "a.pst"}, "at least 2 inputs"},
      {{"dedup", "--mode", "fuzzy", "--scope", "store", "--", "a.pst"}, "--mode fuzzy"},
      {{"dedup", "--mode", "exact", "--", "a.pst"}, "--scope"},
      {{"dedup", "--mode", "exact", "--scope", "folder", "--dry-run", "--", "a.pst"}, "--dry-run"},
      {{"repair", "--dry-run", "--", "a.pst"}, "--dry-run"},
      {{"export", "--format", "pdf", "--out", "x.zip", "--", "a.pst"}, "--format pdf: expected eml or mbox or msg"},
      {{"export", "--format", "eml", "--out", "x.zip", "--dry-run", "--", "a.pst"}, "--dry-run"},
      {{"import", "--out", "x.pst", "--"}, "at least 1 inputs"},
      {{"convert", "--out", "x.pst", "--remove-password", "--", "a.pst"}, "--remove-password"},
      {{"convert", "--out", "x.pst", "--password-file", "", "--", "a.pst"}, "--password-file"},
      {{"convert", "--out", "x.pst", "--password-file", "/nonexistent/pw", "--", "a.pst"}, "--password-file"},
  };
  for (const UsageCase& c : cases) {
    std::string shown;
    // Brackets keep an empty argument visible in a failure's trace: convert with an empty --out
    // begins [convert] [--out] [].
    for (const std::string& a : c.args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    const Result plain = run_pst(c.args);
    EXPECT_EQ(plain.exit, 2);
    EXPECT_TRUE(plain.out.empty()) << plain.out;
    // A failed ASSERT leaves the whole test, so the rows after it are not tried; the EXPECT checks
    // let the loop go on.
    ASSERT_EQ(plain.err_lines().size(), 1u) << plain.err;
    EXPECT_THAT(plain.err, HasSubstr(c.named));
    // A message is no progress line: it never begins "pst {op}: ".
    if (!c.args.empty()) {
      // The guard matters for the first row, whose empty list has no args[0] to read.
      EXPECT_FALSE(plain.err.starts_with("pst " + c.args[0] + ": ")) << plain.err;
    }

    std::vector<std::string> with_json = c.args;
    // --json goes right after the subcommand: convert --out becomes convert --json --out. In front
    // it would be an option before the subcommand, which is an error of its own, and at the end it
    // could fall behind "--" and be read as an input. An empty list takes it at index 0, since
    // begin() + 1 would lie past its end.
    with_json.insert(with_json.begin() + (with_json.empty() ? 0 : 1), "--json");
    const Result json = run_pst(with_json);
    EXPECT_EQ(json.exit, 2);
    ASSERT_TRUE(json.report.is_object()) << json.out;
    EXPECT_EQ(json.report["status"], "failed");
    // The whole list of codes is compared, so a second error in the report fails the row as surely
    // as a missing one.
    EXPECT_EQ(error_codes(json.report), std::vector<std::string>{"PST-E001"});
    EXPECT_THAT(json.report["errors"][0]["message"].get<std::string>(), HasSubstr(c.named));
  }
}

// Help and version are answers to a request, so they exit 0 and go to standard output, unlike the
// usage errors above.
TEST(EngineUsage, HelpAndVersion) {
  const Result version = run_pst({"--version"});
  EXPECT_EQ(version.exit, 0);
  EXPECT_EQ(version.out, "pst " QUELLBOX_TEST_VERSION "\n");

  const Result help = run_pst({"--help"});
  EXPECT_EQ(help.exit, 0);
  // The names come from the engine's own table, so an operation added there must also appear in
  // the general help. The two leading blanks match an indented entry rather than a mention inside
  // a sentence.
  for (const Operation& op : operations()) EXPECT_THAT(help.out, HasSubstr("  " + std::string(op.name)));

  // Only some of each operation's options are listed. Where the value list is part of the text, as
  // in "--by year|month|folder", changing the accepted values in the help means changing the row
  // here.
  const std::vector<std::pair<std::string, std::vector<std::string>>> per_op = {
      {"split", {"--by year|month|folder", "--max-size", "--max-items", "--utc-offset", "--name", "--dry-run"}},
      {"merge", {"--folders merge|separate", "--on-error stop|skip", "INPUT..."}},
      {"dedup", {"--mode exact|content", "--scope folder|store"}},
      {"export", {"--format eml|mbox|msg"}},
      {"convert", {"--out FILE", "--dry-run", "--password-file"}},
  };
  for (const auto& [op, words] : per_op) {
    const Result r = run_pst({op, "--help"});
    EXPECT_EQ(r.exit, 0) << op;
    EXPECT_THAT(r.out, HasSubstr("usage: pst " + op));
    for (const std::string& w : words) EXPECT_THAT(r.out, HasSubstr(w)) << op;
  }
  // After "--" a word that looks like an option is an input.
  const Result input = run_pst({"convert", "--json", "--out", "/nonexistent/out.pst", "--", "--help"});
  // Exit 1 tells this apart from both other readings of --help: 0 would mean that help was
  // printed, 2 that the usage was refused. The run got as far as recording its input and then
  // failed.
  EXPECT_EQ(input.exit, 1);
  ASSERT_TRUE(input.report.is_object());
  EXPECT_EQ(input.report["inputs"][0]["path"], "--help");
}

// Both parsers return an empty optional for text they refuse, so a refused value cannot be
// mistaken for 0, which is a valid offset.
TEST(EngineOptions, SizesAndOffsets) {
  // Units are binary and upper case: 5120M is 5120 * 2^20 = 5368709120 bytes. 17179869184 is 2^34,
  // so with G it makes 2^64, one more than 64 bits hold; unchecked, the product would wrap to 0.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> sizes = {
      {"1", 1},
      {"5120M", 5120ull << 20},
      {"2K", 2048},
      {"3G", 3ull << 30},
      {"", std::nullopt},
      {"M", std::nullopt},
      {"5m", std::nullopt},
      {"1.5G", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"17179869184G", std::nullopt},
  };
  for (const auto& [text, bytes] : sizes) EXPECT_EQ(parse_size(text), bytes) << text;
  // Offsets are in minutes and the sign covers both parts: +05:30 is 5 * 60 + 30 = 330 and -08:00
  // is -480. Hours need two digits, minutes stop at 59, and +14:00 is accepted where +15:00 is
  // not.
  const std::vector<std::pair<std::string, std::optional<std::int32_t>>> offsets = {
      {"Z", 0},
      {"+00:00", 0},
      {"+05:30", 330},
      {"-08:00", -480},
      {"+14:00", 840},
      {"z", std::nullopt},
      {"05:30", std::nullopt},
      {"+5:30", std::nullopt},
      {"+05:60", std::nullopt},
      {"+15:00", std::nullopt},
      {"+05-30", std::nullopt},
      {"UTC", std::nullopt},
  };
  for (const auto& [text, minutes] : offsets) EXPECT_EQ(parse_utc_offset(text), minutes) << text;
}

// Each line is one password, and bytes that belong to it must survive. One carriage return before
// the line feed is dropped but a second one stays, and a trailing blank is kept. A lone line feed
// gives one empty password, while an empty file gives none.
TEST(EngineOptions, PasswordFileLines) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"one\ntwo\n", {"one", "two"}},
      {"one\r\ntwo\r\n", {"one", "two"}},
      {"last line without its end", {"last line without its end"}},
      {"\n", {""}},
      {"", {}},
      {"a\r\r\nb", {"a\r", "b"}},
      {"p\xC3\xA4ss\nwith blank \n", {"p\xC3\xA4ss", "with blank "}},
  };
  for (const auto& [text, expected] : cases) {
    const std::string path = dir / "pw";
    // Binary mode keeps the line ends as written. The stream is a temporary, so it is flushed and
    // closed at the end of this statement, before read_passwords opens the same path.
    std::ofstream(path, std::ios::binary) << text;
    auto read = read_passwords(path);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, expected) << text;
  }
}

}  // namespace
}  // namespace pst::engine::testing

namespace pst::engine::testing {
namespace {

// The status a report's contents give, and the exit code the application
// reads from it.
TEST(EngineReport, StatusAndExitCode) {
  // The flags say what to put into the report; check_passed counts only when check_ran is true.
  struct Case {
    std::string label;
    bool error, warning, check_ran, check_passed;
    std::string status;
    int exit;
  };
  // Together the rows fix which finding outranks which. A check that did not run beats a warning
  // (incomplete, 4, not warnings, 3), and an error beats both. A failed check gives failed without
  // any error in the report.
  const std::vector<Case> cases = {
      {"clean", false, false, true, true, "passed", 0},
      {"a warning", false, true, true, true, "warnings", 3},
      {"a check that could not run", false, true, false, false, "incomplete", 4},
      {"a failed check", false, false, true, false, "failed", 1},
      {"an error", true, true, false, false, "failed", 1},
  };
  for (const Case& c : cases) {
    RunReport report;
    report.op = "convert";
    if (c.error) report.error(code::kInternal, "boom");
    if (c.warning) report.warning("PST-W501", "note");
    if (c.check_ran) {
      report.check("opens", c.check_passed, "");
    } else {
      report.check_not_run("opens", "");
    }
    EXPECT_EQ(to_string(run_status(report)), c.status) << c.label;
    EXPECT_EQ(exit_code(run_status(report)), c.exit) << c.label;
    EXPECT_EQ(to_json(report)["status"], c.status) << c.label;
  }
}

// A list of the details made only as the report is written out reads
// exactly as the same report holding the list would: the members in their
// order (the list before, between or after the others), commas, escapes.
TEST(EngineReport, StreamedListWritesTheSameText) {
  struct Case {
    std::string label;
    nlohmann::json details;
    std::string key;
    std::vector<std::string> items;
    std::vector<std::string> within = {};  // the object of `details` it lies in
  };
  // nlohmann::json keeps an object's keys sorted, so the labels follow from the names: "imported"
  // sorts after "folders" and before "parts" and "zz". A streamed list must be put in at that
  // place, with commas to suit its neighbours.
  const std::vector<Case> cases = {
      {"alone", nlohmann::json::object(), "imported", {"Inbox", "Inbox/Sub"}},
      {"after the other member", {{"folders", 2}}, "imported", {"a", "b", "c"}},
      {"before the other member", {{"zz", true}}, "imported", {"a"}},
      {"between members", {{"folders", 2}, {"parts", nlohmann::json::array()}}, "imported", {"x"}},
      {"standing for a member of its key", {{"imported", 5}, {"folders", 1}}, "imported", {"y"}},
      {"empty", {{"folders", 0}}, "imported", {}},
      {"escapes", {{"folders", 1}}, "imported", {"\"quoted\" \\ \n\t\x01", "Gr\xC3\xBC\xC3\x9F / \xE2\x82\xAC"}},
      {"in an object", {{"plan", nlohmann::json::object()}}, "groups", {"a", "b"}, {"plan"}},
      {"in an object beside others", {{"a", 1}, {"plan", {{"x", 1}, {"z", 2}}}, {"zz", 3}}, "groups", {"c"}, {"plan"}},
  };
  for (const Case& c : cases) {
    RunReport report;
    report.op = "import";
    report.warning("PST-E007", "skipped: not a mail file", "a \"b\"");
    report.check("opens", true, "fine");
    report.details = c.details;
    // The callable hands its elements one by one to the sink it is given. It owns a copy of the
    // items and changes nothing, so it can run again: write_json and to_json below both need the
    // list from the same report.
    report.streamed = StreamedDetail{c.key,
                                     [items = c.items](const auto& item) {
                                       for (const std::string& i : items) item(nlohmann::json{{"folder", i}});
                                     },
                                     c.within};
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(write_json(report, out)) << c.label;
    // open_memstream brings text and size up to date only on a flush or close, so the stream is
    // closed before they are read. The buffer then belongs to the caller, who copies it by its
    // size and frees it.
    std::fclose(out);
    const std::string written(text, size);
    std::free(text);
    // The streamed text must equal the compact dump byte for byte, plus one line feed at the end.
    EXPECT_EQ(written, to_json(report).dump() + "\n") << c.label;
    // Walks down to the object that holds the list: for within {"plan"} and key "groups" that is
    // details, then plan, then groups.
    nlohmann::json at = nlohmann::json::parse(written)["details"];
    for (const std::string& key : c.within) at = at[key];
    EXPECT_EQ(at[c.key].size(), c.items.size()) << c.label;
  }
  // A report that cannot be written out says so.
  RunReport report;
  report.op = "import";
  // /dev/full opens normally but fails writes with no space left. Stdio can hold a short report in
  // its buffer, so the false result depends on write_json noticing a failed flush and not just a
  // failed print.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  EXPECT_FALSE(write_json(report, full));
  std::fclose(full);
}

// On a terminal, without --progress, one line redrawn in place and cleared
// at the end; no protocol lines.
TEST(EngineUsage, ProgressBarOnATerminal) {
  if (!pstb::testing::tool_available("script")) GTEST_SKIP() << "script is not installed";
  TempDir dir;
  pstb::Store store;
  pstb::Folder inbox{.name = "Inbox"};
  for (int i = 0; i < 300; ++i) inbox.messages.push_back({.subject = "m" + std::to_string(i), .body = "b"});
  store.folders.push_back(inbox);
  const std::string in = save(pstb::build(store, pstb::Layout::Unicode512), dir / "in.pst");
  using pstb::testing::shell_quoted;
  // Standard output is dropped inside the command, so what script captures is standard error,
  // where the bar is drawn.
  const std::string command = std::string(QUELLBOX_ENGINE) + " convert --out " + shell_quoted(dir / "out.pst") +
                              " -- " + shell_quoted(in) + " >/dev/null";
  // script runs the command on a pseudo-terminal, and its -e option passes on the command's exit
  // status. The command is quoted a second time because the outer shell must hand it over as one
  // argument, which a shell under script then splits again.
  const auto r = pstb::testing::run("script -qec " + shell_quoted(command) + " /dev/null");
  EXPECT_EQ(r.status, 0) << r.output;
  // The carriage return goes back to the first column and the escape sequence erases the line,
  // which is how the bar is redrawn in place.
  EXPECT_THAT(r.output, HasSubstr("\r\x1b[2Kconvert: copying messages ["));
  EXPECT_THAT(r.output, Not(HasSubstr("pst convert: started")));
}

}  // namespace
}  // namespace pst::engine::testing
