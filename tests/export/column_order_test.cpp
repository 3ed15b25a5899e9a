// Tables whose column descriptors a writer stored in the order of their cells
// rather than of their tags: every table reads back as the sorted file's,
// messages export with their recipients and attachments, and pffexport (an
// independent reader) finds the same recipients in the file. The reader's
// other leniencies read the same way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "pffexport.h"
#include "pst/export/message/export.h"
#include "pst/format/messaging/nids.h"
#include "pst/format/ndb/subnode.h"
#include "pst/reader/logical.h"
#include "pst/view/listing.h"
#include "store_fixture.h"

namespace pst {
namespace {

namespace fs = std::filesystem;

// NID types of the tables written out of order: contents, attachments,
// recipients, and the hierarchy and associated contents tables with them.
const std::vector<std::uint8_t> kEveryTable = {0x0D, 0x0E, 0x0F, 0x11, 0x12};

// Gives three messages in two folders, as the sent one is stored in both. It has one recipient of
// each type, so a type read from the wrong cell would move somebody to another list. The reply
// comes first in Inbox, which the lookup of that folder's first message relies on.
pstb::Store mail_store() {
  pstb::Store s;
  pstb::Message sent{.subject = "Minutes", .body = "See the notes."};
  sent.sender = {.name = "Ada Lovelace", .address = "ada@example.org"};
  sent.recipients = {{.address = {.name = "Charles Babbage", .address = "charles@example.org"}, .type = 1},
                     {.address = {.name = "Mary Somerville", .address = "mary@example.org"}, .type = 2},
                     {.address = {.name = "Auditor", .address = "audit@example.org"}, .type = 3}};
  sent.attachments.push_back({.filename = "notes.txt", .data = pstb::bytes_of("the notes\n"), .mime = "text/plain"});
  sent.attachments.push_back({.filename = "table.csv", .data = pstb::Bytes(5000, 'x'), .mime = "text/csv"});
  pstb::Message reply{.subject = "RE: Minutes", .body = "Thanks."};
  reply.sender = {.name = "Charles Babbage", .address = "charles@example.org"};
  reply.recipients = {{.address = {.name = "Ada Lovelace", .address = "ada@example.org"}, .type = 1}};
  s.folders = {pstb::Folder{.name = "Sent Items", .messages = {sent}},
               pstb::Folder{.name = "Inbox", .messages = {reply, sent}}};
  return s;
}

// Both files of a pair come from the same store and variant and differ just in the column setting,
// so any difference between their tables comes from the order of the columns.
pstb::BuiltStore build(const testing::FileVariant& variant, bool shuffled) {
  pstb::Store s = mail_store();
  variant.apply(s);
  if (shuffled) s.columns_in_cell_order = kEveryTable;
  return pstb::build(s, variant.layout);
}

// Every table of the node and of its subnodes that are contexts, however deep.
void collect_tables(const PstFile& file, std::uint32_t nid, std::uint64_t bid_data, std::uint64_t bid_sub,
                    std::map<std::vector<std::uint32_t>, logical::Table>& tables, std::vector<std::uint32_t> path) {
  // The path is a copy for this call and serves as the key. Subnode NIDs are unique only within
  // their node: the recipient tables of two messages share one NID, and keyed by that alone the
  // second would replace the first.
  path.push_back(nid);
  if (bid_data != 0) {
    auto node = read_logical_node(file, bid_data, bid_sub, file.options());
    // A failed ASSERT leaves this call only, so the failure is recorded and the walk goes on with
    // the next node.
    ASSERT_TRUE(node) << node.error();
    // A node that is a property context adds nothing to the map, but its subnodes are still walked
    // below, which is how the tables inside messages are found.
    if (auto* table = std::get_if<logical::Table>(&*node)) tables[path] = std::move(*table);
  }
  if (bid_sub == 0) return;
  auto subnodes = read_subnode_tree(file, bid_sub);
  ASSERT_TRUE(subnodes) << subnodes.error();
  for (const SubnodeEntry& entry : *subnodes) {
    // The low five bits of a NID are its type; 0x692, for example, has type 0x12. Type 0x1F marks
    // raw data that belongs to the parent's heap or table, not a context, so reading it as a
    // logical node would fail.
    if ((entry.nid & 0x1F) != 0x1F) collect_tables(file, entry.nid, entry.bid_data, entry.bid_sub, tables, path);
  }
}

// Starts a walk with an empty path at each top-level node, so the resulting map can stand for all
// the tables of a store in a single comparison.
std::map<std::vector<std::uint32_t>, logical::Table> every_table(const OpenStore& store) {
  std::map<std::vector<std::uint32_t>, logical::Table> tables;
  for (const NodeEntry& node : store.file.nodes())
    collect_tables(store.file, node.nid, node.bid_data, node.bid_sub, tables, {});
  return tables;
}

class ColumnsOutOfOrder : public ::testing::TestWithParam<testing::FileVariant> {};

TEST_P(ColumnsOutOfOrder, TablesReadAsTheSortedFilesDo) {
  const pstb::BuiltStore sorted_file = build(GetParam(), false);
  const pstb::BuiltStore shuffled_file = build(GetParam(), true);
  // Keeps the test from passing for nothing: were the column setting to have no effect, the files
  // would be identical and the comparisons below would prove nothing.
  ASSERT_NE(sorted_file.bytes, shuffled_file.bytes);
  auto sorted = testing::open_store(sorted_file);
  auto shuffled = testing::open_store(shuffled_file);
  ASSERT_TRUE(sorted && shuffled);

  const auto expected = every_table(*sorted);
  const auto actual = every_table(*shuffled);
  // Folders' three tables, and each message's recipients and attachments.
  EXPECT_GE(expected.size(), 20u);
  // The paths are compared along with the tables, so a table missing from one store fails just as
  // one that reads differently does.
  EXPECT_EQ(actual, expected);

  // The NIDs of the shuffled file serve for both stores, since the two were built from the same
  // folders and messages.
  for (const auto& [nid, search] : shuffled->folder_map) {
    auto want = list_folder_messages(*sorted, nid, 0, std::numeric_limits<std::uint64_t>::max(), "");
    auto got = list_folder_messages(*shuffled, nid, 0, std::numeric_limits<std::uint64_t>::max(), "");
    ASSERT_TRUE(want && got);
    // Must hold before the loop, which indexes both lists by the same position.
    ASSERT_EQ(got->items.size(), want->items.size());
    for (std::size_t i = 0; i < got->items.size(); ++i) {
      EXPECT_EQ(got->items[i].subject, want->items[i].subject);
      EXPECT_EQ(got->items[i].nid, want->items[i].nid);
    }
  }
}

TEST_P(ColumnsOutOfOrder, MessagesExportWithTheirRecipientsAndAttachments) {
  const pstb::BuiltStore built = build(GetParam(), true);
  auto store = testing::open_store(built);
  ASSERT_TRUE(store);
  const std::uint32_t sent = built.store.message("Sent Items");
  auto message = export_message(*store, sent);
  ASSERT_TRUE(message) << message.error();
  // Type, name and address of a recipient are separate cells of one row. A cell taken from the
  // wrong column would show here as a person in the wrong list or with the wrong text.
  EXPECT_EQ(message->to, (std::vector<MailAddress>{{"Charles Babbage", "charles@example.org"}}));
  EXPECT_EQ(message->cc, (std::vector<MailAddress>{{"Mary Somerville", "mary@example.org"}}));
  EXPECT_EQ(message->bcc, (std::vector<MailAddress>{{"Auditor", "audit@example.org"}}));
  ASSERT_EQ(message->attachments.size(), 2u);
  EXPECT_EQ(message->attachments[0].filename, "notes.txt");
  EXPECT_EQ(message->attachments[1].data.size(), 5000u);

  auto reply = export_message(*store, built.store.message("Inbox"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->to, (std::vector<MailAddress>{{"Ada Lovelace", "ada@example.org"}}));
}

INSTANTIATE_TEST_SUITE_P(Files, ColumnsOutOfOrder, ::testing::ValuesIn(testing::kFileVariants), testing::variant_name);

// The other leniencies of the reader, each a mutation of the same store:
// fixed-width columns with wider cells, heap B-tree records out of order, a
// key stored twice alike. Every table, the viewer's listing and each
// message's conversion read as the sound file's.
struct Lenience {
  // Names the mutation in failure messages; the function beside it changes the store's settings
  // before the file is built. It is a plain function pointer, so the lambdas in the table cannot
  // capture anything.
  const char* name;
  void (*apply)(pstb::Store&);
};
const Lenience kLeniences[] = {
    {"widened cells", [](pstb::Store& s) { s.widened_cells = kEveryTable; }},
    {"keys out of order", [](pstb::Store& s) { s.pc.bth.order = s.table.row_index.order = pstb::KeyOrder::Reversed; }},
    {"keys repeated alike",
     [](pstb::Store& s) { s.pc.bth.order = s.table.row_index.order = pstb::KeyOrder::Repeated; }},
};

class LenientReads : public ::testing::TestWithParam<testing::FileVariant> {};

// The sound file is built and read once for each variant, then compared with one file for each
// mutation.
TEST_P(LenientReads, ReadAsTheSoundFile) {
  const pstb::BuiltStore sound_file = build(GetParam(), false);
  auto sound = testing::open_store(sound_file);
  ASSERT_TRUE(sound);
  const auto expected = every_table(*sound);
  for (const Lenience& l : kLeniences) {
    SCOPED_TRACE(l.name);
    // Each mutation starts from a new store, so that they are tested one by one and do not add up.
    pstb::Store s = mail_store();
    GetParam().apply(s);
    // Applied after the variant, so that nothing the variant sets can overwrite the mutation.
    l.apply(s);
    const pstb::BuiltStore file = pstb::build(s, GetParam().layout);
    ASSERT_NE(file.bytes, sound_file.bytes);
    auto store = testing::open_store(file);
    ASSERT_TRUE(store);
    EXPECT_EQ(every_table(*store), expected);
    for (const auto& [nid, search] : store->folder_map) {
      auto want = list_folder_messages(*sound, nid, 0, std::numeric_limits<std::uint64_t>::max(), "");
      auto got = list_folder_messages(*store, nid, 0, std::numeric_limits<std::uint64_t>::max(), "");
      ASSERT_TRUE(want && got);
      ASSERT_EQ(got->items.size(), want->items.size());
      for (std::size_t i = 0; i < got->items.size(); ++i) {
        EXPECT_EQ(got->items[i].subject, want->items[i].subject);
        // Each message is fetched by the NID from its own store's listing, so this also checks
        // that a listed NID leads to the right message.
        auto a = export_message(*sound, want->items[i].nid);
        auto b = export_message(*store, got->items[i].nid);
        // Prints the error of whichever side failed. The text is evaluated only on failure, so
        // error() is not called on two good results.
        ASSERT_TRUE(a && b) << (a ? b.error() : a.error());
        EXPECT_EQ(b->body, a->body);
        EXPECT_EQ(b->from, a->from);
        EXPECT_EQ(b->to, a->to);
        EXPECT_EQ(b->cc, a->cc);
        EXPECT_EQ(b->bcc, a->bcc);
        ASSERT_EQ(b->attachments.size(), a->attachments.size());
        for (std::size_t k = 0; k < a->attachments.size(); ++k) {
          EXPECT_EQ(b->attachments[k].filename, a->attachments[k].filename);
          EXPECT_EQ(b->attachments[k].data, a->attachments[k].data);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, LenientReads, ::testing::ValuesIn(testing::kFileVariants), testing::variant_name);

// Comparing the reader with itself cannot reveal a mistake made alike for sorted and shuffled
// files, hence the second opinion from another program. It covers the two Unicode layouts named
// here.
TEST(ColumnsOutOfOrderCrossCheck, PffexportReadsTheSameRecipients) {
  for (pstb::Layout layout : {pstb::Layout::Unicode512, pstb::Layout::Unicode4K}) {
    SCOPED_TRACE(layout == pstb::Layout::Unicode512 ? "512-byte pages" : "4 KiB pages");
    const pstb::BuiltStore built = build({"", layout}, true);
    // The process id and the layout in the name keep parallel runs and the two rounds apart.
    // Clearing the directory first removes what an earlier run with the same id may have left.
    const fs::path work = fs::temp_directory_path() / ("quellbox-column-order-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(static_cast<int>(layout)));
    fs::remove_all(work);
    fs::create_directories(work);
    const fs::path file = work / "shuffled.pst";
    built.save(file.string());
    const auto pff = testing::run_pffexport(file, work / "out", "text");
    // Skipping ends the whole test, not just the round for this layout.
    if (!pff) GTEST_SKIP() << "pffexport is not available";
    auto store = testing::open_store(built);
    ASSERT_TRUE(store);

    std::size_t compared = 0;
    for (const auto& [nid, item] : *pff) {
      // The output may hold items of other kinds; recipients are compared for normal messages
      // alone.
      if (nid_type(nid) != kNidTypeNormalMessage) continue;
      SCOPED_TRACE(item.dir);
      auto ours = export_message(*store, nid);
      ASSERT_TRUE(ours) << ours.error();
      std::vector<std::pair<std::string, std::string>> theirs, mine;
      for (const testing::PffRecipient& r : item.recipients) theirs.emplace_back(r.type + " " + r.name, r.email);
      for (const auto& [type, list] : {std::pair{"To", &ours->to}, {"CC", &ours->cc}, {"BCC", &ours->bcc}}) {
        for (const MailAddress& a : *list) mine.emplace_back(std::string(type) + " " + a.name, a.email.value_or(""));
      }
      // Our list is grouped by type while theirs keeps its own order, so both are sorted before
      // they are compared.
      std::sort(theirs.begin(), theirs.end());
      std::sort(mine.begin(), mine.end());
      EXPECT_EQ(theirs, mine);
      EXPECT_EQ(item.attachments.size(), ours->attachments.size());
      ++compared;
    }
    // One message in Sent Items and two in Inbox. Without this count the test would pass when
    // pffexport finds no message at all.
    EXPECT_EQ(compared, 3u);
    fs::remove_all(work);
  }
}

}  // namespace
}  // namespace pst
