// dedup: the four combinations of mode and scope over a store with planted
// exact copies, copies that differ only in how they are stored, and near
// misses that must not match; previews and runs, each output proven and
// read by our reader and lspst.
#include "reworked.h"

namespace pst::engine::testing {
namespace {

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
  for (char c : std::string("<html><body><p>See you at noon.</p></body></html>")) stored.html->push_back(static_cast<std::uint8_t>(c));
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
  s.folders.push_back({.name = "Inbox",
                       .messages = {lunch(), exact, stored, other_bytes, other_time, other_recipient, unread, html_only}});
  s.folders.push_back({.name = "Saved", .messages = {lunch(), mail_at("Notes", 1700000100), mail_at("Notes", 1700000100)}});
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
      {"exact", "store", {{"Lunch in Inbox", {"Inbox", "Saved"}}, {"Notes in Saved", {"Saved"}}}, {{"Inbox", 7}, {"Saved", 1}}},
      {"content", "folder", {{"Lunch in Inbox", {"Inbox", "Inbox", "Inbox", "Inbox"}}, {"Notes in Saved", {"Saved"}}},
       {{"Inbox", 4}, {"Saved", 2}}},
      {"content", "store", {{"Lunch in Inbox", {"Inbox", "Inbox", "Inbox", "Inbox", "Saved"}}, {"Notes in Saved", {"Saved"}}},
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
        auto& folders = found[g["survivor"]["subject"].get<std::string>() + " in " + g["survivor"]["folder"].get<std::string>()];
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
// across folders of the sample file.
TEST(Dedup, RealSampleMergedWithItself) {
  TempDir dir;
  const std::string sample = (fs::path(QUELLBOX_SHARED_DIR) / "fixtures" / "pst" / "outlook-3mb.pst").string();
  const std::string twice = dir / "twice.pst";
  expect_proven(run_op("merge", {"--out", twice, "--folders", "merge"}, {sample, sample}));
  for (const char* mode : {"exact", "content"}) {
    SCOPED_TRACE(mode);
    const std::string out = dir / (std::string(mode) + ".pst");
    const Result r = run_op("dedup", {"--mode", mode, "--scope", "store", "--out", out}, {twice});
    expect_proven(r);
    const std::uint64_t n = r.report["counts"]["input_items"];
    EXPECT_EQ(r.report["counts"]["duplicates"], n / 2);
    EXPECT_EQ(r.report["counts"]["output_items"], n / 2);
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
