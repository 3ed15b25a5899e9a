// import through the real executable: how sources become folders, what is
// skipped and how the report and the dry run say so, every real sample
// mail file, and damaged mail; each written PST is proven by the engine's
// own report, and read by pffexport and readpst as independent readers.
#include <gmock/gmock.h>

#include <sstream>

#include "mail_harness.h"

namespace pst::engine::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const fs::path kFixtures = fs::path(QUELLBOX_SHARED_DIR) / "fixtures";

std::string eml(const std::string& subject, const std::string& body = "hello\r\n") {
  return "From: Ann <ann@example.com>\r\nTo: Bob <bob@example.com>\r\nSubject: " + subject +
         "\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000\r\nMessage-ID: <" + subject + "@example.com>\r\n\r\n" + body;
}

std::string mbox_entry(const std::string& subject, const std::string& body = "hello\n") {
  return "From ann@example.com Tue Nov 14 22:13:20 2023\n" + eml(subject, body) + "\n";
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A count of messages a folder path: from the report's `details.imported`.
std::map<std::string, int> imported_folders(const Json& report) {
  std::map<std::string, int> out;
  for (const Json& m : report["details"]["imported"]) ++out[m["folder"].get<std::string>()];
  return out;
}

// The folders and their messages as pffexport finds them in a PST.
std::map<std::string, int> pffexport_folders(const std::string& pst, const fs::path& work) {
  std::map<std::string, int> out;
  const fs::path target = work / "pff";
  const auto run = pstb::testing::run("pffexport -q -t " + pstb::testing::shell_quoted(target.string()) + " " +
                                      pstb::testing::shell_quoted(pst));
  const fs::path top = target.string() + ".export";
  EXPECT_TRUE(fs::exists(top)) << run.output;
  if (!fs::exists(top)) return out;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    if (!e.is_directory() || !e.path().filename().string().starts_with("Message")) continue;
    const std::string folder = e.path().parent_path().lexically_relative(top / "Top of Personal Folders").string();
    ++out[folder];
  }
  return out;
}

// One tree of every kind of source: a given folder with loose files, a
// subfolder, a Thunderbird MBOX with its .sbd subfolder, files that are not
// mail, an empty file and a link that loops; and a file given on its own.
TEST(Import, SourcesBecomeFoldersAndNonMailIsSkipped) {
  TempDir dir;
  const fs::path saved = dir.path() / "Saved";
  write(saved / "a.eml", eml("loose one"));
  write(saved / "b.txt.eml", eml("named oddly"));
  fs::create_directories(saved / "Work");
  fs::copy_file(kFixtures / "msg" / "Simple.msg", saved / "Work" / "simple.msg");
  write(saved / "Inbox", mbox_entry("tb one") + mbox_entry("tb two", "From here on, a body line\n"));
  write(saved / "Inbox.sbd" / "Lists.mbox", mbox_entry("list one"));
  write(saved / "Inbox.msf", "// <!-- <mdb:mork:z v=\"1.4\"/> -->");
  write(saved / "notes.txt", "just some text\nwith lines\n");
  write(saved / "empty.eml", "");
  fs::create_symlink(saved, saved / "loop");
  write(dir.path() / "Loose" / "alone.eml", eml("given alone"));
  const std::vector<std::string> inputs = {saved.string(), (dir.path() / "Loose" / "alone.eml").string()};
  const std::map<std::string, int> expected = {
      {"Saved", 2}, {"Saved/Work", 1}, {"Saved/Inbox", 2}, {"Saved/Inbox/Lists", 1}, {"Loose", 1}};
  const std::set<std::string> skipped = {"Inbox.msf", "notes.txt", "empty.eml", "loop"};

  const std::string out = dir / "new.pst";
  const Result preview = import_to(inputs, out, {"--dry-run"});
  ASSERT_EQ(preview.exit, 3) << preview.out << preview.err;
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(imported_folders(preview.report), expected);
  EXPECT_EQ(preview.report["details"]["folders"], 5);
  EXPECT_EQ(preview.report["counts"]["output_items"], 7);
  EXPECT_EQ(preview.report["counts"]["skipped"], skipped.size());
  std::set<std::string> skipped_names;
  for (const Json& w : preview.report["warnings"]) {
    EXPECT_EQ(w["code"], "PST-E007");
    EXPECT_THAT(w["message"].get<std::string>(), StartsWith("skipped: "));
    skipped_names.insert(fs::path(w["item"].get<std::string>()).filename().string());
  }
  EXPECT_EQ(skipped_names, skipped);

  const Result r = import_to(inputs, out, {"--name", "My mail"});
  expect_proven(r, out);
  EXPECT_EQ(r.exit, 3);
  EXPECT_EQ(imported_folders(r.report), expected);
  EXPECT_EQ(r.report["warnings"], preview.report["warnings"]);
  const OpenedFile opened = open_for_test(out);
  EXPECT_EQ(opened.store.name, "My mail");

  if (pstb::testing::tool_available("pffexport")) {
    std::map<std::string, int> theirs = pffexport_folders(out, dir.path());
    EXPECT_EQ(theirs, expected);
  }
  // The name defaults to the output's stem.
  const Result unnamed = import_to({saved.string()}, dir / "Archive 2024.pst");
  expect_proven(unnamed, dir / "Archive 2024.pst");
  EXPECT_EQ(open_for_test(dir / "Archive 2024.pst").store.name, "Archive 2024");
}

// A folder whose name is not UTF-8 is named in the PST as every reader of
// text in the system reads such bytes: one U+FFFD for each maximal part that
// is not text, so C0 80 (C0 starts nothing) is two, a surrogate's three bytes
// three, and a lead byte past U+10FFFF one for each of its bytes.
TEST(Import, AFolderNameThatIsNotUtf8GetsOneMarkPerIllFormedPart) {
  TempDir dir;
  const fs::path saved = dir.path() / "Saved";
  const std::string r = "\xEF\xBF\xBD";
  const std::map<std::string, std::string> names = {
      {"A\xC0\x80"
       "B",
       "A" + r + r + "B"},
      {"C\xED\xA0\x80", "C" + r + r + r},
      {"D\xF5\x80\x80\x80", "D" + r + r + r + r},
  };
  for (const auto& [raw, _] : names) write(saved / raw / "a.eml", eml("in " + raw.substr(0, 1)));
  const std::string out = dir / "names.pst";
  const Result run = import_to({saved.string()}, out);
  ASSERT_EQ(run.exit, 0) << run.out << run.err;
  const OpenedFile opened = open_for_test(out);
  std::map<std::string, const StoreFolder*> folders;
  collect(opened.store.folders, "", folders);
  for (const auto& [raw, shown] : names) EXPECT_EQ(folders.count("Saved/" + shown), 1u) << shown;
}

// One file met again, by its name given twice, through a link, as a hard
// link, or given beside the folder that holds it, is taken once, where it
// was met first, with a warning; and a folder given twice too.
TEST(Import, AFileMetAgainIsTakenOnce) {
  TempDir dir;
  const fs::path saved = dir.path() / "Saved";
  write(saved / "a.eml", eml("one"));
  write(saved / "b.eml", eml("two"));
  fs::create_symlink(saved / "a.eml", dir.path() / "link.eml");
  fs::create_hard_link(saved / "b.eml", dir.path() / "hard.eml");
  const std::string a = (saved / "a.eml").string();
  struct Case {
    std::vector<std::string> inputs;
    std::map<std::string, int> folders;
    std::vector<std::string> skipped;  // the items warned about
  };
  const std::vector<Case> cases = {
      {{a, a}, {{"Saved", 1}}, {a}},
      {{a, (dir.path() / "link.eml").string()}, {{"Saved", 1}}, {(dir.path() / "link.eml").string()}},
      {{a, saved.string()}, {{"Saved", 2}}, {a}},
      {{saved.string(), a}, {{"Saved", 2}}, {a}},
      {{saved.string(), (dir.path() / "hard.eml").string()}, {{"Saved", 2}}, {(dir.path() / "hard.eml").string()}},
      {{saved.string(), saved.string()}, {{"Saved", 2}}, {saved.string()}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.inputs));
    const std::string out = dir / ("once" + std::to_string(n++) + ".pst");
    const Result r = import_to(c.inputs, out);
    expect_proven(r, out);
    EXPECT_EQ(r.exit, 3);
    EXPECT_EQ(imported_folders(r.report), c.folders);
    std::vector<std::string> warned;
    for (const Json& w : r.report["warnings"]) {
      EXPECT_EQ(w["code"], "PST-E007");
      EXPECT_THAT(w["message"].get<std::string>(), HasSubstr("taken once"));
      warned.push_back(w["item"]);
    }
    EXPECT_EQ(warned, c.skipped);
    EXPECT_EQ(r.report["counts"]["skipped"], c.skipped.size());
  }
  // Named by its first path where that was given on its own.
  const Result twice = import_to({a, a}, dir / "named.pst");
  ASSERT_FALSE(twice.report["warnings"].empty());
  EXPECT_EQ(twice.report["warnings"][0]["message"], "skipped: the same file as " + a + ", taken once");
}

// Sources that hold no message make no PST: the run fails with a coded
// error and leaves nothing, whatever they are; the dry run counts none.
TEST(Import, NoMessageToImportLeavesNothing) {
  TempDir dir;
  fs::create_directories(dir.path() / "Empty");
  write(dir.path() / "zero.eml", "");
  write(dir.path() / "Only" / "notes.txt", "no mail here\n");
  const std::string store = (kFixtures / "pst" / "outlook-4-items.pst").string();
  const std::vector<std::vector<std::string>> cases = {
      {(dir.path() / "Empty").string()},
      {(dir.path() / "zero.eml").string()},
      {store},
      {(dir.path() / "Only").string(), (dir.path() / "zero.eml").string()},
  };
  int n = 0;
  for (const auto& inputs : cases) {
    SCOPED_TRACE(::testing::PrintToString(inputs));
    const std::string out = dir / ("none" + std::to_string(n++) + ".pst");
    const Result r = import_to(inputs, out);
    EXPECT_EQ(r.exit, 1) << r.out << r.err;
    ASSERT_FALSE(r.report["errors"].empty());
    EXPECT_EQ(r.report["errors"].back()["code"], "PST-E007");
    EXPECT_THAT(r.report["errors"].back()["message"].get<std::string>(), StartsWith("nothing to import"));
    EXPECT_TRUE(r.report["outputs"].empty());
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".partial"));
    const Result preview = import_to(inputs, out, {"--dry-run"});
    EXPECT_EQ(preview.report["counts"]["output_items"], 0);
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Empty", "Only", "zero.eml"}));
}

// Every sample mail file of other programs imports, none skipped, and each
// message exports back equal to what the file holds; readpst reads them all.
TEST(Import, EveryRealSampleFileImportsAndExportsBack) {
  TempDir dir;
  const std::vector<std::string> inputs = {(kFixtures / "eml").string(), (kFixtures / "msg").string(),
                                           (kFixtures / "mbox").string()};
  std::uint64_t files = 0;
  for (const std::string& folder : inputs)
    files += std::distance(fs::directory_iterator(folder), fs::directory_iterator());
  const std::string out = dir / "fixtures.pst";
  const Result r = import_to(inputs, out);
  expect_proven(r, out);
  EXPECT_EQ(r.report["counts"]["skipped"], 0) << r.report["warnings"].dump();
  EXPECT_EQ(r.report["counts"]["output_items"], files);  // the one MBOX holds one message

  // Our own reader of the new PST against our reader of each source file.
  const FolderSummaries back = summaries_of(out);
  ASSERT_EQ(back.at("eml").size() + back.at("msg").size() + back.at("mbox/example").size(), files);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(kFixtures / "msg")) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    std::ifstream in(names[i], std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    auto source = mail::read_msg(bytes);
    ASSERT_TRUE(source);
    EXPECT_EQ(summary_difference(summary_of(*source), back.at("msg")[i]), "");
  }

  // And out again, as EML: every message, each read back equal.
  const Result again = export_to(out, "eml", dir / "again.zip");
  expect_proven(again, dir / "again.zip");
  EXPECT_EQ(again.report["counts"]["output_items"], files);

  if (pstb::testing::tool_available("readpst")) {
    const fs::path rp = dir.path() / "readpst";
    fs::create_directories(rp);
    const auto run = pstb::testing::run("readpst -j 0 -e -q -o " + pstb::testing::shell_quoted(rp.string()) + " " +
                                        pstb::testing::shell_quoted(out));
    std::uint64_t written = 0;
    for (const auto& e : fs::recursive_directory_iterator(rp)) written += e.is_regular_file();
    // readpst writes contacts and meetings as their own kinds of file, one an item too.
    EXPECT_EQ(written, files) << run.output << pstb::testing::listing(rp);
  }
}

// Reply-To goes into the store as Outlook keeps it, and out again. libpff
// reads the entry IDs and names the import wrote: for an EML of two
// mailboxes (one name an encoded word) and a group, and for real EML
// files, as Python's email reads the source's Reply-To; for real MSG files
// (names in Unicode and in 8 bits), as olefile reads the source's own. The
// EML exported from that store has the same Reply-To, by Python's strict
// email, and the MSG the same properties, by olefile.
TEST(Import, ReplyToGoesInAsOutlookKeepsItAndComesBack) {
  if (pstb::testing::run("/usr/bin/python3 -c 'import pypff, olefile, email'").status != 0) {
    GTEST_SKIP() << "python3 with pypff and olefile is needed";
  }
  TempDir dir;
  write(dir.path() / "two.eml",
        "From: Ann <ann@example.com>\r\nTo: Bob <bob@example.com>\r\n"
        "Reply-To: =?utf-8?q?J=C3=B6rg_M=C3=BCller?= <jorg@example.com>, help@example.com,\r\n"
        " Team: carl@example.com, \"Desk, Help\" <desk@example.com>;\r\n"
        "Subject: two\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000\r\n\r\nhello\r\n");
  const fs::path corpus = kFixtures / "corpus" / "mail";
  const fs::path sources[] = {dir.path() / "two.eml", kFixtures / "eml" / "Attachments.eml",
                              corpus / "0ad0706__Examples_Data_Email_email-headers.eml",
                              corpus / "fcacd13__Examples_Data_Outlook_Message2.msg",
                              corpus /
                                  "16a82e8__ProgrammersGuide_ProgrammingEmail_SendEmailMessagesWithSMTP_"
                                  "CustomizingEmailHeaders_Data_MsgHeaders.msg"};
  const std::string script =
      pstb::testing::shell_quoted(std::string(QUELLBOX_SOURCE_DIR) + "/tests/engine/reply_to.py");
  auto agrees = [&](const fs::path& source, const std::string& copy) {
    const auto read =
        pstb::testing::run("/usr/bin/python3 " + script + " " + pstb::testing::shell_quoted(source.string()) + " " +
                           pstb::testing::shell_quoted(copy));
    EXPECT_EQ(read.status, 0) << copy << ": " << read.output;
    EXPECT_THAT(read.output, ::testing::Not(HasSubstr("\"source\": []"))) << "a Reply-To to carry";
  };
  for (std::size_t i = 0; i < std::size(sources); ++i) {
    const fs::path& source = sources[i];
    SCOPED_TRACE(source.string());
    const std::string n = std::to_string(i);
    const std::string pst = dir / ("in" + n + ".pst");
    expect_proven(import_to({source.string()}, pst), pst);
    agrees(source, pst);
    for (const std::string format : {"eml", "msg"}) {
      const std::string zip = dir / ("out" + n + "." + format + ".zip");
      expect_proven(export_to(pst, format, zip), zip);
      const fs::path unpacked = dir.path() / ("out" + n + "-" + format);
      unpack(zip, unpacked);
      std::vector<fs::path> written;
      for (const auto& e : fs::recursive_directory_iterator(unpacked)) {
        if (e.is_regular_file()) written.push_back(e.path());
      }
      ASSERT_EQ(written.size(), 1u) << pstb::testing::listing(unpacked);
      agrees(source, written[0].string());
    }
  }
}

// Damaged mail: each file is imported as well as it can be or skipped with
// its reason; never a crash, a hang or a failed run.
TEST(Import, DamagedMailIsReadOrSkipped) {
  TempDir dir;
  std::string nested = "From: a@example.com\r\nSubject: deep\r\nContent-Type: multipart/mixed; boundary=b0\r\n\r\n";
  for (int i = 1; i < 1000; ++i) {
    nested += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i) +
              "\r\n\r\n";
  }
  nested += "--b999\r\nContent-Type: text/plain\r\n\r\nat the bottom\r\n";
  std::ifstream msg_in(kFixtures / "msg" / "WithEmbeddedMsg.msg", std::ios::binary);
  const std::string msg_bytes{std::istreambuf_iterator<char>(msg_in), {}};
  struct Case {
    std::string file;
    std::string bytes;
    bool imported;
  };
  const std::vector<Case> cases = {
      {"no-closing-boundary.eml",
       "From: a@example.com\r\nSubject: open\r\nContent-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\n"
       "Content-Type: text/plain\r\n\r\nnever closed\r\n",
       true},
      {"broken-base64.eml",
       "From: a@example.com\r\nSubject: b64\r\nContent-Type: application/pdf; name=a.pdf\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0x!!!not*base64==\r\n",
       true},
      {"broken-qp.eml",
       "From: a@example.com\r\nSubject: qp\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nbad =ZZ soft=\r\n",
       true},
      {"long-header.eml", "From: a@example.com\r\nSubject: " + std::string(1 << 20, 'x') + "\r\n\r\nbody\r\n", true},
      // The head read to tell the kind ends inside the name "Subject".
      {"name-cut-at-64k.eml",
       "From: a@example.com\r\nX-Pad: " + std::string(65503, 'p') + "\r\nSubject: cut\r\n\r\nbody\r\n", true},
      {"8bit-header.eml", "From: \xE9t\xE9 <a@example.com>\r\nSubject: caf\xE9 \xFF\xFE\r\n\r\nbody\r\n", true},
      {"nested.eml", nested, true},
      // libytnef says what it cannot read on standard output, which carries the report.
      {"broken-tnef.eml",
       "From: a@example.com\r\nSubject: tnef\r\nContent-Type: application/ms-tnef; name=winmail.dat\r\n"
       "Content-Transfer-Encoding: "
       "base64\r\n\r\neJ8+IgEGkAgABAAAAAAAAQABAAEHkAYACAAAAOQEAAAAAAAA6AABCIAHABgAAABJUE0u\r\n",
       true},
      {"unescaped-from.mbox", mbox_entry("first", "From here on\nthe body goes\n") + mbox_entry("second"), true},
      {"truncated.msg", msg_bytes.substr(0, msg_bytes.size() / 2), false},
      {"header-only-compound.msg", msg_bytes.substr(0, 512), false},
      {"empty.mbox.txt", "", false},
  };
  for (const Case& c : cases) write(dir.path() / "in" / c.file, c.bytes);
  const std::string out = dir / "damaged.pst";
  const Result r = import_to({(dir.path() / "in").string()}, out);
  expect_proven(r, out);
  std::set<std::string> skipped, in_part;
  for (const Json& w : r.report["warnings"]) {
    if (w["code"] == "PST-E007") skipped.insert(fs::path(w["item"].get<std::string>()).filename().string());
    if (w["code"] == "PST-E008") {
      const std::string file = fs::path(w["item"].get<std::string>()).filename().string();
      in_part.insert(file);
      EXPECT_THAT(
          w["message"].get<std::string>(),
          HasSubstr(file == "nested.eml" ? "nest deeper than 64 levels" : "winmail.dat (TNEF) does not decode"));
    }
  }
  // Nesting past the limit keeps what lies above it, a TNEF stream that
  // does not decode stays an attachment, and each says so.
  EXPECT_EQ(in_part, (std::set<std::string>{"nested.eml", "broken-tnef.eml"}));
  std::uint64_t messages = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(skipped.contains(c.file), !c.imported) << c.file;
    messages += c.imported ? (c.file.ends_with(".mbox") ? 2 : 1) : 0;
  }
  EXPECT_EQ(r.report["counts"]["output_items"], messages);
  const FolderSummaries back = summaries_of(out);
  std::vector<std::string> subjects;
  for (const MailSummary& m : back.at("in")) subjects.push_back(m.subject);
  EXPECT_THAT(subjects, ::testing::Contains("deep"));
  EXPECT_THAT(subjects, ::testing::Contains(HasSubstr("caf")));
  ASSERT_EQ(back.at("in/unescaped-from").size(), 2u);
}

// One message whose copy differs costs only itself: the engine with a fault
// built in changes one laid-out message after its digest is taken; the
// output is kept with every message, the run ends "warnings", one PST-E011
// warning names that message as the report names its source, and pypff
// reads every other message as the same engine writes it without the fault.
// A real meeting request, whose named properties are laid out on the
// writer's thread, is among them.
TEST(Import, AMessageWhoseCopyDiffersCostsOnlyItself) {
  TempDir dir;
  const fs::path mail_dir = dir.path() / "Mail";
  for (const char* name : {"a", "b", "c"})
    write(mail_dir / (std::string(name) + ".eml"), eml(std::string("loose ") + name));
  write(mail_dir / "Box", mbox_entry("boxed one") + mbox_entry("boxed two") + mbox_entry("boxed three"));
  fs::copy_file(kFixtures / "msg" / "Meeting_with_Recurring_Occurrences.msg", mail_dir / "meeting.msg");
  auto import = [&](const std::string& out) {
    return run_pst({"import", "--json", "--out", out, "--", mail_dir.string()}, std::nullopt, QUELLBOX_FAULTY_ENGINE);
  };
  const bool pypff = pstb::testing::run("/usr/bin/python3 -c 'import pypff'").status == 0;
  auto pypff_lines = [&](const std::string& pst) {
    const auto read = pstb::testing::run(
        "/usr/bin/python3 " +
        pstb::testing::shell_quoted(std::string(QUELLBOX_SOURCE_DIR) + "/tests/engine/pypff_summary.py") + " " +
        pstb::testing::shell_quoted(pst));
    EXPECT_EQ(read.status, 0) << read.output;
    std::vector<std::string> lines;
    std::istringstream in(read.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  // The same engine without the fault imports every message equal.
  const Result sound = import(dir / "sound.pst");
  expect_proven(sound, dir / "sound.pst");
  EXPECT_EQ(sound.exit, 0) << sound.out;
  const std::vector<std::string> whole = pypff ? pypff_lines(dir / "sound.pst") : std::vector<std::string>();
  if (pypff) {
    EXPECT_THAT(whole, ::testing::Contains(HasSubstr("message 'Meeting with Recurring Occurrences'")));
  }

  struct Case {
    std::string fault;  // QUELLBOX_IMPORT_FAULT
    std::string item;
    std::string subject;
  };
  const Case cases[] = {{"/b.eml", (mail_dir / "b.eml").string(), "loose b"},
                        {"Box: message 2", (mail_dir / "Box").string() + ": message 2", "boxed two"},
                        {"/meeting.msg", (mail_dir / "meeting.msg").string(), "Meeting with Recurring Occurrences"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string out = dir / "out.pst";
    fs::remove(out);
    ::setenv("QUELLBOX_IMPORT_FAULT", c.fault.c_str(), 1);
    const Result r = import(out);
    ::unsetenv("QUELLBOX_IMPORT_FAULT");
    ASSERT_TRUE(r.report.is_object()) << r.err << r.out;
    EXPECT_EQ(r.exit, 3) << r.out;
    EXPECT_EQ(r.report["status"], "warnings");
    EXPECT_TRUE(r.report["errors"].empty()) << r.report["errors"].dump();
    std::vector<Json> differing;
    for (const Json& w : r.report["warnings"]) {
      if (w["code"] == "PST-E011") differing.push_back(w);
    }
    ASSERT_EQ(differing.size(), 1u) << r.report["warnings"].dump();
    EXPECT_EQ(differing[0]["item"], c.item);
    EXPECT_THAT(differing[0]["message"].get<std::string>(), HasSubstr("differs from its source: property 0x"));
    for (const Json& check : r.report["checks"]) {
      EXPECT_TRUE(check["ran"].get<bool>() && check["passed"].get<bool>()) << check.dump();
      if (check["name"] == "messages compared") {
        EXPECT_THAT(check["detail"].get<std::string>(),
                    StartsWith("6 of 7 equal; 1 differs: " + c.item + ": differs from its source: property 0x"));
      }
    }
    ASSERT_TRUE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".partial"));
    EXPECT_EQ(r.report["counts"]["output_items"], 7);
    ASSERT_EQ(r.report["outputs"].size(), 1u);
    EXPECT_EQ(r.report["outputs"][0]["sha256"], sha256_of(out));
    if (!pypff) continue;
    const std::vector<std::string> kept = pypff_lines(out);
    EXPECT_EQ(kept.size(), whole.size());
    for (const std::string& line : whole) {
      if (line.find("message '" + c.subject + "'") != std::string::npos) continue;
      EXPECT_THAT(kept, ::testing::Contains(line));
    }
  }
}

}  // namespace
}  // namespace pst::engine::testing
