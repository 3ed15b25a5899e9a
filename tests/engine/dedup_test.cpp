// dedup: the four combinations of mode and scope over a store with planted
// exact copies, copies that differ only in how they are stored, and near
// misses that must not match; previews and runs, each output proven and
// read by our reader and lspst.
#include <sstream>

#include "mail_harness.h"
#include "pstb/rtf.h"
#include "reworked.h"

namespace pst::engine::testing {
namespace {

using ::testing::HasSubstr;

pstb::Message lunch() {
  pstb::Message m = mail_at("Lunch", 1700000000, "See you at noon.");
  m.recipients.push_back({.address = {.name = "Carol", .address = "carol@example.com"}, .type = 2});
  m.attachments.push_back({.filename = "a.txt", .data = pstb::Bytes{'m', 'e', 'n', 'u'}});
  m.attachments.push_back({.filename = "b.bin", .data = pstb::Bytes(5000, 0x42)});
  return m;
}

// In Inbox: the original, then copies and near misses; in Saved (listed after Inbox) one more
// exact copy and a pair of its own.
pstb::Store planted_store() {
  pstb::Message exact = lunch();
  exact.extra.time(0x3008, pstb::filetime_from_unix(1700009999));  // touched later: its own place and time only
  exact.extra.binary(0x0FF9, pstb::Bytes(16, 0x77));

  // The same mail as another program stores it: HTML beside a plain body
  // with other line ends, an 8-bit subject, recipients and attachments in
  // other orders.
  pstb::Message stored = lunch();
  stored.body = "See you\r\nat  noon.\r\n";
  stored.html = pstb::Bytes{};
  for (char c : std::string("<html><body><p>See you at noon.</p></body></html>"))
    stored.html->push_back(static_cast<std::uint8_t>(c));
  stored.extra.text8(0x0037, "Lunch");
  std::swap(stored.recipients[0], stored.recipients[1]);
  std::swap(stored.attachments[0], stored.attachments[1]);
  pstb::Message html_only = lunch();
  html_only.body.reset();
  html_only.html = stored.html;
  pstb::Message unread = lunch();  // the same mail, not read yet: not an exact copy
  unread.flags = 0;

  pstb::Message other_bytes = lunch();
  other_bytes.attachments[1].data[4999] = 0x43;
  pstb::Message other_time = lunch();
  other_time.delivery_time = pstb::filetime_from_unix(1700000001);
  pstb::Message other_recipient = lunch();
  other_recipient.recipients[1].address.address = "carl@example.com";

  pstb::Store s;
  s.folders.push_back(
      {.name = "Inbox",
       .messages = {lunch(), exact, stored, other_bytes, other_time, other_recipient, unread, html_only}});
  s.folders.push_back(
      {.name = "Saved", .messages = {lunch(), mail_at("Notes", 1700000100), mail_at("Notes", 1700000100)}});
  return s;
}

TEST(Dedup, ModesAndScopes) {
  TempDir dir;
  const std::string in = save(pstb::build(planted_store(), pstb::Layout::Unicode512), dir / "mail.pst");
  const std::string before = sha256_of(in);
  struct Case {
    std::string mode, scope;
    std::map<std::string, std::vector<std::string>> removed;  // survivor "subject in folder" -> removed copies' folders
    std::map<std::string, std::size_t> kept;                  // messages left per folder
  };
  const std::vector<Case> cases = {
      {"exact", "folder", {{"Lunch in Inbox", {"Inbox"}}, {"Notes in Saved", {"Saved"}}}, {{"Inbox", 7}, {"Saved", 2}}},
      {"exact",
       "store",
       {{"Lunch in Inbox", {"Inbox", "Saved"}}, {"Notes in Saved", {"Saved"}}},
       {{"Inbox", 7}, {"Saved", 1}}},
      {"content",
       "folder",
       {{"Lunch in Inbox", {"Inbox", "Inbox", "Inbox", "Inbox"}}, {"Notes in Saved", {"Saved"}}},
       {{"Inbox", 4}, {"Saved", 2}}},
      {"content",
       "store",
       {{"Lunch in Inbox", {"Inbox", "Inbox", "Inbox", "Inbox", "Saved"}}, {"Notes in Saved", {"Saved"}}},
       {{"Inbox", 4}, {"Saved", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.scope);
    const Result preview = run_op("dedup", {"--mode", c.mode, "--scope", c.scope}, {in});
    const std::string out = dir / (c.mode + "-" + c.scope + ".pst");
    const Result r = run_op("dedup", {"--mode", c.mode, "--scope", c.scope, "--out", out}, {in});
    expect_proven(r);
    ASSERT_EQ(preview.exit, 0) << preview.err;
    std::size_t duplicates = 0;
    for (const auto& [survivor, folders] : c.removed) duplicates += folders.size();
    for (const Result* each : {&preview, &r}) {
      EXPECT_EQ(each->report["counts"]["input_items"], 11);
      EXPECT_EQ(each->report["counts"]["duplicates"], duplicates);
      std::map<std::string, std::vector<std::string>> found;
      for (const Json& g : each->report["details"]["plan"]["groups"]) {
        auto& folders =
            found[g["survivor"]["subject"].get<std::string>() + " in " + g["survivor"]["folder"].get<std::string>()];
        for (const Json& removed : g["removed"]) {
          folders.push_back(removed["folder"]);
          EXPECT_EQ(removed["subject"], g["survivor"]["subject"]);
        }
      }
      EXPECT_EQ(found, c.removed);
    }
    EXPECT_EQ(r.report["counts"]["removed"], duplicates);
    EXPECT_EQ(r.report["counts"]["output_items"], 11 - duplicates);
    auto folders = subjects_by_folder(out);
    for (const auto& [folder, n] : c.kept) EXPECT_EQ(folders[folder].size(), n) << folder;
    if (pstb::testing::tool_available("lspst")) {
      EXPECT_EQ(lspst_count(out), 11 - duplicates);
    }
  }
  EXPECT_EQ(sha256_of(in), before);
}

// Copies kept whole: the first copy's every detail is in the output.
TEST(Dedup, SurvivorsAreUnchanged) {
  TempDir dir;
  const std::string in = save(pstb::build(planted_store(), pstb::Layout::Unicode512), dir / "mail.pst");
  const std::string out = dir / "clean.pst";
  expect_proven(run_op("dedup", {"--mode", "content", "--scope", "store", "--out", out}, {in}));
  const OpenedFile a = open_for_test(in), b = open_for_test(out);
  ASSERT_TRUE(a.file && b.file);
  std::map<std::string, const StoreFolder*> fa, fb;
  collect(a.store.folders, "", fa);
  collect(b.store.folders, "", fb);
  // Inbox keeps the original and the three near misses, in their order.
  const std::vector<std::size_t> kept = {0, 3, 4, 5};
  ASSERT_EQ(fb["Inbox"]->messages.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    auto ta = read_node_tree(*a.file, fa["Inbox"]->messages[kept[i]], a.file->options());
    auto tb = read_node_tree(*b.file, fb["Inbox"]->messages[i], b.file->options());
    ASSERT_TRUE(ta && tb);
    tb->nid = ta->nid;
    EXPECT_TRUE(writer::comparable(std::move(*ta)) == writer::comparable(std::move(*tb))) << i;
  }
  if (pstb::testing::tool_available("pffexport")) {
    EXPECT_EQ(pffexport_count(out, dir / "clean"), 5u);
  }
}

// A file merged with itself: content and exact copies of every message,
// across folders of the sample file. Five of its messages were sent to
// their sender, who keeps them in Inbox and Sent Items: one message, the
// same submit time, text and attachments (an attached message named
// "message 1 (2.23 KB)" in one, "message 1" in the other), which content
// mode finds in the sample itself.
TEST(Dedup, RealSampleMergedWithItself) {
  TempDir dir;
  const std::string sample = (fs::path(QUELLBOX_SHARED_DIR) / "fixtures" / "pst" / "outlook-3mb.pst").string();
  const Result alone = run_op("dedup", {"--mode", "content", "--scope", "store"}, {sample});
  ASSERT_EQ(alone.exit, 0) << alone.err;
  ASSERT_EQ(alone.report["counts"]["duplicates"], 5);
  for (const Json& g : alone.report["details"]["plan"]["groups"]) {
    EXPECT_EQ(g["survivor"]["folder"], "Inbox");
    EXPECT_EQ(g["removed"].size(), 1u);
    EXPECT_EQ(g["removed"][0]["folder"], "Sent Items");
  }
  const std::string twice = dir / "twice.pst", copy = dir / "copy.pst";
  fs::copy_file(sample, copy);
  expect_proven(run_op("merge", {"--out", twice, "--folders", "merge"}, {sample, copy}));
  for (const auto& [mode, within] : {std::pair{"exact", 0}, std::pair{"content", 5}}) {
    SCOPED_TRACE(mode);
    const std::string out = dir / (std::string(mode) + ".pst");
    const Result r = run_op("dedup", {"--mode", mode, "--scope", "store", "--out", out}, {twice});
    expect_proven(r);
    const std::uint64_t n = r.report["counts"]["input_items"];
    EXPECT_EQ(r.report["counts"]["duplicates"], n / 2 + within);
    EXPECT_EQ(r.report["counts"]["output_items"], n / 2 - within);
  }
}

// Items other than mail are the same only when what makes each itself is:
// a copy of each is found, and an item that differs from it in one field
// (a named property, looked up by its name in the store's map) stays.
// Also a note and a task of one subject and text stay apart.
TEST(Dedup, ItemsByWhatMakesThemThemselves) {
  const pstb::Bytes task_set = {0x03, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
  const pstb::Bytes appointment_set = {0x02, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                       0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
  const pstb::Bytes address_set = {0x04, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
  // The map lists them in no order of theirs, beside a name of no kind's key.
  const std::vector<Named> map = {{kPublicStrings, std::nullopt, "x-other"},
                                  {address_set, 0x8055, ""},
                                  {task_set, 0x8105, ""},
                                  {appointment_set, 0x8208, ""},
                                  {task_set, 0x8101, ""},
                                  {appointment_set, 0x820D, ""},
                                  {address_set, 0x8083, ""},
                                  {task_set, 0x8102, ""},
                                  {appointment_set, 0x8216, ""},
                                  {appointment_set, 0x820E, ""},
                                  {task_set, 0x8104, ""},
                                  {address_set, 0x8054, ""}};
  auto id = [&](const pstb::Bytes& set, std::uint32_t lid) {
    const auto at = std::find(map.begin(), map.end(), Named{set, lid, ""});
    return static_cast<std::uint16_t>(0x8000 + (at - map.begin()));
  };
  const std::uint64_t day = 864'000'000'000;
  const std::uint64_t t0 = pstb::filetime_from_unix(1468972800);  // 2016-07-20
  auto item = [](const std::string& klass, const std::string& subject) {
    pstb::Message m = mail_at(subject, 0, "Just click and type");
    m.message_class = klass;
    m.recipients.clear();
    return m;
  };
  using Change = std::function<void(pstb::Message&)>;
  struct Kind {
    std::string folder;
    pstb::Message base;
    std::vector<std::pair<std::string, Change>> others;  // each differs from the base in one field
  };
  pstb::Message task = item("IPM.Task", "To Do");
  task.extra.time(id(task_set, 0x8104), t0)
      .time(id(task_set, 0x8105), t0 + 7 * day)
      .i32(id(task_set, 0x8101), 1)
      .set(id(task_set, 0x8102), 0x0005, pstb::Bytes(8, 0));
  pstb::Message appointment = item("IPM.Appointment", "Lunch");
  appointment.extra.time(id(appointment_set, 0x820D), t0)
      .time(id(appointment_set, 0x820E), t0 + day / 24)
      .text(id(appointment_set, 0x8208), "Canteen")
      .binary(id(appointment_set, 0x8216), pstb::Bytes{0x04, 0x30, 0x04, 0x30});
  pstb::Message contact = item("IPM.Contact", "Ann Archer");
  contact.extra.text(id(address_set, 0x8083), "ann@example.com").text(0x3A08, "+1 555 0100").text(0x3A29, "1 Main St");
  pstb::Message list = item("IPM.DistList", "Team");
  list.extra.binary(id(address_set, 0x8055), pstb::Bytes{1, 2, 3, 4})
      .binary(id(address_set, 0x8054), pstb::Bytes{5, 6});
  const std::vector<Kind> kinds = {
      {"Tasks",
       task,
       {{"due", [&](pstb::Message& m) { m.extra.time(id(task_set, 0x8105), t0 + 75 * day); }},
        {"start", [&](pstb::Message& m) { m.extra.time(id(task_set, 0x8104), t0 + day); }},
        {"status", [&](pstb::Message& m) { m.extra.i32(id(task_set, 0x8101), 2); }},
        {"completion",
         [&](pstb::Message& m) {
           m.extra.set(id(task_set, 0x8102), 0x0005, pstb::Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F});
         }}}},
      {"Calendar",
       appointment,
       {{"start", [&](pstb::Message& m) { m.extra.time(id(appointment_set, 0x820D), t0 - day / 24); }},
        {"end", [&](pstb::Message& m) { m.extra.time(id(appointment_set, 0x820E), t0 + day / 12); }},
        {"recurrence",
         [&](pstb::Message& m) {
           m.extra.binary(id(appointment_set, 0x8216), pstb::Bytes{0x04, 0x30, 0x04, 0x31});
         }},
        {"location", [&](pstb::Message& m) { m.extra.text(id(appointment_set, 0x8208), "Roof"); }}}},
      {"Contacts",
       contact,
       {{"e-mail address", [&](pstb::Message& m) { m.extra.text(id(address_set, 0x8083), "ann@example.org"); }},
        {"telephone", [&](pstb::Message& m) { m.extra.text(0x3A08, "+1 555 0101"); }},
        {"street", [&](pstb::Message& m) { m.extra.text(0x3A29, "2 Main St"); }}}},
      {"Lists",
       list,
       {{"members",
         [&](pstb::Message& m) {
           m.extra.binary(id(address_set, 0x8055), pstb::Bytes{1, 2, 3, 5});
         }},
        {"one-off members",
         [&](pstb::Message& m) {
           m.extra.binary(id(address_set, 0x8054), pstb::Bytes{5, 7});
         }}}},
  };
  pstb::Store s;
  s.name_to_id_map = name_map(map);
  for (const Kind& k : kinds) {
    pstb::Folder f{.name = k.folder};
    f.messages = {k.base, k.base};
    for (const auto& [what, change] : k.others) {
      f.messages.push_back(k.base);
      change(f.messages.back());
    }
    s.folders.push_back(std::move(f));
  }
  pstb::Message note = task;
  note.message_class = "IPM.Note";
  s.folders.push_back({.name = "Unsorted", .messages = {task, note}});
  TempDir dir;
  const std::string in = save(pstb::build(s, pstb::Layout::Unicode512), dir / "items.pst");
  for (const char* scope : {"folder", "store"}) {
    SCOPED_TRACE(scope);
    const Result r = run_op("dedup", {"--mode", "content", "--scope", scope}, {in});
    ASSERT_EQ(r.exit, 0) << r.err;
    std::map<std::string, std::vector<std::string>> found;
    for (const Json& g : r.report["details"]["plan"]["groups"]) {
      for (const Json& removed : g["removed"]) found[g["survivor"]["folder"]].push_back(removed["folder"]);
    }
    // Each kind's copy, and with the whole store the task of Unsorted too.
    std::map<std::string, std::vector<std::string>> expected = {
        {"Tasks", {"Tasks"}}, {"Calendar", {"Calendar"}}, {"Contacts", {"Contacts"}}, {"Lists", {"Lists"}}};
    if (std::string(scope) == "store") expected["Tasks"].push_back("Unsorted");
    EXPECT_EQ(found, expected);
  }
}

// Real tasks (of one subject and text, "To Do", their dates differing) are
// kept apart; the same files imported twice give one copy each.
TEST(Dedup, CorpusTasksKeptApart) {
  TempDir dir;
  const fs::path corpus = fs::path(QUELLBOX_SHARED_DIR) / "fixtures" / "corpus" / "mail";
  std::vector<std::string> tasks;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with("_MapiTask.msg") || name.ends_with("_Exchange_task.msg")) tasks.push_back(name);
  }
  ASSERT_EQ(tasks.size(), 3u);
  for (const char* copy : {"first", "second"}) {
    fs::create_directories(dir.path() / copy);
    for (const std::string& name : tasks) fs::copy_file(corpus / name, dir.path() / copy / name);
  }
  const std::string once = dir / "once.pst", twice = dir / "twice.pst";
  expect_proven(import_to({(dir.path() / "first").string()}, once), once);
  expect_proven(import_to({(dir.path() / "first").string(), (dir.path() / "second").string()}, twice), twice);
  for (const char* mode : {"content", "exact"}) {
    SCOPED_TRACE(mode);
    const Result alone = run_op("dedup", {"--mode", mode, "--scope", "store"}, {once});
    ASSERT_EQ(alone.exit, 0) << alone.err;
    EXPECT_EQ(alone.report["counts"]["duplicates"], 0);
    const Result both = run_op("dedup", {"--mode", "content", "--scope", "store"}, {twice});
    EXPECT_EQ(both.report["counts"]["duplicates"], 3);
    for (const Json& g : both.report["details"]["plan"]["groups"]) {
      EXPECT_EQ(g["survivor"]["folder"], "first");
      ASSERT_EQ(g["removed"].size(), 1u);
      EXPECT_EQ(g["removed"][0]["folder"], "second");
    }
  }
}

// A store exported as EML and imported again by our own engine, merged
// with the original: each message is found once, as the imported copy of
// its original. The EML keeps the submit time to the second in its Date
// field (the original's delivery time is later, and its times have parts
// of a second), and names an attached message by its subject.
TEST(Dedup, EmlRoundTripFound) {
  TempDir dir;
  const std::uint64_t submit = pstb::filetime_from_unix(1700000000) + 1234567;  // and a part of a second
  auto mail = [&](const std::string& subject, int minute) {
    pstb::Message m = mail_at(subject, 1700000000 + minute * 60 + 40, "text of " + subject);
    m.submit_time = submit + static_cast<std::uint64_t>(minute) * 600'000'000;
    return m;
  };
  pstb::Message attached = mail("With a file", 1);
  attached.attachments = {{.filename = "report.pdf", .data = pstb::Bytes(9000, 0x25), .mime = "application/pdf"}};
  auto inner = std::make_shared<pstb::Message>(mail("message 1", 2));
  pstb::Message forwarded = mail("Forwarded", 3);
  forwarded.attachments = {{.filename = "message 1 (2.23 KB)", .embedded = inner}};
  pstb::Message html = mail("HTML", 4);
  html.html = pstb::Bytes{'<', 'p', '>', 'h', 'i', '<', '/', 'p', '>'};
  pstb::Store s;
  s.folders.push_back({.name = "Inbox", .messages = {mail("Plain", 0), attached, forwarded, html}});
  s.folders.push_back({.name = "Sent Items", .messages = {mail("Sent", 5)}});
  const std::string original = save(pstb::build(s, pstb::Layout::Unicode512), dir / "original.pst");
  const std::string zip = dir / "mail.zip";
  const Result exported = export_to(original, "eml", zip);
  ASSERT_EQ(exported.exit, 0) << exported.err;
  unpack(zip, dir / "mail");
  const std::string back = dir / "back.pst", both = dir / "both.pst";
  expect_proven(import_to({(dir.path() / "mail").string()}, back), back);
  expect_proven(run_op("merge", {"--out", both, "--folders", "separate"}, {original, back}));
  const Result r = run_op("dedup", {"--mode", "content", "--scope", "store"}, {both});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.report["counts"]["duplicates"], 5);
  std::multiset<std::string> survivors;
  for (const Json& g : r.report["details"]["plan"]["groups"]) {
    survivors.insert(g["survivor"]["subject"].get<std::string>());
    ASSERT_EQ(g["removed"].size(), 1u);
    EXPECT_EQ(g["removed"][0]["subject"], g["survivor"]["subject"]);
    EXPECT_FALSE(g["survivor"]["folder"].get<std::string>().starts_with("back"));
    EXPECT_TRUE(g["removed"][0]["folder"].get<std::string>().starts_with("back")) << g.dump();
  }
  EXPECT_EQ(survivors, (std::multiset<std::string>{"Plain", "With a file", "Forwarded", "HTML", "Sent"}));
}

// "The first copy stays" in the store's own folder order (its hierarchy
// tables' rows, depth first), not in the order of the folders' names: a
// store that lists Sent Items before Archive keeps the copies in Sent
// Items. The summary names each folder once with how many copies it held.
TEST(Dedup, TheFirstCopyInTheStoresOwnOrderStays) {
  TempDir dir;
  pstb::Store s;
  std::vector<pstb::Message> three = {mail_at("one", 1700000001), mail_at("two", 1700000002),
                                      mail_at("three", 1700000003)};
  s.folders.push_back({.name = "Sent Items", .messages = three});
  pstb::Folder archive{.name = "Archive", .messages = three};
  archive.folders.push_back({.name = "Old", .messages = {mail_at("one", 1700000001)}});
  s.folders.push_back(archive);
  s.folders.push_back({.name = "Inbox", .messages = {mail_at("two", 1700000002)}});
  const std::string in = save(pstb::build(s, pstb::Layout::Unicode512), dir / "mail.pst");
  const std::string out = dir / "clean.pst";
  const Result preview = run_op("dedup", {"--mode", "exact", "--scope", "store"}, {in});
  const Result r = run_op("dedup", {"--mode", "exact", "--scope", "store", "--out", out}, {in});
  expect_proven(r);
  for (const Result* each : {&preview, &r}) {
    EXPECT_EQ(each->report["counts"]["duplicates"], 5);
    for (const Json& g : each->report["details"]["plan"]["groups"])
      EXPECT_EQ(g["survivor"]["folder"], "Sent Items") << g.dump();
  }
  auto folders = subjects_by_folder(out);
  EXPECT_EQ(folders["Sent Items"], (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(folders["Archive"].empty());
  EXPECT_TRUE(folders["Archive/Old"].empty());
  EXPECT_TRUE(folders["Inbox"].empty());
  // The summary for a person, without --json.
  const Result told = run_pst({"dedup", "--mode", "exact", "--scope", "store", "--", in});
  std::vector<std::string> kept;
  std::istringstream lines(told.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("  kept ")) kept.push_back(line.substr(2));
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"kept Sent Items: one; 2 copies: 1 in Archive, 1 in Archive/Old",
                                            "kept Sent Items: two; 2 copies: 1 in Archive, 1 in Inbox",
                                            "kept Sent Items: three; 1 copy in Archive"}));
  // Copies of one folder are counted, not named again and again.
  pstb::Store many;
  many.folders.push_back({.name = "Calendar", .messages = {}});
  for (int i = 0; i < 9; ++i) many.folders[0].messages.push_back(mail_at("same", 1700000001));
  const std::string in_many = save(pstb::build(many, pstb::Layout::Unicode512), dir / "many.pst");
  const Result counted = run_pst({"dedup", "--mode", "exact", "--scope", "folder", "--", in_many});
  EXPECT_THAT(counted.out, HasSubstr("kept Calendar: same; 8 copies in Calendar"));
}

// Messages whose only text is RTF (as many in a real OST): EML and MBOX
// give them the HTML or text the RTF wraps, else its own text, as the body
// and the RTF as message.rtf; imported again, each is once more a content
// copy of its original, as one through MSG is.
TEST(Dedup, RtfOnlyMessagesRoundTripAsCopies) {
  auto rtf_only = [](const std::string& subject, int minute, std::string_view rtf) {
    pstb::Message m = mail_at(subject, 1700000000 + minute * 60, "");
    m.body.reset();
    m.html.reset();
    m.rtf = pstb::rtf_compressed(rtf);
    return m;
  };
  pstb::Store s;
  s.folders.push_back(
      {.name = "Inbox",
       .messages = {rtf_only("Wraps HTML", 0,
                             "{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 \\deff0{\\fonttbl{\\f0 Arial;}}"
                             "{\\*\\htmltag19 <html><body>}\\htmlrtf {\\f0\\htmlrtf0 Caf\\'e9 \\u8364? menu}"
                             "{\\*\\htmltag27 </body></html>}}"),
                    rtf_only("Wraps text", 1, "{\\rtf1\\ansi\\fromtext first\\par second line}"),
                    rtf_only("Outlook's RTF", 2,
                             "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}"
                             "\\viewkind4\\uc1\\pard\\f0\\fs20 Dear all,\\par \\b see\\b0  you\\par\r\n}"),
                    rtf_only("No text", 3, "{\\rtf1{\\fonttbl{\\f0 Arial;}}}")}});
  TempDir dir;
  const std::string original = save(pstb::build(s, pstb::Layout::Unicode512), dir / "original.pst");
  for (const std::string format : {"eml", "mbox", "msg"}) {
    SCOPED_TRACE(format);
    const std::string zip = dir / (format + ".zip");
    const Result exported = export_to(original, format, zip);
    ASSERT_TRUE(exported.exit == 0 || exported.exit == 3) << exported.err << exported.out;  // PST-W504: message.rtf
    unpack(zip, dir / format);
    const std::string back = dir / (format + "-back.pst"), both = dir / (format + "-both.pst");
    expect_proven(import_to({(dir.path() / format).string()}, back), back);
    expect_proven(run_op("merge", {"--out", both, "--folders", "separate"}, {original, back}));
    const Result r = run_op("dedup", {"--mode", "content", "--scope", "store"}, {both});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.report["counts"]["duplicates"], 4) << r.report["details"].dump();
  }
}

TEST(Dedup, DamagedOrMissingInput) {
  TempDir dir;
  pstb::Store store = planted_store();
  store.folders[1].messages[1].raw_data = pstb::Bytes(64, 0xEE);
  const std::string in = save(pstb::build(store, pstb::Layout::Unicode512), dir / "bad.pst");
  const Result damaged = run_op("dedup", {"--mode", "exact", "--scope", "folder", "--out", dir / "out.pst"}, {in});
  EXPECT_EQ(damaged.exit, 1);
  EXPECT_EQ(error_codes(damaged.report).back(), "PST-E003");
  EXPECT_FALSE(fs::exists(dir / "out.pst"));
  EXPECT_FALSE(fs::exists(dir / "out.pst.partial"));
  const Result missing = run_op("dedup", {"--mode", "exact", "--scope", "folder"}, {dir / "none.pst"});
  EXPECT_EQ(error_codes(missing.report), std::vector<std::string>{"PST-E002"});
}

}  // namespace
}  // namespace pst::engine::testing
