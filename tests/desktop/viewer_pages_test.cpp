// Folder pages and the whole-file search through the command harness: the
// paging arithmetic, the search examples, the `view` events, and a close
// that waits for a long search.
#include <limits>
#include <thread>

#include "viewer_store.h"

namespace quellbox::testing {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::vector<std::string> subjects(const Answer& answer) {
  std::vector<std::string> out;
  for (const auto& item : answer["items"]) out.push_back(item["subject"].get<std::string>());
  return out;
}

std::size_t view_events(Harness& h) {
  std::size_t n = 0;
  for (const auto& event : h.desk.events.sent()) n += event.name == "view";
  return n;
}

// One folder of `count` messages, one a day, newest last in the folder,
// and contents rows naming `missing` messages the file does not have.
constexpr std::uint32_t kMissingMessage = 0x7FFFE4;
pstb::Store big_folder_store(int count, std::vector<std::uint32_t> missing = {}) {
  pstb::Store s;
  pstb::Folder folder{.name = "Archive"};
  for (int i = 0; i < count; ++i)
    folder.messages.push_back(mail("Message " + std::to_string(i), "Sender", kMay2024 + i * kDay));
  folder.extra_contents = std::move(missing);
  s.folders = {folder};
  return s;
}

// Large enough that the rows are read by several threads.
TEST(ViewPage, PagesThroughSeveralThousandMessagesNewestFirst) {
  Harness h;
  constexpr int kCount = 5000;
  constexpr int kRows = kCount + 1;
  StoreFile file(big_folder_store(kCount, {kMissingMessage}));
  ASSERT_TRUE(view_open(h, file.path()));
  const std::uint32_t archive = file.map().folder("Archive");
  const auto& stored = file.map().messages.at("Archive");

  for (std::uint64_t offset : {0u, 100u, 200u}) {
    auto page = view_page(h, archive, offset, 100);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ((*page)["folder"], archive);
    EXPECT_EQ((*page)["total"], kRows);
    EXPECT_EQ((*page)["matched"], kRows);
    EXPECT_EQ((*page)["offset"], offset);
    ASSERT_EQ((*page)["items"].size(), 100u);
    for (std::size_t i = 0; i < 100; ++i) {
      const std::size_t newest = kCount - 1 - offset - i;
      EXPECT_EQ((*page)["items"][i]["nid"], stored[newest]) << offset << " " << i;
      EXPECT_EQ((*page)["items"][i]["date"], kMay2024 + static_cast<std::int64_t>(newest) * kDay);
    }
  }
  // Undated, the damaged row comes last; the oldest message just before it.
  auto last = view_page(h, archive, kRows - 2, 100);
  ASSERT_TRUE(last) << last.error();
  ASSERT_EQ((*last)["items"].size(), 2u);
  EXPECT_EQ((*last)["items"][0]["nid"], stored[0]);
  EXPECT_EQ((*last)["items"][1]["nid"], kMissingMessage);
  EXPECT_EQ((*last)["items"][1]["damaged"], true);

  // Built once: the first page sent one event per row, in order, the others none.
  auto sent = h.desk.events.sent();
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kRows));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(sent[i].payload.dump(), "[" + std::to_string(i + 1) + "," + std::to_string(kRows) + "]") << i;
  }
}

TEST(ViewPage, OffsetsAndLimitsAtTheirLargestNeverOverflow) {
  Harness h;
  StoreFile file(viewer_store());
  ASSERT_TRUE(view_open(h, file.path()));
  const std::uint32_t inbox = file.map().folder("Inbox");
  struct Case {
    std::uint64_t offset, limit;
    const char* query;
    std::size_t items;
  };
  for (const Case& c :
       {Case{0, kMax, "", 6}, Case{5, kMax, "", 1}, Case{kMax, kMax, "", 0}, Case{kMax, 1, "", 0}, Case{6, 1, "", 0},
        Case{0, 0, "", 0}, Case{1, kMax, "re", 1}, Case{kMax, kMax, "re", 0}, Case{0, 2, "   ", 2}}) {
    auto page = view_page(h, inbox, c.offset, c.limit, c.query);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ((*page)["offset"], c.offset);
    EXPECT_EQ((*page)["total"], 6);
    EXPECT_EQ((*page)["items"].size(), c.items) << c.offset << " " << c.limit << " " << c.query;
  }
}

TEST(ViewPage, FoldersOutsideTheTreeAndNoFileAreErrors) {
  Harness h;
  EXPECT_EQ(error_of(view_page(h, 0x8022, 0, 10)), "No file is open in the viewer.");
  EXPECT_EQ(error_of(view_search(h, "x")), "No file is open in the viewer.");
  EXPECT_EQ(view_events(h), 0u);

  StoreFile file(viewer_store());
  ASSERT_TRUE(view_open(h, file.path()));
  EXPECT_EQ(
      error_of(view_page(h, file.map().ipm_subtree, 0, 10)), "no folder 0x" + [&] {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%X", file.map().ipm_subtree);
        return std::string(hex);
      }() + " in this file");
  EXPECT_EQ(error_of(view_page(h, 0xFFFFFFFF, 0, 10)), "no folder 0xFFFFFFFF in this file");
  auto found = view_page(h, file.map().folder("Found"), 0, 10);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ((*found)["total"], 0);  // a search folder lists nothing
}

TEST(ViewSearch, FindsThePartsExamplesAcrossFoldersNewestFirst) {
  Harness h;
  StoreFile file(viewer_store());
  ASSERT_TRUE(view_open(h, file.path()));
  struct Case {
    const char* query;
    std::vector<std::string> subjects;
  };
  const std::string sas =
      "\xCE\xA3\xCE\x91\xCE\xA3 \xCE\xB5\xCE\xBD\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCF\x89\xCF\x83\xCE\xB7";
  for (const Case& c : {
           Case{"Re: plan", {"Re: Plan B", "Re: plan"}},
           Case{"Reed", {"Budget"}},
           Case{"  RE ", {"Re: Plan B", "Re: plan", "Budget"}},
           Case{"\xCE\xA3\xCE\x91\xCE\xA3", {sas}},     // σας, final sigma: not ΣΑΣΑ
           Case{"\xC4\xB0", {"\xC4\xB0stanbul trip"}},  // i + U+0307: not "istanbul"
           Case{"nothing like it", {}},
       }) {
    auto found = view_search(h, c.query);
    ASSERT_TRUE(found) << c.query << ": " << found.error();
    EXPECT_EQ(subjects(*found), c.subjects) << c.query;
    EXPECT_EQ((*found)["matched"], c.subjects.size()) << c.query;
  }
  auto all = view_search(h, "", 3);
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["matched"], 11);  // every row but those of the search folder
  EXPECT_EQ(subjects(*all), (std::vector<std::string>{"Re: Plan B", "Re: plan", "Budget"}));
  EXPECT_EQ((*all)["items"][0]["folder_name"], "Projects");
  EXPECT_EQ((*all)["items"][0]["folder"], file.map().folder("Inbox/Projects"));
  EXPECT_EQ((*all)["items"][1]["folder_name"], "Inbox");

  auto none = view_search(h, "plan", 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), R"({"matched":2,"items":[]})");
}

TEST(ViewSearch, SendsProgressOnlyWhileAFolderIsFirstRead) {
  Harness h;
  StoreFile file(viewer_store());
  ASSERT_TRUE(view_open(h, file.path()));
  ASSERT_TRUE(view_page(h, file.map().folder("Inbox"), 0, 1));
  EXPECT_EQ(view_events(h), 6u);
  ASSERT_TRUE(view_search(h, "plan"));
  EXPECT_EQ(view_events(h), 6u + 2u + 3u);  // Projects and Bodies; Inbox is cached
  ASSERT_TRUE(view_search(h, "budget"));
  EXPECT_EQ(view_events(h), 11u);

  // A failing event changes nothing of the answer.
  Harness failing;
  failing.desk.events.fail_with("no web view to send the event to");
  ASSERT_TRUE(view_open(failing, file.path()));
  auto found = view_search(failing, "Reed");
  ASSERT_TRUE(found);
  EXPECT_EQ(subjects(*found), std::vector<std::string>{"Budget"});
}

// The page may close the viewer on the main thread while a search reads a
// large file; the close waits for the search, both answer, nothing hangs.
TEST(ViewSearch, ACloseDuringALongSearchEndsCleanly) {
  Harness h;
  StoreFile file(big_folder_store(4000));
  ASSERT_TRUE(view_open(h, file.path()));
  Pending search = h.send("view_search", Json{{"query", "message 39"}, {"limit", 5}});
  // Wait until the search is under way (its first event), then close.
  ASSERT_TRUE(h.desk.main.pump_until([&] { return view_events(h) > 0; }, std::chrono::seconds(20)));
  auto closed = h.call("view_close");
  EXPECT_EQ(closed->dump(), "null");
  EXPECT_EQ(view_events(h), 4000u);  // the close waited for the whole listing
  auto found = h.wait(search);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ((*found)["matched"], 111);  // 39, 390..399 and 3900..3999
  EXPECT_EQ((*found)["items"].size(), 5u);
  EXPECT_EQ(error_of(view_search(h, "message")), "No file is open in the viewer.");
}

}  // namespace
}  // namespace quellbox::testing
