// The search's walk over the folder tree, and its merge, sort and cut.
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "viewer/pages.h"

namespace quellbox::viewer {
namespace {

// Marks a folder as a search folder when the low five bits of its nid are 3. For example 0x80C3 &
// 0x1F is 3, while 0x8022 & 0x1F is 2, so the nid chosen in a test decides the flag.
pst::ViewFolder folder(std::uint32_t nid, std::string name, std::vector<pst::ViewFolder> children = {}) {
  pst::ViewFolder f;
  f.nid = nid;
  f.name = std::move(name);
  f.search = (nid & 0x1F) == 3;
  f.folders = std::move(children);
  return f;
}

std::vector<std::string> names(const std::vector<SearchVisit>& visits) {
  std::vector<std::string> out;
  for (const auto& v : visits) out.push_back(v.name);
  return out;
}

TEST(SearchVisits, DepthFirstSiblingsLastToFirstWithoutSearchFolders) {
  const std::vector<pst::ViewFolder> tree = {
      folder(0x8022, "A", {folder(0x8042, "A1")}),
      folder(0x8062, "B", {folder(0x8082, "B1"), folder(0x80A2, "B2")}),
      folder(0x80C3, "Found", {folder(0x80E2, "Under search")}),
  };
  // Roots are taken from the last to the first, and a parent comes before its children. "Found"
  // itself is left out, but the walk still goes into it, so "Under search" leads the list.
  EXPECT_EQ(names(search_visits(tree)), (std::vector<std::string>{"Under search", "B", "B2", "B1", "A", "A1"}));
  EXPECT_TRUE(search_visits({}).empty());
}

pst::MessageRow row(std::uint32_t nid, std::optional<std::int64_t> date) {
  pst::MessageRow r;
  r.nid = nid;
  r.subject = "s" + std::to_string(nid);
  r.date = date;
  return r;
}

struct Fake {
  std::map<std::uint32_t, std::vector<pst::MessageRow>> rows;
  std::vector<std::uint32_t> listed;
  ListFolder lister() {
    // The function captures this, so the Fake must outlive it.
    return [this](std::uint32_t nid) -> pst::ViewResult<pst::FolderPage> {
      // Recorded before the lookup, so a folder that fails is in the list too.
      listed.push_back(nid);
      auto it = rows.find(nid);
      if (it == rows.end()) return tl::unexpected(pst::ViewerError(pst::ViewerError::NoFolder{nid}));
      pst::FolderPage page;
      page.folder = nid;
      page.items = it->second;
      page.total = page.matched = page.items.size();
      return page;
    };
  }
};

// Pairs each message with its folder, because the same message nid can turn up in two folders, as
// 0x24 does below.
std::vector<std::pair<std::uint32_t, std::uint32_t>> order(const SearchResult& result) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;  // {message, folder}
  for (const auto& item : result.items) out.emplace_back(item.row.nid, item.folder);
  return out;
}

TEST(SearchFolders, MergesNewestFirstThenByNidAndCutsAfterCounting) {
  Fake fake;
  fake.rows[1] = {row(0x24, 100), row(0x44, std::nullopt)};
  fake.rows[2] = {row(0x84, 200), row(0x64, 100), row(0x24, std::nullopt)};
  const std::vector<SearchVisit> visits = {{1, "Inbox"}, {2, "Sent"}};

  auto all = search_folders(visits, fake.lister(), std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->matched, 5u);
  // Date 200 comes first. The two rows dated 100 tie and go by nid, 0x24 before 0x64. Undated rows
  // come last, again by nid, so 0x24 of folder 2 precedes 0x44 of folder 1.
  EXPECT_EQ(order(*all), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                             {0x84, 2}, {0x24, 1}, {0x64, 2}, {0x24, 2}, {0x44, 1}}));
  EXPECT_EQ(all->items[0].folder_name, "Sent");

  // A limit of 2 falls between the two rows dated 100, so the nid order decides which one stays.
  auto cut = search_folders(visits, fake.lister(), 2);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->matched, 5u);
  EXPECT_EQ(order(*cut), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x84, 2}, {0x24, 1}}));

  auto none = search_folders(visits, fake.lister(), 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->matched, 5u);
  EXPECT_TRUE(none->items.empty());
}

TEST(SearchFolders, TheFirstFailingFolderEndsTheSearch) {
  Fake fake;
  fake.rows[1] = {row(0x24, 100)};
  fake.rows[3] = {row(0x44, 100)};
  // Folder 2 has no rows entry and fails. Folder 3 would succeed, but it is not listed and the
  // rows of folder 1 are not returned.
  auto result = search_folders({{1, "a"}, {2, "b"}, {3, "c"}}, fake.lister(), 10);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "no folder 0x2 in this file");
  EXPECT_EQ(fake.listed, (std::vector<std::uint32_t>{1, 2}));
}

TEST(SearchResultJson, RowsCarryTheirFolderAfterTheRowKeys) {
  SearchResult result;
  // Differs from the single item on purpose: the count is written as given, not taken from the
  // items.
  result.matched = 7;
  pst::MessageRow r = row(0x24, -5);
  r.from = "Reed";
  r.size = 1234;
  r.read = true;
  result.items.push_back({r, 0x8022, "Inbox"});
  EXPECT_EQ(search_result_json(result).dump(),
            R"({"matched":7,"items":[{"nid":36,"subject":"s36","from":"Reed","date":-5,"size":1234,"read":true,)"
            R"("attachments":false,"damaged":false,"folder":32802,"folder_name":"Inbox"}]})");

  pst::FolderPage page;
  page.folder = 0x8022;
  page.total = 3;
  page.matched = 1;
  // The largest 64-bit value must come out in full, which a signed or floating-point conversion
  // would not give.
  page.offset = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(folder_page_json(page).dump(),
            R"({"folder":32802,"total":3,"matched":1,"offset":18446744073709551615,"items":[]})");
}

}  // namespace
}  // namespace quellbox::viewer
