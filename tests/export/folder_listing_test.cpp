// Listing folders of builder files: the rows of a contents table, their
// order, the cache, progress and the failures of a folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "pst/export/message/export.h"
#include "pst/format/progress.h"
#include "pst/format/text.h"
#include "pst/view/listing.h"
#include "store_fixture.h"

namespace pst {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// No folder reaches this limit, so a page runs to the last row. It is the default limit of list().
constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kBase = 1'700'000'000;

// One call of the progress sink. Equality covers both numbers, so a test can compare the whole run
// of reports with one expected vector.
struct Progress {
  std::uint64_t done;
  std::uint64_t total;
  friend bool operator==(const Progress&, const Progress&) = default;
};

// A message from a fixed sender. A delivered time of 0 means no delivery time, not 1970: the
// conversion is skipped and the field stays 0, so a test can date the row through another
// property.
pstb::Message message(std::string subject, std::int64_t delivered) {
  pstb::Message m;
  m.subject = std::move(subject);
  m.sender = {.name = "Sender Name", .address = "sender@example.com"};
  m.delivery_time = delivered ? pstb::filetime_from_unix(delivered) : 0;
  return m;
}

// Formats a NID for the expected error texts, which put the 0x in front themselves.
std::string hex(std::uint32_t nid) { return text::cat(text::Hex{nid}); }

// Reduces rows to their NIDs, so that one comparison checks both which rows came back and their
// order.
std::vector<std::uint32_t> nids(const std::vector<MessageRow>& rows) {
  std::vector<std::uint32_t> out;
  for (const MessageRow& r : rows) out.push_back(r.nid);
  return out;
}

// The query comes before offset and limit here, the other way round from list_folder_messages,
// because most calls filter or take the whole folder. Mind the order when adding a call.
ViewResult<FolderPage> list(OpenStore& store, std::uint32_t folder, std::string_view query = "",
                            std::uint64_t offset = 0, std::uint64_t limit = kAll) {
  return list_folder_messages(store, folder, offset, limit, query);
}

// The message's subnode tree becomes a block the file does not have.
void lose_subnode_tree(pstb::BuiltStore& built, std::uint32_t message) {
  // The byte offset of the message's entry in the node index. The entry holds the data block's ID
  // at +8 and the subnode block's at +16.
  const std::uint64_t entry = built.map.node(message).entry;
  built.set_u64(entry + 16, 0x7FFFF0);  // bidSub
  // The page's checksum covers the changed entry. Left stale, it would make the index page itself
  // fail instead of this one message. Rounding down finds the page: with 512-byte pages, an entry
  // at 0x4A30 lies in the page at 0x4A00.
  built.fix_page_crc(entry - entry % built.info().page_size);
}

// Runs each test once per file variant. The variant supplies two things, changes to the spec and
// the layout to write it in, and build() uses both.
class FolderListing : public ::testing::TestWithParam<testing::FileVariant> {
 protected:
  static pstb::BuiltStore build(pstb::Store spec) {
    // The variant has to change the spec before the file is built from it. The spec is a copy, so
    // the caller's own stays as it was.
    GetParam().apply(spec);
    return pstb::build(spec, GetParam().layout);
  }
};

// Each message gets its date from a different property, and the expected order shows which one was
// used. The messages are stored out of date order, so rows left in table order would fail.
TEST_P(FolderListing, RowsCarryTheirFieldsInListingOrder) {
  // A marker and one more character lead the stored subject; the row must show "RE: plan" without
  // them.
  pstb::Message prefixed = message("\x01\x05RE: plan", kBase + 2 * kDay);
  // The message now has both a sender and someone it was sent on behalf of, and the row must name
  // the latter.
  prefixed.sent_representing = pstb::Address{.name = "On Behalf", .address = "boss@example.com"};
  prefixed.flags = 0x00;  // unread
  prefixed.attachments.push_back({.filename = "a.txt", .data = {1, 2, 3}});
  pstb::Message submitted = message("Submitted only", 0);
  submitted.submit_time = pstb::filetime_from_unix(kBase + kDay);
  pstb::Message created = message("Created only", 0);
  created.creation_time = pstb::filetime_from_unix(-365 * kDay);  // before 1970
  pstb::Message modified = message("Modified only", 0);
  modified.extra.time(0x3008, pstb::filetime_from_unix(kBase - kDay));  // PidTagLastModificationTime
  pstb::Message undated = message("Undated", 0);
  undated.extra.time(0x0E06, 0).time(0x0039, 0);  // zero times count as none
  // Shares its second with the first message, so the date cannot order the two and the NID has to.
  pstb::Message same_second = message("Same second", kBase + 2 * kDay);
  pstb::Message no_size = message("", kBase);
  no_size.sender = {};
  // A stored size below zero must come out as 0, not wrap round to a huge unsigned number.
  no_size.extra.i32(0x0E08, -7);

  pstb::Store spec;
  spec.folders = {pstb::Folder{.name = "Inbox",
                               .messages = {undated, prefixed, submitted, created, same_second, no_size, modified}}};
  const pstb::BuiltStore built = build(spec);
  auto store = testing::open_store(built);
  ASSERT_TRUE(store);
  const auto& m = built.store.messages.at("Inbox");

  auto page = list(*store, built.store.folder("Inbox"));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->total, 7u);
  EXPECT_EQ(page->matched, 7u);
  // The indexes are positions in the spec. Counted from kBase, the dates run +2 days (1 and 4), +1
  // day (2), 0 (5), -1 day (6), then 1969 (3), and the message without a date (0) comes last.
  EXPECT_EQ(nids(page->items), (std::vector<std::uint32_t>{m[1], m[4], m[2], m[5], m[6], m[3], m[0]}));

  const MessageRow& first = page->items[0];
  EXPECT_EQ(first.subject, "RE: plan");
  EXPECT_EQ(first.from, "On Behalf");
  EXPECT_EQ(first.date, kBase + 2 * kDay);
  EXPECT_FALSE(first.read);
  EXPECT_TRUE(first.attachments);
  EXPECT_GT(first.size, 0u);
  EXPECT_FALSE(first.damaged);
  EXPECT_EQ(page->items[1].from, "Sender Name");
  EXPECT_TRUE(page->items[1].read);
  EXPECT_EQ(page->items[2].date, kBase + kDay);
  EXPECT_EQ(page->items[3].subject, "");
  EXPECT_EQ(page->items[3].from, "");
  EXPECT_EQ(page->items[3].size, 0u);
  EXPECT_EQ(page->items[4].date, kBase - kDay);
  // The date is signed: 365 days before 1970 must stay a negative number of seconds and still sort
  // ahead of a missing date.
  EXPECT_LT(*page->items[5].date, 0);
  EXPECT_EQ(page->items[6].date, std::nullopt);
}

// The first call builds the folder's rows and reports on them. The second one asks for another
// query and offset and must be answered from the cache, without a single report.
TEST_P(FolderListing, BuildsOnceReportingProgressThenServesTheCache) {
  pstb::Store spec;
  spec.folders = {
      pstb::Folder{.name = "Inbox",
                   .messages = {message("Re: plan", kBase), message("Lunch", kBase + 1), message("Other", kBase + 2)}}};
  // "re" now matches one row by its subject, "Re: plan", and another by its sender, Reed.
  spec.folders[0].messages[1].sender = {.name = "Reed", .address = "reed@example.com"};
  const pstb::BuiltStore built = build(spec);
  auto store = testing::open_store(built);
  ASSERT_TRUE(store);
  const std::uint32_t inbox = built.store.folder("Inbox");

  std::vector<Progress> reports;
  // The sink stays installed until the test ends, so the second listing would show up in reports
  // too if it read the table again.
  ScopedProgressSink sink([&](std::string_view step, std::uint64_t done, std::uint64_t total) {
    EXPECT_EQ(step, "view");
    reports.push_back({done, total});
  });
  // The query is trimmed and lower-cased to "re". Of its two matches, the one from Reed is a
  // second newer, so it fills the one-row page.
  auto page = list(*store, inbox, "  RE ", 0, 1);
  ASSERT_TRUE(page) << page.error();
  // Three reports for a page of one row: the build goes through the whole table, whatever the
  // query and the limit are.
  EXPECT_EQ(reports, (std::vector<Progress>{{1, 3}, {2, 3}, {3, 3}}));
  EXPECT_EQ(page->total, 3u);
  EXPECT_EQ(page->matched, 2u);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].from, "Reed");
  ASSERT_EQ(store->listing_cache.count(inbox), 1u);
  EXPECT_EQ(store->listing_cache.at(inbox).size(), 3u);

  reports.clear();
  // A query of blanks alone counts as none, so three rows match. The offset of 5 lies past them
  // and comes back as it was asked for, with no rows.
  auto again = list(*store, inbox, "\t", 5, 1);
  ASSERT_TRUE(again);
  EXPECT_THAT(reports, IsEmpty());
  EXPECT_EQ(again->matched, 3u);
  EXPECT_EQ(again->offset, 5u);
  EXPECT_THAT(again->items, IsEmpty());
}

// An empty folder, a search folder and a folder without a contents table all list as empty pages,
// not as errors. The search folder does have a row in its table, which must not be counted.
TEST_P(FolderListing, FoldersWithoutRows) {
  pstb::Store spec;
  spec.folders = {pstb::Folder{.name = "Empty"},
                  pstb::Folder{.name = "Search", .search = true, .extra_contents = {0x7FFFE4}},
                  pstb::Folder{.name = "No table", .no_contents_table = true}};
  const pstb::BuiltStore built = build(spec);
  auto store = testing::open_store(built);
  ASSERT_TRUE(store);
  for (const char* name : {"Empty", "Search", "No table"}) {
    SCOPED_TRACE(name);
    auto page = list(*store, built.store.folder(name), "x");
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->total, 0u);
    EXPECT_EQ(page->matched, 0u);
    EXPECT_THAT(page->items, IsEmpty());
    // An empty result is cached as well, so a later listing need not look for the table again.
    EXPECT_EQ(store->listing_cache.count(built.store.folder(name)), 1u);
  }
  for (const std::uint32_t nid : {0x7FFFE2u, 0x200024u}) {  // not in the file; a message, not a folder
    auto unknown = list(*store, nid);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "no folder 0x" + hex(nid) + " in this file");
  }
}

TEST_P(FolderListing, DamagedAndForeignRows) {
  pstb::Store spec;
  pstb::Folder inbox{.name = "Inbox", .messages = {message("Fine", kBase)}};
  // The low five bits of a NID are its type: 0x7FFFE4 ends in 4 (message), 0x7FFFE2 in 2 (folder)
  // and 0x7FFFE8 in 8 (associated message).
  inbox.extra_contents = {0x7FFFE4, 0x7FFFE2, 0x7FFFE8};  // a missing message, a folder, an associated message
  spec.folders = {inbox};
  const pstb::BuiltStore built = build(spec);
  auto store = testing::open_store(built);
  ASSERT_TRUE(store);

  auto page = list(*store, built.store.folder("Inbox"));
  ASSERT_TRUE(page) << page.error();
  // Two of the four rows count: the sound message and the missing one. The rows of other types are
  // dropped without a trace.
  EXPECT_EQ(page->total, 2u);
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[1], damaged_row(0x7FFFE4));
  // A damaged row counts as read, so it does not appear among the unread ones.
  EXPECT_THAT(page->items[1], ::testing::Field(&MessageRow::read, true));
  // "i" is found in "Fine". The damaged row matches no query, so it drops out of a filtered list.
  auto filtered = list(*store, built.store.folder("Inbox"), "i");
  ASSERT_TRUE(filtered);
  EXPECT_EQ(nids(filtered->items), std::vector<std::uint32_t>{built.store.message("Inbox")});
}

// A row reads values that live in subnodes (a long subject), and a message
// whose subnode tree is damaged is a damaged row, as its view cannot open it.
TEST_P(FolderListing, RowsReadSubnodeValuesAndADamagedSubnodeTreeMakesADamagedRow) {
  const std::string long_subject(2'000, 'L');  // 4,000 bytes of UTF-16: a subnode of its own
  pstb::Message wide = message(long_subject, kBase + kDay);
  pstb::Message hurt = message("Hurt", kBase);
  // The recipient table lives in the message's subnode tree, so this gives the message a tree to
  // lose.
  hurt.recipients = {pstb::Recipient{.address = {.name = "To", .address = "to@example.com"}}};
  pstb::Store spec;
  spec.folders = {pstb::Folder{.name = "Inbox", .messages = {wide, hurt}}};
  pstb::BuiltStore built = build(spec);
  const std::uint32_t hurt_nid = built.store.messages.at("Inbox")[1];
  // The bytes are changed before the store is opened, so the store meets the damage from the
  // start.
  lose_subnode_tree(built, hurt_nid);
  auto store = testing::open_store(built);
  ASSERT_TRUE(store);

  auto page = list(*store, built.store.folder("Inbox"));
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].subject, long_subject);
  EXPECT_FALSE(page->items[0].damaged);
  EXPECT_EQ(page->items[1], damaged_row(hurt_nid));
  // The subject does match "hurt", but the row is a damaged one and so is left out.
  auto matching = list(*store, built.store.folder("Inbox"), "hurt");
  ASSERT_TRUE(matching);
  EXPECT_THAT(matching->items, IsEmpty());
  auto opened = export_message(*store, hurt_nid);
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().to_string(), HasSubstr("PST-N"));
}

// The trees are read as far as a page reaches: a damaged newest message
// leaves the first page to the next one and is listed last.
TEST_P(FolderListing, ADamagedTreeAheadOfThePageMovesBehindIt) {
  pstb::Store spec;
  std::vector<pstb::Message> messages;
  for (int i = 0; i < 3; ++i) {
    // M0 is the newest, and M1 and M2 are each a day older than the one before.
    pstb::Message m = message("M" + std::to_string(i), kBase - i * kDay);
    m.recipients = {pstb::Recipient{.address = {.name = "To", .address = "to@example.com"}}};
    messages.push_back(m);
  }
  spec.folders = {pstb::Folder{.name = "Inbox", .messages = messages}};
  pstb::BuiltStore built = build(spec);
  const std::uint32_t newest = built.store.messages.at("Inbox")[0];
  lose_subnode_tree(built, newest);
  auto store = testing::open_store(built);
  ASSERT_TRUE(store);
  const std::uint32_t inbox = built.store.folder("Inbox");

  auto query = list(*store, inbox, "m");  // before any page: the count reads every matching tree
  ASSERT_TRUE(query);
  EXPECT_EQ(query->matched, 2u);
  // M0 would be first by date. Its tree fails when the page reaches it, so M1 takes the place,
  // while the total still counts three rows.
  auto first = list(*store, inbox, "", 0, 1);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->total, 3u);
  ASSERT_EQ(first->items.size(), 1u);
  EXPECT_EQ(first->items[0].subject, "M1");
  // Offsets count in the order after the move: M1 was row 0, so row 1 is M2 and M0 follows. No row
  // is repeated or lost between the two pages.
  auto rest = list(*store, inbox, "", 1, 5);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->items.size(), 2u);
  EXPECT_EQ(rest->items[0].subject, "M2");
  EXPECT_EQ(rest->items[1], damaged_row(newest));
}

TEST_P(FolderListing, AnUnreadableContentsTableFailsEveryTime) {
  pstb::Store spec;
  spec.folders = {pstb::Folder{.name = "Broken", .messages = {message("Lost", kBase)}},
                  pstb::Folder{.name = "Fine", .messages = {message("Kept", kBase)}}};
  pstb::BuiltStore built = build(spec);
  // The contents table has the folder's NID with another type in the low five bits, so a folder
  // 0x8022 has its table at 0x802E.
  const std::uint32_t broken = built.store.folder("Broken");
  // The contents table's data is a block the file does not have.
  const std::uint64_t entry = built.map.node((broken & ~0x1Fu) | 0x0E).entry;
  built.set_u64(entry + 8, 0x7FFFF0);
  built.fix_page_crc(entry - entry % built.info().page_size);
  auto store = testing::open_store(built);
  ASSERT_TRUE(store);

  // The second attempt must fail just like the first. A failure kept in the cache would come back
  // as an empty folder.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto page = list(*store, broken);
    ASSERT_FALSE(page);
    EXPECT_THAT(page.error().to_string(), StartsWith("cannot open this file: folder 0x" + hex(broken) + ": PST-N"));
    EXPECT_THAT(page.error().to_string(), HasSubstr("(in node 0x"));
    EXPECT_EQ(store->listing_cache.count(broken), 0u);
  }
  // The damage stays with its folder: another one in the same store still lists.
  auto fine = list(*store, built.store.folder("Fine"));
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->total, 1u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, FolderListing, ::testing::ValuesIn(testing::kFileVariants), testing::variant_name);

}  // namespace
}  // namespace pst
