// The in-memory half of the folder listing: subjects, queries, the order of
// rows and the pages cut from them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "pst/format/filetime.h"
#include "pst/view/listing.h"

namespace pst {
namespace {

// As an offset or a limit this is the value at which a careless sum of the two wraps round.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// A row with just the fields that sorting and matching look at; the rest keep their defaults.
MessageRow row(std::uint32_t nid, std::optional<std::int64_t> date, std::string subject = "", std::string from = "") {
  MessageRow r;
  r.nid = nid;
  r.date = date;
  r.subject = std::move(subject);
  r.from = std::move(from);
  return r;
}

std::vector<std::uint32_t> nids(const std::vector<MessageRow>& rows) {
  std::vector<std::uint32_t> out;
  for (const MessageRow& r : rows) out.push_back(r.nid);
  return out;
}

// One marker goes, together with the one character after it, and the rule is not applied again: of
// three markers in a row, the third stays.
TEST(Listing, StripSubjectPrefixDropsTheMarkerAndOneCharacter) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\x01\x05RE: Hello", "RE: Hello"},
      {"\x01", ""},
      {"", ""},
      {"Hello", "Hello"},
      {"x\x01y", "x\x01y"},          // only a leading marker counts
      {"\x01\u00E9 rest", " rest"},  // the second character may take several bytes
      {"\x01\x01\x01keep", "\x01keep"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_subject_prefix(c.in), c.out);
}

TEST(Listing, QueriesAreTrimmedAndLowerCased) {
  EXPECT_EQ(normalize_query("  RE \t"), "re");
  // Blanks beyond ASCII are trimmed too. Lower-casing looks at the position in the word: the last
  // sigma takes its final form, the first does not.
  EXPECT_EQ(normalize_query("\u3000\u03A3\u0391\u03A3 "), "\u03C3\u03B1\u03C2");
  EXPECT_EQ(normalize_query(" \t\u00A0"), "");
}

TEST(Listing, RowsMatchOnTheirSubjectOrSenderOnly) {
  const MessageRow plan = row(0x24, 100, "Re: plan", "Ann");
  const MessageRow reed = row(0x44, 100, "Lunch", "Reed Smith");
  const MessageRow greek = row(0x64, 100, "\u03A3\u0391\u03A3 news", "");
  MessageRow sized = row(0x84, 2024, "Invoice", "Bob");
  sized.size = 2024;

  EXPECT_TRUE(row_matches_query(plan, "re"));
  EXPECT_TRUE(row_matches_query(reed, "re"));
  // The query is looked for as one piece of text: "ann" alone would be found in the sender, "ann
  // smith" is not.
  EXPECT_FALSE(row_matches_query(plan, "ann smith"));
  EXPECT_TRUE(row_matches_query(greek, normalize_query("\u03A3\u0391\u03A3")));
  EXPECT_FALSE(row_matches_query(greek, "\u03C3\u03B1\u03C3"));  // the needle's own sigma is final
  EXPECT_FALSE(row_matches_query(sized, "2024"));                // neither date nor size is searched
  EXPECT_FALSE(row_matches_query(damaged_row(0xA4), "a"));
}

// Rows without a date go last, and a damaged row takes its place among them by NID: 0x24, 0xE4,
// 0x104. A date before 1970 (-30) is still a date and comes ahead of them.
TEST(Listing, RowsSortNewestFirstThenByNid) {
  std::vector<MessageRow> rows = {
      row(0x104, std::nullopt), damaged_row(0x24), row(0x64, 500),          row(0x44, 500),
      row(0x84, 900),           row(0xC4, -30),    row(0xE4, std::nullopt),
  };
  sort_message_rows(rows);
  EXPECT_EQ(nids(rows), (std::vector<std::uint32_t>{0x84, 0x44, 0x64, 0xC4, 0x24, 0xE4, 0x104}));
}

// An offset of 3 plus the largest limit wraps round to 2, an end before the start, so the slice
// must not be worked out from that sum. An offset past the last match gives an empty page.
TEST(Listing, PagesSliceTheMatchingRowsWithoutOverflow) {
  const std::vector<MessageRow> rows = {
      row(0x24, 5, "re: a"), row(0x44, 4, "b"), row(0x64, 3, "RE: c"), row(0x84, 2, "d", "reed"), row(0xA4, 1, "e"),
  };
  struct Case {
    std::string needle;
    std::uint64_t offset;
    std::uint64_t limit;
    std::uint64_t matched;
    std::vector<std::uint32_t> items;
  };
  const Case cases[] = {
      {"", 0, kNoLimit, 5, {0x24, 0x44, 0x64, 0x84, 0xA4}},
      {"", 1, 2, 5, {0x44, 0x64}},
      {"", 3, kNoLimit, 5, {0x84, 0xA4}},
      {"", 0, 0, 5, {}},
      {"", 5, 1, 5, {}},
      {"", kNoLimit, kNoLimit, 5, {}},
      {"re", 0, kNoLimit, 3, {0x24, 0x64, 0x84}},
      {"re", 1, 1, 3, {0x64}},
      {"re", 2, kNoLimit, 3, {0x84}},
      {"re", 3, 10, 3, {}},
      {"re", kNoLimit, 1, 3, {}},
      {"zz", 0, kNoLimit, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "'" << c.needle << "' offset " << c.offset << " limit " << c.limit);
    const FolderPage page = page_rows(0x8022, rows, c.needle, c.offset, c.limit);
    EXPECT_EQ(page.folder, 0x8022u);
    // The total counts the rows of the folder, whatever the needle; matched counts those it
    // leaves.
    EXPECT_EQ(page.total, 5u);
    EXPECT_EQ(page.matched, c.matched);
    EXPECT_EQ(page.offset, c.offset);
    EXPECT_EQ(nids(page.items), c.items);
  }
}

// A FILETIME counts 100 ns steps from 1601, ten million to the second, and the first value here is
// 1970. One step after 1601 rounds down to the start of 1601, a negative Unix time, so the result
// must be signed.
TEST(Listing, FiletimesBecomeUnixSeconds) {
  EXPECT_EQ(unix_seconds_from_filetime(116'444'736'000'000'000), 0);
  EXPECT_EQ(unix_seconds_from_filetime(116'444'736'019'999'999), 1);   // rounds down
  EXPECT_EQ(unix_seconds_from_filetime(116'444'735'990'000'000), -1);  // before 1970
  EXPECT_EQ(unix_seconds_from_filetime(1), -11'644'473'600);
  EXPECT_EQ(unix_seconds_from_filetime(std::numeric_limits<std::uint64_t>::max()), 1'833'029'933'770);
}

}  // namespace
}  // namespace pst
