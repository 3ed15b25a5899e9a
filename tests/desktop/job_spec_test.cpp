// Specs as the page sends them, and the engine's command line made of them.
#include <sys/stat.h>

#include "harness.h"
#include "jobs/engine.h"
#include "jobs/spec.h"
#include "tempdir.h"

namespace quellbox::testing {
namespace {

using jobs::Args;

// Folds both outcomes into one text, so the table can hold either `ok` or the exact message.
std::string read_text(const char* json) {
  auto spec = jobs::read_spec(Json::parse(json));
  return spec ? "ok" : spec.error();
}

TEST(JobSpec, ReadingRules) {
  struct Case {
    const char* spec;
    const char* outcome;
  };
  // The order of fields does not matter, and fields the operation does not use are ignored even
  // when their type is wrong, like `out_dir` in a repair. For an optional field null means absent;
  // for a required one it is an error. Numbers are judged by how they are written: 1.0 is refused
  // although its value is whole. Whether a choice such as `mode` has a known value is not checked
  // at this stage.
  for (const Case& c : {
           Case{R"({"source":"a","out":"b","op":"repair"})", "ok"},
           Case{R"({"source":"a","op":"repair","out":"b","out_dir":1,"x":{"y":[]}})", "ok"},
           Case{R"({"op":"split","source":"a","out_dir":"d","by":null,"max_size":null,"max_items":null,
                    "utc_offset":null,"name":null})",
                "ok"},
           Case{R"({"op":"split","source":"a","out_dir":"d","max_items":100})", "ok"},
           Case{R"({"op":"split","source":"a","out_dir":"d","max_items":"100"})",
                "`max_items`: expected an unsigned 64-bit integer or null, found a string"},
           Case{R"({"op":"split","source":"a","out_dir":"d","max_items":-1})",
                "`max_items`: expected an unsigned 64-bit integer or null, found a negative integer"},
           Case{R"({"op":"split","source":"a","out_dir":"d","max_items":1.5})",
                "`max_items`: expected an unsigned 64-bit integer or null, found a number with a fraction or an "
                "exponent"},
           Case{R"({"op":"split","source":"a","out_dir":"d","max_items":1.0})",
                "`max_items`: expected an unsigned 64-bit integer or null, found a number with a fraction or an "
                "exponent"},
           Case{R"({"op":"merge","inputs":[],"out":"o","on_error":"stop","name":"n"})", "missing field `folders`"},
           Case{R"({"op":"merge","inputs":[],"out":"o","folders":"merge"})", "ok"},
           Case{R"({"op":"merge","inputs":["a",1],"out":"o","folders":"merge"})",
                "`inputs`: expected an array of strings, found an integer in the array"},
           Case{R"({"op":"dedup","source":"a","out":"b"})", "missing field `mode`"},
           Case{R"({"op":"repair","source":null,"out":"b"})", "`source`: expected a string, found null"},
           Case{R"({"op":"import","inputs":null,"out":"b"})", "`inputs`: expected an array of strings, found null"},
           Case{R"({"op":"export","source":"a","out":"b","format":7})",
                "`format`: expected a string, found an integer"},
       }) {
    EXPECT_EQ(read_text(c.spec), c.outcome) << c.spec;
  }
}

TEST(JobSpec, OptionalTextKeepsTheEmptyStringAndNullIsNone) {
  auto empty = jobs::read_spec(Json::parse(R"({"op":"split","source":"a","out_dir":"d","name":""})"));
  ASSERT_TRUE(empty);
  // An empty name is a value of its own and reaches the engine as an empty argument, while null
  // means that no name was given. The two must not be merged.
  EXPECT_EQ(std::get<jobs::SplitSpec>(*empty).name, std::optional<std::string>(""));
  auto none = jobs::read_spec(Json::parse(R"({"op":"split","source":"a","out_dir":"d","name":null})"));
  ASSERT_TRUE(none);
  EXPECT_EQ(std::get<jobs::SplitSpec>(*none).name, std::nullopt);
}

// Turns the possible results of `engine_args` into one list: an error text for a bad choice,
// `none` when the operation has no such run, or the arguments. Password options are added only
// when `passwords` is given. The JSON text `null` is not the same as a null pointer: it goes
// through `read_unlock` and shows that an absent unlock adds nothing.
Args args_of(const char* spec, bool preview, const char* passwords = nullptr) {
  auto read = jobs::read_spec(Json::parse(spec));
  EXPECT_TRUE(read) << spec;
  auto args = jobs::engine_args(*read, preview);
  if (!args) return {"error: " + args.error()};
  // The result has two layers. The outer one fails on a refused choice; the inner one is empty
  // when there is nothing to run, as for the preview of an export.
  if (!*args) return {"none"};
  if (passwords == nullptr) return **args;
  auto unlock = jobs::read_unlock(Json::parse(passwords));
  return jobs::with_password_args(**args, *unlock);
}

// Shows an empty argument as two quotes. Otherwise `--name` with an empty value could hardly be
// told from one with no value at all.
std::string joined(const Args& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + (a.empty() ? std::string("''") : a);
  return out;
}

TEST(EngineArgs, EveryVariantJobAndPreview) {
  struct Case {
    const char* spec;
    bool preview;
    const char* passwords;
    const char* args;
  };
  // Inputs come after `--`, so a path that starts with a dash is not taken for an option. For a
  // preview, split, convert, merge and import keep `--out` and add `--dry-run`, while repair and
  // dedup just leave `--out` away. Choices are compared exactly, so `Year` and `year` with a
  // trailing space are refused, and the first bad one is reported: `folders` before `on_error`,
  // `mode` before `scope`. A preview of an export gives `none` before its format is looked at.
  // Password options go in front of `--`, and `remove_password` without passwords adds nothing.
  for (const Case& c : {
           Case{R"({"op":"split","source":"/mail/a.pst","out_dir":"/out","by":"month"})", false, nullptr,
                "split --json --progress --out /out --by month -- /mail/a.pst"},
           Case{R"({"op":"split","source":"s","out_dir":"d"})", false, nullptr, "split --json --progress --out d -- s"},
           Case{R"({"op":"split","source":"s","out_dir":"d"})", true, nullptr,
                "split --json --progress --out d --dry-run -- s"},
           Case{R"({"op":"split","source":"s","out_dir":"d","by":"year","max_size":"5120M","max_items":0,
                    "utc_offset":"+02:00","name":""})",
                false, nullptr,
                "split --json --progress --out d --by year --max-size 5120M --max-items 0 --utc-offset +02:00 "
                "--name '' -- s"},
           Case{R"({"op":"repair","source":"s","out":"o"})", false, nullptr, "repair --json --progress --out o -- s"},
           Case{R"({"op":"repair","source":"s","out":"o"})", true, nullptr, "repair --json --progress -- s"},
           Case{R"({"op":"dedup","source":"s","out":"o","mode":"exact","scope":"store"})", false, nullptr,
                "dedup --json --progress --mode exact --scope store --out o -- s"},
           Case{R"({"op":"dedup","source":"s","out":"o","mode":"exact","scope":"store"})", true, nullptr,
                "dedup --json --progress --mode exact --scope store -- s"},
           Case{R"({"op":"convert","source":"s","out":"o"})", true, nullptr,
                "convert --json --progress --out o --dry-run -- s"},
           Case{R"({"op":"export","source":"s","out":"o","format":"mbox"})", false, nullptr,
                "export --json --progress --format mbox --out o -- s"},
           Case{R"({"op":"export","source":"s","out":"o","format":"pdf"})", true, nullptr, "none"},
           Case{R"({"op":"export","source":"s","out":"o","format":"pdf"})", false, nullptr,
                "error: format pdf: expected eml or mbox or msg"},
           Case{R"({"op":"merge","inputs":["a","b","c"],"out":"o","folders":"separate","on_error":"skip","name":"N"})",
                true, nullptr,
                "merge --json --progress --out o --folders separate --on-error skip --name N --dry-run -- a b c"},
           Case{R"({"op":"merge","inputs":[],"out":"o","folders":"merge"})", false, nullptr,
                "merge --json --progress --out o --folders merge --"},
           Case{R"({"op":"import","inputs":["x.eml"],"out":"o","name":"Store"})", true, nullptr,
                "import --json --progress --out o --name Store --dry-run -- x.eml"},
           Case{R"({"op":"split","source":"s","out_dir":"d","by":"week"})", false, nullptr,
                "error: split by week: expected year or month or folder"},
           Case{R"({"op":"split","source":"s","out_dir":"d","by":"Year"})", false, nullptr,
                "error: split by Year: expected year or month or folder"},
           Case{R"({"op":"split","source":"s","out_dir":"d","by":"year "})", false, nullptr,
                "error: split by year : expected year or month or folder"},
           Case{R"({"op":"merge","inputs":[],"out":"o","folders":"both","on_error":"x"})", false, nullptr,
                "error: folders both: expected merge or separate"},
           Case{R"({"op":"merge","inputs":[],"out":"o","folders":"merge","on_error":"x"})", false, nullptr,
                "error: if a file is damaged x: expected stop or skip"},
           Case{R"({"op":"dedup","source":"s","out":"o","mode":"fuzzy","scope":"x"})", false, nullptr,
                "error: duplicates fuzzy: expected exact or content"},
           Case{R"({"op":"dedup","source":"s","out":"o","mode":"exact","scope":"x"})", false, nullptr,
                "error: look in x: expected folder or store"},
           Case{R"({"op":"repair","source":"s","out":"o"})", false, R"({"passwords":["a","b"],"remove_password":true})",
                "repair --json --progress --out o --password-file - --remove-password -- s"},
           Case{R"({"op":"repair","source":"s","out":"o"})", false, R"({"passwords":[""]})",
                "repair --json --progress --out o --password-file - -- s"},
           Case{R"({"op":"repair","source":"s","out":"o"})", false, R"({"passwords":[],"remove_password":true})",
                "repair --json --progress --out o -- s"},
           Case{R"({"op":"repair","source":"s","out":"o"})", false, R"({"remove_password":true})",
                "repair --json --progress --out o -- s"},
           Case{R"({"op":"repair","source":"s","out":"o"})", false, "null", "repair --json --progress --out o -- s"},
       }) {
    EXPECT_EQ(joined(args_of(c.spec, c.preview, c.passwords)), c.args) << c.spec;
  }
}

TEST(EngineArgs, PasswordOptionsGoAtTheEndWithoutSeparator) {
  // Normally the options are inserted in front of `--`. A list without one has no such place, so
  // they are appended after `x`.
  jobs::Unlock unlock{{"p"}, false};
  EXPECT_EQ(joined(jobs::with_password_args({"repair", "x"}, unlock)), "repair x --password-file -");
}

TEST(EngineArgs, FileNames) {
  // Trailing slashes and a last `.` are skipped, so `/m/./` gives `m`. A path without a proper
  // last name, such as `/`, `.` or `/m/..`, is returned whole, so a title does not end up blank. A
  // backslash is an ordinary character here, which leaves a Windows path in one piece.
  for (auto [path, name] :
       std::initializer_list<std::pair<const char*, const char*>>{{"/mail/box.pst", "box.pst"},
                                                                  {"/out/", "out"},
                                                                  {"/", "/"},
                                                                  {"", ""},
                                                                  {"box.pst", "box.pst"},
                                                                  {"a//b///", "b"},
                                                                  {"/m/..", "/m/.."},
                                                                  {".", "."},
                                                                  {"/m/./", "m"},
                                                                  {"C:\\m\\box.pst", "C:\\m\\box.pst"}}) {
    EXPECT_EQ(jobs::file_name_of(path), name) << path;
  }
}

TEST(EngineArgs, Titles) {
  struct Case {
    const char* spec;
    const char* title;
  };
  // A split without `by` is titled by size, and `folder` is shown as top folder. A merge gives the
  // number of inputs even for one, hence `1 files`. An import names its source when there is
  // exactly one and otherwise counts them, including zero. Files are shown by their last name
  // only, as `file_name_of` gives it.
  for (const Case& c : {
           Case{R"({"op":"repair","source":"/m/a.pst","out":"o"})", "Repair a.pst"},
           Case{R"({"op":"split","source":"/m/a.pst","out_dir":"d","by":"year"})", "Split a.pst by year"},
           Case{R"({"op":"split","source":"/m/a.pst","out_dir":"d","by":"month"})", "Split a.pst by month"},
           Case{R"({"op":"split","source":"/m/a.pst","out_dir":"d","by":"folder"})", "Split a.pst by top folder"},
           Case{R"({"op":"split","source":"/m/a.pst","out_dir":"d"})", "Split a.pst by size"},
           Case{R"({"op":"merge","inputs":["/a.pst"],"out":"/o/all.pst","folders":"merge"})",
                "Merge 1 files into all.pst"},
           Case{R"({"op":"dedup","source":"/a.pst","out":"o","mode":"exact","scope":"store"})",
                "Remove duplicates from a.pst"},
           Case{R"({"op":"convert","source":"/a.ost","out":"o"})", "Convert a.ost to PST"},
           Case{R"({"op":"export","source":"/a.pst","out":"o","format":"mbox"})", "Save a.pst as MBOX"},
           Case{R"({"op":"import","inputs":["/m/x.eml"],"out":"/o/new.pst"})", "Make new.pst from x.eml"},
           Case{R"({"op":"import","inputs":[],"out":"/o/new.pst"})", "Make new.pst from 0 sources"},
           Case{R"({"op":"import","inputs":["a","b"],"out":"/"})", "Make / from 2 sources"},
       }) {
    EXPECT_EQ(jobs::job_title(*jobs::read_spec(Json::parse(c.spec))), c.title) << c.spec;
  }
}

TEST(EngineArgs, PartialPaths) {
  TempDir dir;
  const std::string out = dir.path().string();
  // These files really exist in the output folder and look like parts of this split or of another
  // one. They are there to show that `partial_paths` does not pick them up.
  for (const char* name : {"Archive-1.pst.partial", "Archive-2019-1.pst.partial", "Archive.pst.partial",
                           "Archive-1.pst", "Other-1.pst.partial"}) {
    dir.write(name);
  }
  // The name is given, so the source `x.pst` has no influence on the name of the journal.
  auto split = jobs::read_spec(Json{{"op", "split"}, {"source", "/m/x.pst"}, {"out_dir", out}, {"name", "Archive"}});
  // Files of a part's form are nobody's by their name: only the journal
  // says what a split created.
  EXPECT_EQ(jobs::partial_paths(*split), std::vector<std::string>{out + "/Archive.split.json"});

  // Without a name the stem of the source is the base; the folder may end
  // in a separator or not exist at all.
  for (auto [source, base] : std::initializer_list<std::pair<const char*, const char*>>{
           {"/m/mail.2024.pst", "mail.2024"}, {"/m/.pst", ".pst"}, {"/m/box", "box"}, {"/", ""}}) {
    // Only the last extension is cut, so `mail.2024.pst` gives `mail.2024`, and a leading dot does
    // not start an extension, so `.pst` stays whole. The source `/` has an empty stem and gives
    // `/nowhere/.split.json`. The slash at the end of the folder is not doubled.
    auto s = jobs::read_spec(Json{{"op", "split"}, {"source", source}, {"out_dir", "/nowhere/"}});
    EXPECT_EQ(jobs::partial_paths(*s), std::vector<std::string>{std::string("/nowhere/") + base + ".split.json"});
  }
  // An operation with a single output file needs no journal: its partial file is the output path
  // with `.partial` added.
  auto convert = jobs::read_spec(Json::parse(R"({"op":"convert","source":"a","out":"/out/new.pst"})"));
  EXPECT_EQ(jobs::partial_paths(*convert), std::vector<std::string>{"/out/new.pst.partial"});
  // The outputs are what the user asked for, not the working files: for a split this is the
  // folder, for a convert the final file.
  EXPECT_EQ(jobs::spec_outputs(*split), std::vector<std::string>{out});
  EXPECT_EQ(jobs::spec_outputs(*convert), std::vector<std::string>{"/out/new.pst"});
}

TEST(EnginePath, ThePstBesideTheExecutable) {
  TempDir dir;
  // The named executable does not exist. Only its folder is used, which has no `pst` in it yet.
  jobs::replace_running_executable(dir.path() / "quellbox");
  EXPECT_EQ(jobs::engine_path().error(), jobs::kEngineMissing);
  std::filesystem::create_directory(dir.path() / "pst");  // only presence counts
  EXPECT_EQ(jobs::engine_path().value_or(""), dir.path() / "pst");
  std::filesystem::remove(dir.path() / "pst");
  std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "pst");  // a dangling link is absent
  EXPECT_FALSE(jobs::engine_path());
  // The override belongs to the whole process, so it has to be cleared for the tests that follow
  // and for the check of the real executable below.
  jobs::replace_running_executable(std::nullopt);

  // Without an override the path comes from the running process itself, which here is the test
  // program.
  auto self = jobs::running_executable();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->filename(), "desktop-tests");
}

}  // namespace
}  // namespace quellbox::testing
