// split: the planning rules over tables of cases, then real runs over
// builder stores and the sample files, each part proven by the engine and
// read by our reader and lspst/pffexport.
#include "engine/rewrite/split.h"
#include "reworked.h"

namespace pst::engine::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::uint64_t filetime(std::int64_t unix_seconds) {
  return static_cast<std::uint64_t>(unix_seconds + 11'644'473'600) * 10'000'000;
}

// Around midnight of 31 December, and a month's end, under offsets that
// move a message across it (a quarter-hour one, the far west and east).
TEST(SplitPlan, DateLabelsAcrossMidnight) {
  struct Case {
    std::int64_t unix;
    const char* offset;
    const char* year;
    const char* month;
  };
  const std::vector<Case> cases = {
      {1577816099, "Z", "2019", "2019-12"},       // 2019-12-31 18:14:59 UTC
      {1577816099, "+05:45", "2019", "2019-12"},  // 23:59:59 there
      {1577816100, "+05:45", "2020", "2020-01"},  // midnight there
      {1577836799, "Z", "2019", "2019-12"},
      {1577836800, "Z", "2020", "2020-01"},
      {1577836800, "-00:30", "2019", "2019-12"},
      {1577879999, "-12:00", "2019", "2019-12"},  // 2020-01-01 11:59:59 UTC
      {1577880000, "-12:00", "2020", "2020-01"},
      {1577786400, "+14:00", "2020", "2020-01"},  // 2019-12-31 10:00 UTC
      {1583017200, "+01:00", "2020", "2020-03"},  // 2020-02-29 23:00 UTC
      {-1, "Z", "1969", "1969-12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.unix) + " " + c.offset);
    const std::int32_t offset = *parse_utc_offset(c.offset);
    EXPECT_EQ(date_label(filetime(c.unix), offset, SplitBy::year), c.year);
    EXPECT_EQ(date_label(filetime(c.unix), offset, SplitBy::month), c.month);
  }
  EXPECT_EQ(date_label(0, 345, SplitBy::month), "undated");
}

TEST(SplitPlan, GroupsCutIntoEvenPartsWithinTheLimits) {
  using Sizes = std::vector<std::uint64_t>;
  using Counts = std::vector<std::size_t>;
  struct Case {
    Sizes sizes;
    std::optional<std::uint64_t> max_bytes, max_items;
    Counts counts;
  };
  const std::vector<Case> cases = {
      {{10, 10, 10, 10}, 20, {}, {2, 2}},
      {{10, 10, 10, 10, 10, 10}, 45, {}, {3, 3}},  // even, not 4 + 2
      {{10, 50, 10}, 20, {}, {1, 1, 1}},           // the large one alone
      {{30}, 10, {}, {1}},
      {{5, 5, 5, 5, 5}, {}, 2, {2, 2, 1}},
      // Even: the rounded share of each part does not leave the last one short.
      {Sizes(66, 1), {}, 10, {10, 9, 10, 9, 10, 9, 9}},
      // Three of 30 cannot hold 100: four parts, not 3, 3, 3 and 1.
      {Sizes(10, 10), 35, {}, {3, 2, 3, 2}},
      {{5, 5, 5, 5}, 100, 2, {2, 2}},
      {{1, 1, 1}, {}, {}, {3}},
      {{}, 10, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cut_group(c.sizes, c.max_bytes, c.max_items), c.counts) << ::testing::PrintToString(c.sizes);
  }
}

TEST(SplitPlan, FolderNamesBecomeFileLabels) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Inbox", "Inbox"}, {"a/b\\c", "a_b_c"},       {"Q: what?", "Q_ what_"},       {" .hidden. ", "hidden"},
      {"..", "folder"},   {"tab\there", "tab_here"}, {"Caf\xC3\xA9", "Caf\xC3\xA9"},
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(file_label(name), label) << name;
}

// A, B, C, D lie around the new year 2020 in UTC; U has no date at all.
pstb::Store year_end_store() {
  pstb::Store s;
  s.name = "Year end";
  pstb::Folder inbox{.name = "Inbox", .messages = {mail_at("A", 1577816099), mail_at("U", 0)}};
  inbox.folders.push_back({.name = "Sub", .messages = {mail_at("B", 1577816100)}});
  s.folders.push_back(inbox);
  s.folders.push_back({.name = "Archive", .messages = {mail_at("D", 1577880000)}});
  s.folders.push_back({.name = "Empty"});
  s.top_messages.push_back(mail_at("C", 1577879999));
  return s;
}

using Layout = std::map<std::string, std::map<std::string, std::vector<std::string>>>;  // label -> folder -> subjects

TEST(Split, ByYearUnderEachOffset) {
  TempDir dir;
  const std::string in = save(pstb::build(year_end_store(), pstb::Layout::Unicode512), dir / "mail.pst");
  const std::string before = sha256_of(in);
  struct Case {
    const char* offset;
    Layout parts;
  };
  const std::vector<Case> cases = {
      {"Z",
       {{"2019", {{"Inbox", {"A"}}, {"Inbox/Sub", {"B"}}}},
        {"2020", {{"", {"C"}}, {"Archive", {"D"}}}},
        {"undated", {{"Inbox", {"U"}}}}}},
      {"+05:45",
       {{"2019", {{"Inbox", {"A"}}}},
        {"2020", {{"Inbox", {}}, {"Inbox/Sub", {"B"}}, {"", {"C"}}, {"Archive", {"D"}}}},
        {"undated", {{"Inbox", {"U"}}}}}},
      {"-12:00",
       {{"2019", {{"Inbox", {"A"}}, {"Inbox/Sub", {"B"}}, {"", {"C"}}}},
        {"2020", {{"Archive", {"D"}}}},
        {"undated", {{"Inbox", {"U"}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    const std::string out = dir / ("parts " + std::string(c.offset));
    const Result r = run_op("split", {"--out", out, "--by", "year", "--utc-offset", c.offset}, {in});
    expect_proven(r);
    EXPECT_EQ(r.report["counts"]["input_items"], 5);
    EXPECT_EQ(r.report["counts"]["output_items"], 5);
    std::vector<std::string> labels;
    for (const Json& part : r.report["details"]["parts"]) labels.push_back(part["label"]);
    std::vector<std::string> expected;
    for (const auto& [label, folders] : c.parts) expected.push_back(label);
    EXPECT_EQ(labels, expected);
    ASSERT_EQ(r.report["outputs"].size(), c.parts.size());
    for (const auto& [label, folders] : c.parts) {
      SCOPED_TRACE(label);
      const std::string part = out + "/mail-" + label + ".pst";
      auto found = subjects_by_folder(part);
      found.erase("Deleted Items");
      // Folders only along the way to a message are there, empty.
      for (auto& [path, subjects] : found) {
        if (!folders.contains(path)) {
          EXPECT_TRUE(subjects.empty()) << path;
        }
      }
      for (const auto& [path, subjects] : folders) EXPECT_EQ(found[path], subjects) << path;
      std::size_t messages = 0;
      for (const auto& [path, subjects] : folders) messages += subjects.size();
      if (pstb::testing::tool_available("lspst")) {
        EXPECT_EQ(lspst_count(part), messages);
      }
    }
    EXPECT_FALSE(fs::exists(out + "/mail.split.json"));
    EXPECT_TRUE(r.report["checks"].back()["name"] == "every message in one part");
  }
  EXPECT_EQ(sha256_of(in), before);
}

TEST(Split, ByTopFolderAndByLimits) {
  TempDir dir;
  pstb::Store store = year_end_store();
  pstb::Message big = mail_at("Big", 1577816099);
  big.attachments.push_back({.filename = "big.bin", .data = pstb::Bytes(3 << 20, 0x5A)});
  store.folders[0].messages.insert(store.folders[0].messages.begin() + 1, big);
  const std::string in = save(pstb::build(store, pstb::Layout::Unicode512), dir / "mail.pst");
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> labels;
    std::vector<std::uint64_t> messages;
  };
  const std::vector<Case> cases = {
      // Top folders in the store's order, which lists Archive first.
      {{"--by", "folder"}, {"top", "Archive", "Inbox"}, {1, 1, 4}},
      {{"--by", "folder", "--name", "box"}, {"top", "Archive", "Inbox"}, {1, 1, 4}},
      {{"--max-items", "2"}, {"1", "2", "3"}, {2, 2, 2}},
      // 2019 holds A, Big, B; Big alone is over the limit and gets a part of its own.
      {{"--by", "year", "--max-size", "1M"}, {"2019-1", "2019-2", "2019-3", "2020", "undated"}, {1, 1, 1, 2, 1}},
      {{"--by", "month", "--max-items", "1"},
       {"2019-12-1", "2019-12-2", "2019-12-3", "2020-01-1", "2020-01-2", "undated"},
       {1, 1, 1, 1, 1, 1}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    const std::string out = dir / ("parts" + std::to_string(n++));
    std::vector<std::string> options{"--out", out};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const Result preview = run_op("split",
                                  [&] {
                                    auto o = options;
                                    o.push_back("--dry-run");
                                    return o;
                                  }(),
                                  {in});
    const Result r = run_op("split", options, {in});
    // Big alone is over the limit: the preview and the run say so of its part.
    const bool over = c.options.size() > 2 && c.options[2] == "--max-size";
    expect_proven(r, over ? 3 : 0);
    for (const Result* each : {&preview, &r}) {
      std::vector<std::string> warned;
      for (const Json& w : each->report["warnings"]) {
        EXPECT_EQ(w["code"], "PST-E014");
        EXPECT_THAT(w["message"].get<std::string>(), HasSubstr("one message of about"));
        warned.push_back(w["item"]);
      }
      EXPECT_EQ(warned, over ? std::vector<std::string>{out + "/mail-2019-2.pst"} : std::vector<std::string>{});
      std::vector<std::string> labels;
      std::vector<std::uint64_t> messages;
      for (const Json& part : each->report["details"]["parts"]) {
        labels.push_back(part["label"]);
        messages.push_back(part["messages"]);
        EXPECT_GT(part["estimated_bytes"].get<std::uint64_t>(), 0u);
      }
      EXPECT_EQ(labels, c.labels);
      EXPECT_EQ(messages, c.messages);
    }
    const std::string stem = c.options.size() > 2 && c.options[2] == "--name" ? c.options[3] : "mail";
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < c.labels.size(); ++i) {
      const std::string part = out + "/" + stem + "-" + c.labels[i] + ".pst";
      EXPECT_EQ(r.report["outputs"][i]["path"], part);
      EXPECT_EQ(r.report["outputs"][i]["message_count"], c.messages[i]);
      total += c.messages[i];
    }
    EXPECT_EQ(total, 6u);
  }
  // pffexport reads the parts of a folder split whole.
  if (pstb::testing::tool_available("pffexport")) {
    EXPECT_EQ(pffexport_count(dir / "parts0/mail-Inbox.pst", dir / "inbox"), 4u);
  }
}

// The written parts, not only the plan, stay under the limit.
// The folders beside the top of the personal folders (free/busy data,
// views) belong to the store, not to a date or a top folder: they and their
// items go to the first part only, by every rule, in each layout.
TEST(Split, FoldersBesideTheTopGoToTheFirstPart) {
  for (const bool ost : {false, true}) {
    SCOPED_TRACE(ost ? "ost" : "pst");
    pstb::Store store;
    if (ost) {
      store.file.client = pstb::Client::Ost;
      store.layout = pstb::StoreLayout::OstMailbox;
      store.entry_ids = false;
    }
    store.folders.push_back(
        {.name = "Inbox", .messages = {mail_at("2019 mail", 1546300800), mail_at("2020 mail", 1577836800)}});
    store.folders.push_back({.name = "Archive", .messages = {mail_at("old", 1262304000)}});
    store.root_folders.push_back({.name = "Freebusy Data", .container_class = "", .messages = {mail_at("slots", 0)}});
    pstb::Folder views{.name = "IPM_VIEWS", .container_class = ""};
    views.folders.push_back({.name = "Nested", .messages = {mail_at("nested", 0)}});
    store.root_folders.push_back(views);
    TempDir dir;
    const std::string in =
        save(pstb::build(store, ost ? pstb::Layout::Unicode4K : pstb::Layout::Unicode512), dir / "mail.pst");
    for (const std::vector<std::string>& rule :
         {std::vector<std::string>{"--by", "year"}, {"--by", "folder"}, {"--max-items", "1"}}) {
      SCOPED_TRACE(rule[0] + " " + rule[1]);
      const std::string out = dir / ("parts" + rule[1]);
      std::vector<std::string> options{"--out", out};
      options.insert(options.end(), rule.begin(), rule.end());
      const Result r = run_op("split", options, {in});
      expect_proven(r);
      EXPECT_EQ(r.report["counts"]["output_items"], 5);
      ASSERT_GE(r.report["outputs"].size(), 2u);
      for (std::size_t i = 0; i < r.report["outputs"].size(); ++i) {
        const std::string part = r.report["outputs"][i]["path"];
        SCOPED_TRACE(part);
        EXPECT_EQ(messages_beside_top(open_for_test(part)), i == 0 ? 2u : 0u);
        EXPECT_FALSE(subjects_by_folder(part).contains("Freebusy Data")) << "not in the top";
      }
    }
  }
}

TEST(Split, PartsStayUnderTheSizeLimit) {
  TempDir dir;
  pstb::Store store;
  pstb::Folder inbox{.name = "Inbox"};
  for (int i = 0; i < 40; ++i) {
    pstb::Message m = mail_at("m" + std::to_string(i), 1600000000 + i);
    pstb::Bytes data(40000);
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 7 + i + (k >> 9));
    m.attachments.push_back({.filename = "d.bin", .data = std::move(data)});
    inbox.messages.push_back(std::move(m));
  }
  store.folders.push_back(inbox);
  const std::string in = save(pstb::build(store, pstb::Layout::Unicode512), dir / "big.pst");
  const Result r = run_op("split", {"--out", dir / "parts", "--max-size", "512K"}, {in});
  expect_proven(r);
  EXPECT_TRUE(r.report["warnings"].empty()) << r.report["warnings"].dump();
  EXPECT_GE(r.report["outputs"].size(), 4u);
  for (const Json& o : r.report["outputs"]) EXPECT_LE(o["size_bytes"].get<std::uint64_t>(), 512u * 1024) << o["path"];
}

TEST(Split, DryRunWritesNothing) {
  TempDir dir;
  const std::string in = save(pstb::build(year_end_store(), pstb::Layout::Unicode512), dir / "mail.pst");
  const std::string out = dir / "never";
  const Result r = run_op("split", {"--out", out, "--by", "month", "--dry-run"}, {in});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.report["status"], "passed");
  EXPECT_FALSE(fs::exists(out));
  ASSERT_EQ(r.report["details"]["parts"].size(), 3u);
  EXPECT_EQ(r.report["details"]["parts"][0]["label"], "2019-12");
  EXPECT_EQ(r.report["details"]["parts"][0]["path"], out + "/mail-2019-12.pst");
  EXPECT_TRUE(r.report["outputs"].empty());
}

// A part that exists is refused before anything is written; an input that
// is not there, or not a PST, gives its code.
TEST(Split, RefusalsWriteNothing) {
  TempDir dir;
  const std::string in = save(pstb::build(year_end_store(), pstb::Layout::Unicode512), dir / "mail.pst");
  const std::string out = dir / "parts";
  fs::create_directories(out);
  std::ofstream(out + "/mail-2020.pst") << "mine";
  const Result exists = run_op("split", {"--out", out, "--by", "year"}, {in});
  EXPECT_EQ(exists.exit, 1);
  EXPECT_EQ(error_codes(exists.report), std::vector<std::string>{"PST-E004"});
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
  EXPECT_EQ(pstb::testing::read_text(out + "/mail-2020.pst"), "mine");

  const Result missing = run_op("split", {"--out", out, "--by", "year"}, {dir / "absent.pst"});
  EXPECT_EQ(missing.exit, 1);
  EXPECT_EQ(error_codes(missing.report), std::vector<std::string>{"PST-E002"});
  std::ofstream(dir / "text.pst") << "not a PST at all, just some text long enough to be read as a header....";
  const Result text = run_op("split", {"--out", out, "--by", "year"}, {dir / "text.pst"});
  EXPECT_EQ(text.exit, 1);
  EXPECT_EQ(error_codes(text.report).back(), "PST-E013");
}

// The sample files of other programs split by month and by top folder;
// every part passes and the parts hold the source's messages.
TEST(Split, RealSampleFiles) {
  TempDir dir;
  for (const auto& entry : fs::directory_iterator(fs::path(QUELLBOX_SHARED_DIR) / "fixtures" / "pst")) {
    const std::string in = entry.path().string();
    if (entry.path().filename().string().starts_with("password")) continue;
    for (const char* by : {"month", "folder"}) {
      SCOPED_TRACE(in + " by " + by);
      const std::string out = dir / (entry.path().stem().string() + "-" + by);
      const Result r = run_op("split", {"--out", out, "--by", by}, {in});
      expect_proven(r);
      EXPECT_EQ(r.report["counts"]["output_items"], r.report["counts"]["input_items"]);
      std::uint64_t sum = 0;
      for (const Json& o : r.report["outputs"]) sum += o["message_count"].get<std::uint64_t>();
      EXPECT_EQ(sum, r.report["counts"]["input_items"]);
    }
  }
}

}  // namespace
}  // namespace pst::engine::testing
