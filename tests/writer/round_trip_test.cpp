// Stores in every layout the builder makes, copied through the writer and
// read back: the copy checks clean and holds the same folders and messages.
#include <gtest/gtest.h>

#include "../builder-tests/external.h"
#include "copy.h"
#include "pst/format/byte_source.h"
#include "pst/reader/node_tree.h"
#include "pst/writer/store_writer.h"
#include "pstb/store.h"

namespace pst::writer::testing {
namespace {

// Sends stores from the test builder, or messages put together by hand, through the writer and
// compares what the reader finds with what went in. Most tests only build a store and leave the
// rest to round_trip(), which copies it to a temporary file, checks the copy and compares the two.
// Tests that look at something more specific, such as a contents row, a password or the order of
// data on disk, make the copy themselves. In each case the copy or finish() has to succeed before
// the output is opened.
pstb::Message message(const std::string& subject, const std::string& body) {
  pstb::Message m;
  m.subject = subject;
  m.body = body;
  m.sender = {.name = "Ann", .address = "ann@example.com"};
  m.recipients.push_back({.address = {.name = "Bob", .address = "bob@example.com"}});
  return m;
}

// Covers the basic shapes in a few messages: plain text, an attachment, a subfolder and mail in
// the deleted items. The 5000-byte attachment is larger than a heap allocation can be (3580), so
// its data has to be stored outside the heap.
pstb::Store small_store() {
  pstb::Store s;
  pstb::Folder inbox{.name = "Inbox"};
  inbox.messages.push_back(message("Hello", "Hello there"));
  pstb::Message with_attachment = message("Files", "See attached");
  with_attachment.attachments.push_back({.filename = "a.bin", .data = pstb::Bytes(5000, 0x5A)});
  inbox.messages.push_back(with_attachment);
  inbox.folders.push_back({.name = "Sub", .messages = {message("Deep", "down")}});
  s.folders.push_back(inbox);
  s.deleted_items.messages.push_back(message("Gone", "bye"));
  return s;
}

// A failed ASSERT leaves only this function, not the calling test, so callers make this their last
// statement.
void round_trip(const Bytes& bytes, Encoding encoding = Encoding::permute) {
  pstb::testing::TempDir dir;
  const PstFile source = open_bytes(bytes);
  auto written = copy_store(source, dir / "copy.pst", encoding);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->size_bytes, std::filesystem::file_size(dir / "copy.pst"));
  expect_clean_check(dir / "copy.pst");
  const PstFile copy = open_path(dir / "copy.pst");
  expect_same_store(source, copy);
  // The header must show the encoding asked for, whatever the source used: a cyclic source copied
  // with permute gives 1.
  EXPECT_EQ(copy.header().crypt_method, encoding == Encoding::permute ? 1 : 0);
}

// Low byte first: 258 becomes 02 01 00 00.
Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// i * 7 alone would repeat every 256 bytes. The i >> 9 term moves the sequence on by one every 512
// bytes (with seed 0, byte 0 is 0 and byte 512 is 1), so the pattern repeats only after 128 KiB
// and misplaced data shows up as a difference.
pstb::Bytes pattern(std::size_t size, std::uint8_t seed) {
  pstb::Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
  return b;
}

// Every size around the limits a value meets on its way: a heap allocation
// (3580), a block (8176), an XBLOCK's reach (1021 blocks) and past it.
pstb::Folder sizes_folder() {
  pstb::Folder f{.name = "Sizes"};
  for (std::size_t size : {0u, 1u, 3580u, 3581u, 8176u, 8177u, 8176u * 1021u, 8176u * 1021u + 1u}) {
    // The body is kept under 20,000 characters, so that the attachment alone carries the full
    // size: for 8176 * 1021 = 8,347,696 bytes the body has 7,696.
    pstb::Message m = message("size " + std::to_string(size), std::string(size % 20000, 'b'));
    m.attachments.push_back({.filename = "blob", .data = pattern(size, static_cast<std::uint8_t>(size))});
    m.html = pattern(size / 3, 3);
    f.messages.push_back(std::move(m));
  }
  // At 8,351,696 characters the body passes an XBLOCK's reach even at one byte each.
  pstb::Message long_body = message("long body", std::string(8176u * 1021u + 4000u, 'x'));
  f.messages.push_back(long_body);
  pstb::Message many = message("many attachments", "");
  // The seed is cut to eight bits, so attachment 256 holds the same data as attachment 0 and only
  // the filename tells them apart.
  for (int i = 0; i < 400; ++i) many.attachments.push_back({.filename = std::to_string(i), .data = pattern(40, i)});
  f.messages.push_back(many);
  return f;
}

// Types cycle through 1, 2 and 3, which gives 3,334 recipients type 1 (To in MAPI). Their names
// have at least 58 characters each, over 190,000 in all, and the test of long display lists relies
// on that: shorter names or fewer recipients could bring the list under 64 KiB.
pstb::Folder crowd_folder() {
  pstb::Folder f{.name = "Crowd"};
  pstb::Message m = message("to everyone", "hi all");
  for (int i = 0; i < 10000; ++i) {
    const std::string n = std::to_string(i);
    // Long enough that the table's heap passes 136 blocks, where a second
    // fill-level header sits.
    m.recipients.push_back(
        {.address = {.name = "Recipient number " + n + std::string(40, '.'), .address = "r" + n + "@example.com"},
         .type = 1 + i % 3});
  }
  f.messages.push_back(m);
  return f;
}

// Built from the inside out, because each attachment takes a pointer to the message one level
// below. The 9000-byte file sits in the innermost message, so a copy that stops short of the last
// level loses it.
pstb::Folder nested_folder() {
  auto inner = std::make_shared<pstb::Message>(message("level 3", "innermost"));
  inner->attachments.push_back({.filename = "deep.txt", .data = pattern(9000, 1)});
  auto middle = std::make_shared<pstb::Message>(message("level 2", "middle"));
  middle->attachments.push_back({.filename = "l3", .embedded = inner});
  auto outer = std::make_shared<pstb::Message>(message("level 1", "outer"));
  outer->attachments.push_back({.filename = "l2", .embedded = middle});
  pstb::Message top = message("embedded", "three deep");
  top.attachments.push_back({.filename = "l1", .embedded = outer});
  return {.name = "Nested", .messages = {top}};
}

pstb::Store many_folders() {
  pstb::Store s;
  pstb::Folder chain{.name = "chain 0"};
  // This points into the chain while it grows. Each folder gets a single child, so no later
  // push_back moves the folder pointed to, and the chain may be copied into the store only after
  // the loop, or the deeper levels would be missing.
  pstb::Folder* at = &chain;
  for (int depth = 1; depth < 12; ++depth) {
    at->folders.push_back({.name = "chain " + std::to_string(depth), .messages = {message("d", "e")}});
    at = &at->folders.back();
  }
  s.folders.push_back(chain);
  pstb::Folder wide{.name = "wide"};
  for (int i = 0; i < 300; ++i) wide.folders.push_back({.name = "f" + std::to_string(i)});
  s.folders.push_back(wide);
  return s;
}

// The cases below fill this by position, so a new field belongs at the end, with a default.
struct Variant {
  std::string name;
  pstb::Layout layout;
  pstb::Crypt crypt;
  pstb::Compression compression = pstb::Compression::Default;
  bool ost = false;
  bool deep_shapes = false;
};

class Variants : public ::testing::TestWithParam<Variant> {};

TEST_P(Variants, CopyChecksCleanAndReadsTheSame) {
  const Variant& v = GetParam();
  pstb::Store s = small_store();
  s.folders.push_back(nested_folder());
  s.file.crypt = v.crypt;
  s.file.compression = v.compression;
  if (v.ost) {
    s.file.client = pstb::Client::Ost;
    s.layout = pstb::StoreLayout::OstMailbox;
  }
  // Limits this low spread even a small store over many pages and blocks, so the reader has to
  // walk trees of several levels, and rows kept in a subnode, to feed the writer.
  if (v.deep_shapes) {
    s.file.tree = {.levels = 2, .fanout = 2};
    s.file.subtree = {.levels = 1, .fanout = 2};
    s.file.nbt = {.max_entries = 3};
    s.file.bbt = {.max_entries = 3};
    s.pc.block_limit = 200;
    s.table.block_limit = 200;
    s.table.rows_in_subnode = true;
  }
  // The encoding stays at its default, so each variant is written as permute, also when its source
  // is not.
  round_trip(pstb::build(s, v.layout).bytes);
}

// The first six cases cross both layouts with all three encodings; the others add compression, the
// OST form and the deep trees to single combinations.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Variants,
    ::testing::Values(
        Variant{"v23_none", pstb::Layout::Unicode512, pstb::Crypt::None},
        Variant{"v23_permute", pstb::Layout::Unicode512, pstb::Crypt::Permute},
        Variant{"v23_cyclic", pstb::Layout::Unicode512, pstb::Crypt::Cyclic},
        Variant{"v36_none", pstb::Layout::Unicode4K, pstb::Crypt::None},
        Variant{"v36_permute", pstb::Layout::Unicode4K, pstb::Crypt::Permute},
        Variant{"v36_cyclic", pstb::Layout::Unicode4K, pstb::Crypt::Cyclic},
        Variant{"v36_zlib", pstb::Layout::Unicode4K, pstb::Crypt::None, pstb::Compression::Always},
        Variant{"ost_v36_zlib", pstb::Layout::Unicode4K, pstb::Crypt::None, pstb::Compression::WhenSmaller, true},
        Variant{"ost_v23", pstb::Layout::Unicode512, pstb::Crypt::Permute, pstb::Compression::Default, true},
        Variant{"deep_shapes", pstb::Layout::Unicode512, pstb::Crypt::Cyclic, pstb::Compression::Default, false, true}),
    [](const auto& info) { return info.param.name; });

TEST(RoundTrip, ValuesAroundEveryBlockAndTreeLimit) {
  pstb::Store s;
  s.folders.push_back(sizes_folder());
  round_trip(pstb::build(s, pstb::Layout::Unicode4K).bytes);
}

TEST(RoundTrip, TenThousandRecipients) {
  pstb::Store s;
  s.folders.push_back(crowd_folder());
  // The one round_trip() call that asks for no encoding, so the header check there expects 0.
  round_trip(pstb::build(s, pstb::Layout::Unicode512).bytes, Encoding::none);
}

// A contents row whose display list runs past 64 KiB is set aside in
// pieces; the folder's table, written at the end from the rows set aside,
// must give every message's row as the message holds it.
TEST(RoundTrip, ContentsRowsWithALongDisplayListReadBack) {
  pstb::Store s;
  pstb::Folder crowd = crowd_folder();
  // A short row on either side of the long one shows whether its pieces disturb their neighbours.
  crowd.messages.insert(crowd.messages.begin(), message("before", "a"));
  crowd.messages.push_back(message("after", "z"));
  s.folders.push_back(crowd);
  pstb::testing::TempDir dir;
  const PstFile source = open_bytes(pstb::build(s, pstb::Layout::Unicode512).bytes);
  ASSERT_TRUE(copy_store(source, dir / "copy.pst"));
  const PstFile copy = open_path(dir / "copy.pst");
  auto store = read_message_store(copy);
  ASSERT_TRUE(store) << store.error();
  const StoreFolder* folder = nullptr;
  for (const StoreFolder& f : store->folders) folder = f.name == "Crowd" ? &f : folder;
  ASSERT_NE(folder, nullptr);
  // A folder's contents table shares the folder's index and differs in the type bits: folder
  // 0x8022 has its table at 0x802E.
  const auto table = std::get<logical::Table>(tree_of(copy, (folder->nid & ~0x1Fu) | 0x0E).node);
  // If the column is missing, the index equals the number of columns, which the next check stops
  // before a cell is read with it.
  const auto column = std::find(table.columns.begin(), table.columns.end(), 0x0E04001Fu) - table.columns.begin();
  ASSERT_LT(static_cast<std::size_t>(column), table.columns.size());
  ASSERT_EQ(table.rows.size(), 3u);
  std::size_t longest = 0;
  for (const LogicalRow& row : table.rows) {
    // The row ID is the message's NID, so it leads straight to the properties the row has to agree
    // with.
    const logical::Properties props = properties_of(copy, row.row_id);
    const auto found = std::find_if(props.properties.begin(), props.properties.end(), [](const LogicalProperty& p) {
      return p.prop_id == 0x0E04 && p.prop_type == 0x001F;
    });
    const LogicalProperty* to = found == props.properties.end() ? nullptr : &*found;
    const RowCells::Cell cell = row.cells[static_cast<std::size_t>(column)];
    // A message without the property needs an absent cell, not one of zero length.
    ASSERT_EQ(cell.has_value(), to != nullptr) << row.row_id;
    if (!to) continue;
    EXPECT_EQ(Bytes(cell->begin(), cell->end()), to->value) << row.row_id;
    longest = std::max(longest, to->value.size());
  }
  // Without this the test could pass on short lists and never reach the case it is for.
  EXPECT_GT(longest, std::size_t{64} << 10);
}

// A table's row index is a heap B-tree by row ID; rows that come in
// another order are sorted into it, across several of its leaves, and read
// back in the order they came.
TEST(RoundTrip, ATableWhoseRowsComeOutOfRowIdOrder) {
  pstb::testing::TempDir dir;
  auto writer = StoreWriter::create(dir / "out.pst", {});
  ASSERT_TRUE(writer) << writer.error();
  logical::Table recipients{.columns = {0x0C150003, 0x67F20003}};
  for (std::uint32_t i = 0; i < 1500; ++i) {
    // The IDs run 1494, 1487, 1480, falling by 7 to 3 and then wrapping to 1497. As 7 and 1501
    // share no factor, and 1500 - i stays between 1 and 1500, no ID is zero or comes twice; a
    // repeated one would be refused.
    const std::uint32_t id = (1500 - i) * 7 % 1501;  // neither ascending nor descending
    // The second cell must repeat row_id, or the writer refuses the table.
    recipients.rows.push_back({.cells = {le32(i % 3), le32(id)}, .row_id = id});
  }
  logical::Properties props;
  props.properties.push_back({.value = {'m', 0}, .prop_id = 0x0037, .prop_type = 0x001F});
  const NodeTree message{.nid = 0, .node = props, .subnodes = {{.nid = 0x692, .node = recipients, .subnodes = {}}}};
  auto added = writer->add_message(writer->ipm_subtree(), message);
  ASSERT_TRUE(added) << added.error();
  ASSERT_TRUE(writer->finish());
  expect_clean_check(dir / "out.pst");
  const LogicalTree read = tree_of(open_path(dir / "out.pst"), *added);
  ASSERT_EQ(read.subnodes.size(), 1u);
  EXPECT_EQ(std::get<logical::Table>(read.subnodes[0].node), recipients);
}

// Subnodes of any NID type keep their NIDs, those of the types the writer
// gives its own values (0x1F) too: its value subnodes take other NIDs.
TEST(RoundTrip, SubnodesOfAnyTypeKeepTheirNids) {
  pstb::testing::TempDir dir;
  auto writer = StoreWriter::create(dir / "out.pst", {});
  ASSERT_TRUE(writer) << writer.error();
  const Bytes big = pattern(9000, 4);
  std::vector<std::uint8_t> name = {'x', 0};
  // Both 0x3F and 0x5F have type 0x1F in their low five bits, with indexes 1 and 2. The 9000-byte
  // value is too large for the heap and needs a subnode from the writer, which must not take
  // either NID.
  NodeTree m{
      .nid = 0,
      .node = logical::Properties{.properties = {{.value = big, .prop_id = 0x1013, .prop_type = 0x0102},
                                                 {.value = name, .prop_id = 0x3001, .prop_type = 0x001F}}},
      .subnodes = {{.nid = 0x3F,
                    .node =
                        logical::Properties{.properties = {{.value = name, .prop_id = 0x3001, .prop_type = 0x001F}}},
                    .subnodes = {},
                    .raw = {}}},
      .raw = {
          {.nid = 0x5F, .data = pattern(10000, 5), .subnodes = {{.nid = 0x97, .data = {1, 2, 3}, .subnodes = {}}}}}};
  auto nid = writer->add_message(writer->ipm_subtree(), m);
  ASSERT_TRUE(nid) << nid.error();
  ASSERT_TRUE(writer->finish());
  expect_clean_check(dir / "out.pst");
  const PstFile copy = open_path(dir / "out.pst");
  auto back = read_node_tree(copy, *nid, copy.options());
  ASSERT_TRUE(back) << back.error();
  // The message went in with NID 0, so the one it was given is filled in before comparing.
  m.nid = *nid;
  EXPECT_TRUE(*back == m);
}

TEST(RoundTrip, ManyAndDeepFolders) { round_trip(pstb::build(many_folders(), pstb::Layout::Unicode512).bytes); }

}  // namespace
}  // namespace pst::writer::testing

namespace pst::writer::testing {
namespace {

TEST(RoundTrip, APasswordStaysWithTheStore) {
  pstb::Store s = small_store();
  s.password = "secret";
  pstb::testing::TempDir dir;
  const Bytes bytes = pstb::build(s, pstb::Layout::Unicode512).bytes;
  auto source = PstFile::open(std::make_unique<MemorySource>(bytes), make_open_options("secret"));
  ASSERT_TRUE(source) << source.error();
  ASSERT_TRUE(copy_store(*source, dir / "copy.pst"));
  auto copy = FileSource::open(dir / "copy.pst");
  ASSERT_TRUE(copy);
  // Opening works without the password; the refusal comes only when the message store is read.
  auto without = PstFile::open(std::make_unique<FileSource>(std::move(*copy)), make_open_options());
  ASSERT_TRUE(without) << without.error();
  auto refused = read_message_store(*without);
  ASSERT_FALSE(refused);
  EXPECT_EQ(diagnostic_code(refused.error()), "PST-M008");
  const Report report = inspect_path((dir / "copy.pst").string(), make_open_options("secret"));
  EXPECT_EQ(report.status, ReportStatus::Passed);
}

}  // namespace
}  // namespace pst::writer::testing

namespace pst::writer::testing {
namespace {

// A copy cut short keeps what a recovery cannot do without: the store, the
// root folder and the name-to-ID map lie before the first message.
TEST(RoundTrip, TheStoreRootAndNameMapComeBeforeTheMail) {
  pstb::Store s = small_store();
  // The filler makes the file large enough for the quarter-of-the-file bound at the end to mean
  // something.
  for (int i = 0; i < 40; ++i)
    s.folders[0].messages.push_back(message("filler " + std::to_string(i), std::string(3000, 'f')));
  pstb::testing::TempDir dir;
  const PstFile source = open_bytes(pstb::build(s, pstb::Layout::Unicode512).bytes);
  ASSERT_TRUE(copy_store(source, dir / "copy.pst"));
  expect_clean_check(dir / "copy.pst");
  const PstFile copy = open_path(dir / "copy.pst");
  // Gives the file offset of a node's data. EXPECT is used because ASSERT cannot return from a
  // lambda with a value; a missing block gives 0, but the test has then already failed.
  auto data_at = [&](const NodeEntry& node) {
    const auto block = copy.blocks().find(node.bid_data);
    EXPECT_TRUE(block) << node.nid;
    return block ? block->ib : 0;
  };
  // If no message is found this stays at the maximum, and the last check fails instead of passing
  // on an empty copy.
  std::uint64_t first_message = std::numeric_limits<std::uint64_t>::max();
  for (const NodeEntry& e : copy.nodes()) {
    if ((e.nid & 0x1F) == 0x04) first_message = std::min(first_message, data_at(e));
  }
  // These are the NIDs of the message store, the root folder and the name-to-ID map.
  for (const std::uint32_t nid : {0x21u, 0x122u, 0x61u}) {
    const auto node = copy.nodes().find(nid);
    ASSERT_TRUE(node) << nid;
    EXPECT_LT(data_at(*node), first_message) << nid;
  }
  EXPECT_LT(first_message, std::filesystem::file_size(dir / "copy.pst") / 4);
}

}  // namespace
}  // namespace pst::writer::testing
