// export through the real executable: a builder store and the real sample
// files written as EML, MBOX and MSG archives; each archive is proven by
// the engine's own report, read by Python's email, mailbox and olefile, and
// brought back by import into a PST that holds the same folders and
// messages as its source.
#include <gmock/gmock.h>

#include <csignal>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "mail_harness.h"
#include "pst/export/mail/eml_writer.h"
#include "pst/export/mail/zip_names.h"
#include "pst/export/mail/zip_read.h"
#include "pst/format/messaging/tags.h"
#include "pst/mail/eml_reader.h"
#include "pst/mail/mbox_reader.h"
#include "pst/mail/one_off.h"
#include "pstb/rtf.h"
#include "pstb/store.h"

namespace pst::engine::testing {
namespace {

using ::testing::HasSubstr;

constexpr std::int64_t kBase = 1'700'000'000;

pstb::Bytes bytes(std::string_view s) { return pstb::Bytes(s.begin(), s.end()); }

pstb::Address smtp(const std::string& name, const std::string& address) {
  return {.name = name, .address = address, .type = "SMTP", .smtp = address};
}

pstb::Message mail(const std::string& subject, const std::string& body, std::int64_t minute) {
  pstb::Message m;
  m.subject = subject;
  m.body = body;
  m.sender = smtp("Ann Archer", "ann@example.com");
  m.recipients = {{smtp("Bob", "bob@example.com"), 1}};
  m.submit_time = pstb::filetime_from_unix(kBase + minute * 60);
  return m;
}

// Every part a mail file carries: addresses of every kind and a Reply-To,
// a text with a line an MBOX must escape, HTML with an inline image,
// attachments, an attached message with its own attachment, nested and
// empty folders, a message in Deleted Items, and a search folder, which
// stays behind.
pstb::Store mail_store() {
  pstb::Store s;
  s.name = "Export sample";
  pstb::Message plain =
      mail("\x01\x04RE: Caf\xC3\xA9 \xE2\x82\xAC plan", "Line one\nFrom the start of a line\n.\nend", 1);
  plain.recipients = {
      {smtp("Bob", "bob@example.com"), 1}, {smtp("Cy", "cy@example.com"), 2}, {smtp("Di", "di@example.com"), 3}};
  plain.message_id = "<plain@example.com>";
  // Reply-To as Outlook keeps it; the address book's entry goes as no address.
  plain.extra.binary(mail::kReplyRecipientEntries, mail::one_off_entry_list(std::vector<mail::OneOffAddress>{
                                                       {"Caf\xC3\xA9 Desk", "SMTP", "desk@example.com"},
                                                       {"Ex Person", "EX", "/o=Org/cn=Recipients/cn=ex"},
                                                       {"help@example.com", "SMTP", "help@example.com"}}));
  pstb::Message rich = mail("HTML with an inline image", "plain alternative", 2);
  rich.html = bytes("<html><body>caf\xE9 <img src=\"cid:logo@x\"></body></html>");
  rich.codepage = 1252;
  rich.attachments = {
      {.filename = "logo.png", .data = bytes("\x89PNG\r\n\x1a\nimage"), .mime = "image/png", .content_id = "logo@x"},
      {.filename = "report \xC3\xBC.pdf", .data = pstb::Bytes(70000, 0x25), .mime = "application/pdf"}};
  auto inner = std::make_shared<pstb::Message>(mail("Inner note", "the attached message", 3));
  inner->attachments = {{.filename = "inner.txt", .data = bytes("inner bytes")}};
  pstb::Message outer = mail("Forwarded", "see the attached message", 4);
  outer.attachments = {{.filename = "Inner note", .embedded = inner}};
  pstb::Folder inbox{.name = "Inbox", .messages = {plain, rich, outer}};
  inbox.folders.push_back({.name = "Projects: 2024?", .messages = {mail("Deep", "down here", 5)}});
  s.folders.push_back(inbox);
  s.folders.push_back({.name = "Empty"});
  s.folders.push_back({.name = "Found", .search = true});
  s.deleted_items.messages.push_back(mail("Gone", "bye", 6));
  return s;
}

// The first Subject line of a message file, as written.
std::string subject_line(const std::string& text) {
  const auto at = text.find("\nSubject: ");
  if (at == std::string::npos) return {};
  const auto end = text.find_first_of("\r\n", at + 10);
  return text.substr(at + 10, end - at - 10);
}

std::vector<std::string> subjects_in_order(const FolderSummaries& folders) {
  std::vector<std::string> out;
  for (const auto& [path, list] : folders) {
    for (const MailSummary& m : list) out.push_back(m.subject);
  }
  return out;
}

// A folder's path as file names carry it: each name cleaned.
std::string as_files(const std::string& path) {
  std::string out;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    out += (out.empty() ? "" : "/") + mail::clean_name_part(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// @kenjiuno/msgreader (npm, test set-up only) on every MSG file under
// `dir`: the subjects of the source, the sender, the attachments.
void expect_msgreader_agrees(const fs::path& dir, const std::vector<std::string>& subjects) {
  const fs::path tool = fs::path(QUELLBOX_SOURCE_DIR) / "tests/engine/msgreader";
  if (!fs::exists(tool / "node_modules/@kenjiuno/msgreader") || !pstb::testing::tool_available("node")) {
    std::cout << "msgreader is not installed (tests/engine/msgreader: npm install); its check is skipped\n";
    return;
  }
  std::string command = "node " + pstb::testing::shell_quoted((tool / "read_msg.js").string());
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().extension() == ".msg") command += " " + pstb::testing::shell_quoted(e.path().string());
  }
  const auto run = pstb::testing::run(command);
  ASSERT_EQ(run.status, 0) << run.output;
  const Json read = Json::parse(run.output, nullptr, false);
  ASSERT_TRUE(read.is_array()) << run.output;
  std::multiset<std::string> got, expected(subjects.begin(), subjects.end());
  for (const Json& m : read) {
    ASSERT_FALSE(m.contains("error")) << m.dump();
    got.insert(m["subject"].get<std::string>());
    EXPECT_EQ(m["from"], "ann@example.com") << m.dump();
    if (m["subject"] == "HTML with an inline image") {
      EXPECT_THAT(m["attachments"].get<std::vector<std::string>>(), ::testing::Contains("report \xC3\xBC.pdf:70000"));
    }
    if (m["subject"] == "Forwarded") {
      EXPECT_EQ(m["attachments"], Json::array({"rfc822"}));
    }
  }
  EXPECT_EQ(got, expected);
}

// The imported folders under `top` hold what the source's folders held.
void expect_same_mail(const FolderSummaries& source, const FolderSummaries& back, const std::string& top) {
  std::set<std::string> expected{top, "Deleted Items"};
  for (const auto& [path, list] : source) {
    SCOPED_TRACE(path);
    expected.insert(top + "/" + as_files(path));
    const auto at = back.find(top + "/" + as_files(path));
    ASSERT_NE(at, back.end());
    ASSERT_EQ(at->second.size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(summary_difference(list[i], at->second[i]), "") << i;
  }
  for (const auto& [path, list] : back) EXPECT_TRUE(expected.contains(path)) << "extra folder " << path;
}

TEST(Export, EveryFormatComesBackThroughImport) {
  TempDir dir;
  const std::string in = save(pstb::build(mail_store(), pstb::Layout::Unicode512), dir / "in.pst");
  const std::string before = sha256_of(in);
  const FolderSummaries source = summaries_of(in);
  ASSERT_EQ(source.size(), 4u);  // Deleted Items, Empty, Inbox, Inbox/Projects
  struct Case {
    std::string format;
    std::vector<std::string> entries;  // some of the archive's names
  };
  const std::vector<Case> cases = {
      {"eml", {"Inbox/00001 RE_ Caf\xC3\xA9 \xE2\x82\xAC plan.eml", "Inbox/Projects_ 2024_/00001 Deep.eml", "Empty/"}},
      {"mbox", {"Inbox.mbox", "Inbox/Projects_ 2024_.mbox", "Empty.mbox", "Deleted Items.mbox"}},
      {"msg", {"Inbox/00003 Forwarded.msg", "Deleted Items/00001 Gone.msg", "Empty/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string zip = dir / ("out-" + c.format + ".zip");
    const Result r = export_to(in, c.format, zip);
    expect_proven(r, zip);
    // Its own read-back finds every message as it was written.
    EXPECT_TRUE(r.report["warnings"].empty()) << r.report["warnings"].dump();
    EXPECT_EQ(r.report["counts"]["input_items"], 5);
    EXPECT_EQ(r.report["counts"]["output_items"], 5);
    EXPECT_EQ(r.report["outputs"][0]["message_count"], 5);
    EXPECT_THAT(r.err, HasSubstr("pst export: writing messages 5/5"));
    std::vector<std::string> names;
    ASSERT_TRUE(mail::read_zip_entries(zip, [&](const std::string& name, auto) { names.push_back(name); }));
    for (const std::string& name : c.entries) EXPECT_THAT(names, ::testing::Contains(name));
    for (const std::string& name : names) EXPECT_THAT(name, ::testing::Not(HasSubstr("Found")));

    if (python_readers_available()) {
      const auto py = pstb::testing::run(
          "/usr/bin/python3 " +
          pstb::testing::shell_quoted(std::string(QUELLBOX_SOURCE_DIR) + "/tests/engine/zip_readers.py") + " " +
          pstb::testing::shell_quoted(zip) + " " + c.format);
      ASSERT_EQ(py.status, 0) << py.output;
      const Json read = Json::parse(py.output.substr(0, py.output.find('\n')));
      std::multiset<std::string> subjects, expected;
      for (const Json& m : read) subjects.insert(m["subject"].get<std::string>());
      for (const std::string& s : subjects_in_order(source)) expected.insert(s);
      EXPECT_EQ(subjects, expected);
      for (const Json& m : read) {
        if (m["subject"] == "HTML with an inline image") {
          EXPECT_THAT(m["attachments"].get<std::vector<std::string>>(),
                      ::testing::Contains("report \xC3\xBC.pdf:70000"));
        }
        if (m["subject"] == "Forwarded") {
          EXPECT_EQ(m["attachments"], Json::array({"rfc822"}));
        }
        EXPECT_EQ(m["from"], "ann@example.com") << m.dump();
      }
    }

    const fs::path unpacked = dir.path() / ("files-" + c.format) / "box";
    unpack(zip, unpacked);
    if (c.format == "msg") expect_msgreader_agrees(unpacked, subjects_in_order(source));
    const std::string back = dir / ("back-" + c.format + ".pst");
    const Result imported = import_to({unpacked.string()}, back);
    expect_proven(imported, back);
    EXPECT_EQ(imported.report["counts"]["skipped"], 0) << imported.report["warnings"].dump();
    EXPECT_EQ(imported.report["counts"]["output_items"], 5);
    expect_same_mail(source, summaries_of(back), "box");
  }
  EXPECT_EQ(sha256_of(in), before);

  // readpst -e -D (Deleted Items too) on the same file, a second opinion:
  // a file a message, with the subjects ours carry.
  if (pstb::testing::tool_available("readpst")) {
    const fs::path rp = dir.path() / "readpst";
    fs::create_directories(rp);
    const auto run = pstb::testing::run("readpst -j 0 -D -e -q -o " + pstb::testing::shell_quoted(rp.string()) + " " +
                                        pstb::testing::shell_quoted(in));
    std::set<std::string> theirs;
    for (const auto& e : fs::recursive_directory_iterator(rp)) {
      if (e.is_regular_file()) theirs.insert(subject_line(pstb::testing::read_text(e.path())));
    }
    EXPECT_EQ(theirs.size(), 5u) << run.output;
    for (const char* s : {"HTML with an inline image", "Forwarded", "Deep", "Gone"})
      EXPECT_TRUE(theirs.contains(s)) << s;
  }
}

// The real sample files of other programs: every message written, read
// back and equal, in every format.
// The archive holds the mail tree; what it leaves is counted so that the
// report adds up against a reader of the whole store: the root's folders
// beside the top with their items, search folders, associated items.
TEST(Export, SaysWhatItLeavesOut) {
  TempDir dir;
  pstb::Store store = mail_store();
  store.root_folders.push_back({.name = "Freebusy Data", .container_class = "", .messages = {{.subject = "slots"}}});
  pstb::Folder views{.name = "IPM_VIEWS", .container_class = ""};
  views.associated.push_back({.subject = "a view"});
  views.folders.push_back({.name = "Nested", .messages = {{.subject = "nested"}}});
  store.root_folders.push_back(views);
  store.root_folders.push_back({.name = "Reminders", .search = true});
  const std::string in = save(pstb::build(store, pstb::Layout::Unicode4K), dir / "in.pst");
  const std::string zip = dir / "out.zip";
  const Result r = export_to(in, "eml", zip);
  expect_proven(r, zip);
  EXPECT_EQ(r.report["counts"]["output_items"], 5);
  const Json& left_out = r.report["details"]["left_out"];
  EXPECT_EQ(left_out["folders_beside_top"], 3) << left_out.dump();
  EXPECT_EQ(left_out["items_beside_top"], 2) << left_out.dump();
  EXPECT_GE(left_out["search_folders"].get<int>(), 1) << left_out.dump();
  std::vector<std::string> names;
  ASSERT_TRUE(mail::read_zip_entries(zip, [&](const std::string& name, auto) { names.push_back(name); }));
  for (const std::string& name : names) {
    EXPECT_THAT(name, ::testing::Not(HasSubstr("slots")));
    EXPECT_THAT(name, ::testing::Not(::testing::StartsWith("folder")));
  }
}

TEST(Export, RealSampleFilesWriteEveryMessage) {
  for (const char* name : {"pst/dist-list.pst", "ost/personal-storage.ost"}) {
    const std::string in = (fs::path(QUELLBOX_SHARED_DIR) / "fixtures" / name).string();
    for (const char* format : {"eml", "mbox", "msg"}) {
      SCOPED_TRACE(std::string(name) + " " + format);
      TempDir dir;
      const std::string zip = dir / "out.zip";
      const Result r = export_to(in, format, zip);
      expect_proven(r, zip);
      EXPECT_EQ(r.report["counts"]["output_items"], r.report["counts"]["input_items"]);
      EXPECT_EQ(r.report["counts"]["failed"], 0);
      // Conversion notes name the message they are about.
      for (const Json& w : r.report["warnings"]) {
        EXPECT_THAT(w["code"].get<std::string>(), ::testing::StartsWith("PST-W5"));
        EXPECT_TRUE(w.contains("item"));
      }
    }
  }
}

// The quick read-back and the full mail reader agree on every EML (and
// every MBOX message) written from the builder's store and the real files,
// or the quick one declines; it declines none of the builder's messages,
// and a changed byte never goes unseen.
TEST(Export, QuickReadBackAgreesWithTheFullReader) {
  TempDir dir;
  const std::string built = save(pstb::build(mail_store(), pstb::Layout::Unicode512), dir / "in.pst");
  auto digest = [](const MailSummary& s) { return summary_digest(s); };
  auto as_span = [](const std::string& text) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  std::size_t quick = 0, total = 0;
  auto check = [&](const std::string& text, bool must_read) {
    auto full = mail::read_eml(as_span(text));
    ASSERT_TRUE(full) << full.error().to_string();
    const auto fast = quick_summary(as_span(text));
    ++total;
    if (must_read) {
      EXPECT_TRUE(fast) << text.substr(0, 2000);
    }
    if (!fast) return;
    ++quick;
    EXPECT_EQ(digest(*fast), digest(summary_of(*full))) << text.substr(0, 2000);
  };
  const fs::path fixtures = fs::path(QUELLBOX_SHARED_DIR) / "fixtures";
  // Mail of other programs, as it is: the two readers agree where the quick one reads it at all.
  for (const auto& file : fs::directory_iterator(fixtures / "eml")) {
    SCOPED_TRACE(file.path().string());
    std::ifstream f(file.path(), std::ios::binary);
    check(std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()), false);
  }
  std::vector<std::string> stores = {built};
  for (const char* name : {"pst/outlook-4-items.pst", "pst/outlook-3mb.pst", "pst/dist-list.pst", "pst/merge-input.pst",
                           "pst/sample-contacts.pst", "pst/split-part0.pst", "ost/personal-storage.ost"}) {
    stores.push_back((fixtures / name).string());
  }
  for (const std::string& in : stores) {
    SCOPED_TRACE(in);
    each_message(in, [&](const std::string&, const ExportedMessage* m) {
      if (!m) return;
      const std::string eml = mail::write_eml(*m);
      check(eml, in == built);
      std::istringstream mbox(mail::mboxrd_entry(*m, eml));
      mail::MboxReader reader(mbox);
      auto entry = reader.next();
      ASSERT_TRUE(entry);
      check(entry->text, in == built);
      // One changed byte in the body's text is seen.
      std::string changed = eml;
      if (const std::size_t at = changed.rfind("\r\n\r\n"); at != std::string::npos && at + 6 < changed.size()) {
        changed[at + 4] = changed[at + 4] == 'Q' ? 'R' : 'Q';
        if (auto f = quick_summary(as_span(changed)); f && m->body && !m->body->empty()) {
          auto full = mail::read_eml(as_span(changed));
          ASSERT_TRUE(full);
          EXPECT_EQ(digest(*f), digest(summary_of(*full)));
        }
      }
    });
  }
  EXPECT_GT(quick, total / 2) << quick << " of " << total;
}

// A delivery report's message/delivery-status goes as the lines it is, which
// an MBOX ends with LF: the read-back of either file finds the report's bytes
// as written, with CRLF as LF there, and one changed byte still shows.
TEST(Export, ReadBackTakesAReportsLinesAsTheFileEndsThem) {
  const std::string report = "Reporting-MTA: dns;example.com\r\n\r\nFinal-Recipient: rfc822;a@example.com\r\n";
  ExportedMessage m;
  m.subject = "Undeliverable";
  m.from = MailAddress{"", "postmaster@example.com"};
  m.body = "text";
  m.attachments = {ExportedAttachment{.filename = "details.txt",
                                      .data = std::vector<std::uint8_t>(report.begin(), report.end()),
                                      .mime = "message/delivery-status",
                                      .content_id = std::nullopt,
                                      .embedded = {}}};
  const std::string eml = mail::write_eml(m);
  std::istringstream mbox(mail::mboxrd_entry(m, eml));
  mail::MboxReader reader(mbox);
  auto entry = reader.next();
  ASSERT_TRUE(entry);
  ExportedMessage changed = m;
  changed.attachments[0].data[0] = 'r';
  const std::string& in_mbox = entry->text;
  for (const std::string* file : {&eml, &in_mbox}) {
    auto back = mail::read_eml({reinterpret_cast<const std::uint8_t*>(file->data()), file->size()});
    ASSERT_TRUE(back);
    EXPECT_EQ(summary_digest(summary_of(*back)), summary_digest(summary_of(m))) << *file;
    EXPECT_NE(summary_digest(summary_of(*back)), summary_digest(summary_of(changed)));
  }
}

// A real message whose kept header folds its Japanese subject into two
// padded ISO-2022-JP words: the export writes that header, and its own
// read-back, like a later import, must read both words.
TEST(Export, ASubjectFoldedIntoPaddedWordsReadsBackWhole) {
  TempDir dir;
  const fs::path msg = fs::path(QUELLBOX_SHARED_DIR) / "fixtures" / "corpus" / "mail" / "f7a05e1__test_voteYes.msg";
  const std::string store = dir / "vote.pst";
  ASSERT_EQ(run_pst({"import", "--out", store, "--", msg.string()}).exit, 0);
  const std::string subject =
      "\xE3\x81\xAF\xE3\x81\x84: 3 vote items: \xE3\x81\xAF\xE3\x81\x84;\xE3\x81\x84\xE3\x81\x84\xE3\x81\x88;"
      "\xE3\x81\x9F\xE3\x81\xB6\xE3\x82\x93";
  for (const char* format : {"eml", "mbox"}) {
    SCOPED_TRACE(format);
    const std::string zip = dir / (std::string(format) + ".zip");
    const Result r = export_to(store, format, zip);
    expect_proven(r, zip);
    EXPECT_EQ(r.exit, 0) << r.report["warnings"].dump();
    if (std::string(format) != "eml") continue;
    std::size_t read = 0;
    ASSERT_TRUE(mail::read_zip_entries(zip, [&](const std::string& name, std::vector<std::uint8_t> bytes) {
      if (!name.ends_with(".eml")) return;
      ++read;
      const std::string text(bytes.begin(), bytes.end());
      EXPECT_THAT(text, HasSubstr("?=\r\n\t=?iso-2022-jp?B?")) << "the header as the file keeps it";
      auto back = mail::read_eml(bytes);
      ASSERT_TRUE(back);
      EXPECT_EQ(mail::text_of(back->properties, pst::tag::kSubject), subject);
    }));
    EXPECT_EQ(read, 1u);
  }
}

TEST(Export, RefusesWhatItCannotWrite) {
  TempDir dir;
  const std::string in = save(pstb::build(mail_store(), pstb::Layout::Unicode512), dir / "in.pst");
  const std::string taken = dir / "taken.zip";
  std::ofstream(taken) << "mine";
  const std::string eml = dir / "note.eml";
  std::ofstream(eml) << "From: a@b.c\r\nSubject: x\r\n\r\nbody\r\n";
  struct Case {
    std::string label;
    std::vector<std::string> args;
    int exit;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"output exists", {"export", "--json", "--format", "eml", "--out", taken, "--", in}, 1, "PST-E004"},
      {"output is the input", {"export", "--json", "--format", "eml", "--out", in, "--", in}, 1, "PST-E005"},
      {"input is not a PST", {"export", "--json", "--format", "msg", "--out", dir / "a.zip", "--", eml}, 1, "PST-E013"},
      {"unknown format", {"export", "--json", "--format", "pdf", "--out", dir / "b.zip", "--", in}, 2, "PST-E001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result r = run_pst(c.args);
    EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
    EXPECT_THAT(error_codes(r.report), ::testing::Contains(c.code)) << r.out;
  }
  EXPECT_EQ(pstb::testing::read_text(taken), "mine");
  EXPECT_FALSE(fs::exists(dir / "a.zip"));
}

// A copy may rightly carry more than its source: an RTF-only body comes
// back as the body and as message.rtf. Such a copy does not match the
// digest kept of its source, is set against the source read again, and
// passes; a plain message beside it passes on its digest alone.
TEST(Export, ACopyThatRightlyDiffersIsSetAgainstItsSourceAgain) {
  TempDir dir;
  pstb::Store store;
  pstb::Folder folder{.name = "Rich"};
  pstb::Message rich = mail("rich only", "", 1);
  rich.body.reset();
  rich.rtf = pstb::rtf_compressed("{\\rtf1\\ansi Hello rich}");
  folder.messages.push_back(std::move(rich));
  folder.messages.push_back(mail("plain", "text\n", 2));
  store.folders.push_back(std::move(folder));
  const std::string in = save(pstb::build(store, pstb::Layout::Unicode512), dir / "in.pst");
  for (const char* format : {"eml", "mbox", "msg"}) {
    SCOPED_TRACE(format);
    const std::string out = dir / (std::string(format) + ".zip");
    const Result r = run_pst({"export", "--json", "--format", format, "--out", out, "--", in});
    EXPECT_THAT(r.exit, ::testing::AnyOf(0, 3)) << r.out << r.err;  // 3: the RTF-only body is a warning
    EXPECT_EQ(r.report["counts"]["output_items"], 2) << r.out;
    EXPECT_THAT(error_codes(r.report), ::testing::IsEmpty()) << r.out;
    for (const Json& check : r.report["checks"]) EXPECT_TRUE(check["passed"].get<bool>()) << check.dump();
  }
}

// An undeliverable-mail notice as a real OST holds one: its recipient
// table names the one it went back to, its kept transport header the one
// it was sent to. The copy carries the header, and is set against what it
// was written from. A message whose copy truly differs (its body holds a
// NUL) costs only itself: the
// archive is kept with the others, the message named in a warning.
TEST(Export, OneMessageThatDiffersCostsOnlyItself) {
  TempDir dir;
  pstb::Message notice = mail("Undeliverable: Budget", "Delivery has failed to these recipients.", 1);
  notice.message_class = "REPORT.IPM.Note.NDR";
  notice.sender = smtp("Mail Delivery System", "postmaster@example.com");
  notice.recipients = {{smtp("Ann Archer", "ann@example.com"), 1}};
  notice.extra.text(0x007D,
                    "Received: from mx.example.com by mail.example.com; Mon, 1 Jan 2024 10:00:05 +0000\r\n"
                    "From: Mail Delivery System <MAILER-DAEMON@mx.example.com>\r\n"
                    "To: <ann.archer@mail.example.com>\r\n"
                    "Cc: Audit <audit@example.com>\r\n"
                    "Subject: Undeliverable: Budget\r\n"
                    "Date: Mon, 1 Jan 2024 10:00:05 +0000\r\n"
                    "MIME-Version: 1.0\r\n\r\n");
  pstb::Folder inbox{.name = "Inbox"};
  inbox.messages.push_back(mail("Before", "first", 0));
  inbox.messages.push_back(notice);
  // A NUL in a text cannot stay in a mail file's text part.
  inbox.messages.push_back(mail("Nul inside", std::string("before\0after", 12), 2));
  inbox.messages.push_back(mail("After", "last", 3));
  pstb::Store store;
  store.folders.push_back(std::move(inbox));
  const std::string in = save(pstb::build(store, pstb::Layout::Unicode512), dir / "in.pst");
  for (const char* format : {"eml", "mbox", "msg"}) {
    SCOPED_TRACE(format);
    const std::string zip = dir / (std::string(format) + ".zip");
    const Result r = export_to(in, format, zip);
    expect_proven(r, zip);
    EXPECT_EQ(r.report["counts"]["output_items"], 4);
    std::vector<std::string> differing;
    for (const Json& w : r.report["warnings"]) {
      if (w["code"] == "PST-E011")
        differing.push_back(w["item"].get<std::string>() + " " + w["message"].get<std::string>());
    }
    std::string compared;
    for (const Json& check : r.report["checks"]) {
      if (check["name"] == "messages compared") compared = check["detail"];
    }
    if (std::string(format) == "msg") {
      // Every property goes as stored: nothing differs.
      EXPECT_THAT(differing, ::testing::IsEmpty());
      EXPECT_EQ(compared, "4 of 4 equal");
      continue;
    }
    EXPECT_EQ(r.exit, 3) << r.out;
    ASSERT_EQ(differing.size(), 1u) << r.report["warnings"].dump();
    EXPECT_THAT(differing[0], HasSubstr("differs from its source: body"));
    EXPECT_THAT(differing[0], HasSubstr(std::string(format) == "eml" ? "Inbox/00003 Nul inside.eml" : "Inbox.mbox"));
    EXPECT_THAT(compared, ::testing::StartsWith("3 of 4 equal; 1 differs: Inbox"));
    if (std::string(format) == "eml") {
      // The notice's copy names whom its header names.
      std::string notice_eml;
      ASSERT_TRUE(mail::read_zip_entries(zip, [&](const std::string& name, std::vector<std::uint8_t> bytes) {
        if (name.find("Undeliverable") != std::string::npos) notice_eml.assign(bytes.begin(), bytes.end());
      }));
      EXPECT_THAT(notice_eml, HasSubstr("To: <ann.archer@mail.example.com>\r\n"));
    }
  }
}

// Python's email package with its strict policy finds no defect in any
// EML or MBOX message written from a builder store of the hard cases (a
// sender with only an Exchange address, a recipient without any, a contact
// with no sender and no time) nor from any store of the real sample files;
// every message has a From naming a mailbox and a Date.
TEST(Export, StrictParsersAcceptEveryMessage) {
  if (!python_readers_available()) GTEST_SKIP() << "python3 with email and mailbox is needed";
  TempDir dir;
  pstb::Message exchange = mail("From Exchange", "internal", 1);
  exchange.sender = {.name = "Jo \"Boss\" Smith", .address = "/O=ORG/OU=SITE/CN=RECIPIENTS/CN=JSMITH", .type = "EX"};
  exchange.recipients = {{{.name = "No Address", .address = "", .type = "", .smtp = ""}, 1},
                         {smtp("Bob", "bob@example.com"), 2}};
  pstb::Message contact;
  contact.message_class = "IPM.Contact";
  contact.subject = "Sebastian Wright";
  contact.body = "a contact";
  pstb::Message nameless = mail("No sender at all", "x", 2);
  nameless.sender = {};
  pstb::Store store;
  store.folders.push_back({.name = "Inbox", .messages = {exchange, nameless}});
  store.folders.push_back({.name = "Contacts", .container_class = "IPF.Contact", .messages = {contact}});
  std::vector<std::string> stores = {save(pstb::build(store, pstb::Layout::Unicode512), dir / "hard.pst")};
  const fs::path fixtures = fs::path(QUELLBOX_SHARED_DIR) / "fixtures";
  for (const char* folder : {"pst", "ost", "corpus/pst"}) {
    for (const auto& e : fs::directory_iterator(fixtures / folder)) stores.push_back(e.path().string());
  }
  std::sort(stores.begin() + 1, stores.end());
  const std::string script = std::string(QUELLBOX_SOURCE_DIR) + "/tests/engine/strict_eml.py";
  std::size_t messages = 0;
  for (const std::string& in : stores) {
    for (const char* format : {"eml", "mbox"}) {
      SCOPED_TRACE(in + " " + format);
      const std::string zip = dir / (fs::path(in).filename().string() + "." + format + ".zip");
      const Result r = export_to(in, format, zip);
      if (!fs::exists(zip)) {
        // A store no password given opens, or one whose reading another
        // rule decides, writes no archive: there is nothing to parse.
        EXPECT_NE(r.exit, 0) << r.out;
        continue;
      }
      const auto py = pstb::testing::run("/usr/bin/python3 " + pstb::testing::shell_quoted(script) + " " +
                                         pstb::testing::shell_quoted(zip) + " " + format);
      EXPECT_EQ(py.status, 0) << py.output;
      const Json read = Json::parse(py.output.substr(0, py.output.find('\n')), nullptr, false);
      ASSERT_TRUE(read.is_object()) << py.output;
      messages += read["messages"].get<std::size_t>();
      if (in == stores.front() && std::string(format) == "eml") {
        std::map<std::string, std::string> from;
        ASSERT_TRUE(mail::read_zip_entries(zip, [&](const std::string& name, std::vector<std::uint8_t> bytes) {
          const std::string text(bytes.begin(), bytes.end());
          const auto at = text.find("From: ");
          if (at != std::string::npos) from[name] = text.substr(at, text.find("\r\n", at) - at);
        }));
        EXPECT_EQ(from["Inbox/00001 From Exchange.eml"], "From: \"Jo \\\"Boss\\\" Smith\" <unknown@invalid>");
        EXPECT_EQ(from["Inbox/00002 No sender at all.eml"], "From: unknown@invalid");
        EXPECT_EQ(from["Contacts/00001 Sebastian Wright.eml"], "From: unknown@invalid");
      }
    }
  }
  EXPECT_GT(messages, 300u);
}

// Killed at moments spread over a run: nothing but the input, the partial
// file the application knows to clear, and a finished archive (whole, as
// its report says) is ever left in the folder.
TEST(Export, KillAtAnyMomentLeavesOnlyThePartialFile) {
  TempDir dir;
  pstb::Store store;
  for (int f = 0; f < 4; ++f) {
    pstb::Folder folder{.name = "Folder " + std::to_string(f)};
    for (int m = 0; m < 150; ++m)
      folder.messages.push_back(mail("message " + std::to_string(m), std::string(3000, 'a' + m % 26), m));
    store.folders.push_back(std::move(folder));
  }
  const std::string in = save(pstb::build(store, pstb::Layout::Unicode512), dir / "in.pst");
  std::mt19937 random(20261216);
  const char* formats[] = {"eml", "mbox", "msg"};
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::string out = dir / ("out" + std::to_string(round) + ".zip");
    Child child({"export", "--json", "--format", formats[round % 3], "--out", out, "--", in}, std::nullopt);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 500000)(random)));
    ::kill(child.pid(), SIGKILL);
    const Result r = child.finish();
    std::set<std::string> allowed = {"in.pst", "out" + std::to_string(round) + ".zip.partial"};
    if (r.exit != 128 + SIGKILL) {
      EXPECT_EQ(r.exit, 0) << r.err;
      allowed.insert(fs::path(out).filename());
      EXPECT_EQ(r.report["outputs"][0]["sha256"], sha256_of(out));
    } else if (fs::exists(out)) {
      // Killed after the archive took its name, before the engine could
      // exit: it is there whole, as a finished run leaves it.
      allowed.insert(fs::path(out).filename());
      std::size_t entries = 0;
      EXPECT_TRUE(mail::read_zip_entries(out, [&](const std::string&, std::vector<std::uint8_t>) { ++entries; }));
      EXPECT_GT(entries, 4u);
    }
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      EXPECT_TRUE(allowed.contains(entry.path().filename().string())) << "left behind: " << entry.path();
    }
    fs::remove(out + ".partial");
    fs::remove(out);
  }
}

}  // namespace
}  // namespace pst::engine::testing
