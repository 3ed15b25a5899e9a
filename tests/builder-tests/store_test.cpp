// Whole stores: the store node, the folder tree with its tables, messages
// with recipients and attachments, and the faults a store spec can ask for.
#include <gtest/gtest.h>

#include "ltp_walk.h"
#include "pstb/store.h"

namespace pstb {
namespace {

using testing::LtpView;
using testing::open_ltp;
using testing::read_pc;
using testing::read_tc;
using testing::TcView;

// The low five bits of a node ID hold its type, so clearing them and setting another type names a
// sibling node of the same folder: 0x122 becomes 0x12D here.
std::uint32_t hierarchy(std::uint32_t folder) { return (folder & ~0x1Fu) | 0x0D; }
// The same swap for the contents table, so 0x122 becomes 0x12E.
std::uint32_t contents(std::uint32_t folder) { return (folder & ~0x1Fu) | 0x0E; }

// The display name in row i of a hierarchy table.
Bytes listed_name(const LtpView& ltp, const TcView& tc, std::size_t i) {
  // A string column holds a four-byte reference, which ltp.value turns into the text. A missing
  // cell gives empty bytes, just as an empty name would, so the fault test below checks the cell
  // itself when it must tell the two apart.
  auto cell = tc.cell(i, 0x3001001F);
  return cell ? ltp.value(get_u32(*cell, 0)) : Bytes{};
}

// The fixture shared by three tests. Its shape is what their expected numbers rest on: two
// messages in Inbox of which one has flags 0, one associated message, one subfolder, and two
// search folders, one in the ordinary folder list and one in search_folders.
Store two_folder_store() {
  Store s;
  s.name = "Store name";
  Message read{.subject = "Read one"};
  Message unread{.subject = "Unread one", .flags = 0};
  Folder inbox{
      .name = "Inbox", .messages = {read, unread}, .associated = {Message{.message_class = "IPM.Configuration"}}};
  // The subfolder has to be added before s.folders is set, because the list there takes a copy of
  // inbox.
  inbox.folders.push_back(Folder{.name = "Sub"});
  s.folders = {inbox, Folder{.name = "Results", .search = true}};
  s.search_folders = {Folder{.name = "Saved search", .search = true}};
  return s;
}

// Builds the store twice, first with a password text and entry IDs, then with a ready CRC and no
// entry IDs, and reads node 0x21 back each time.
TEST(Stores, StoreNodeNamesItsFoldersByEntryIds) {
  Store s = two_folder_store();
  s.password = "secret";
  const BuiltStore f = build(s, Layout::Unicode512);
  auto pc = read_pc(open_ltp(f, 0x21));
  EXPECT_EQ(pc.at(0x0FF9).bytes, Bytes(s.record_key.begin(), s.record_key.end()));
  EXPECT_EQ(pc.at(0x3001).bytes, utf16("Store name"));
  EXPECT_EQ(pc.at(0x67FF).type, pt::kLong);
  // The property keeps the CRC of the password and not its text. For ASCII text the hashed bytes
  // are the characters themselves.
  EXPECT_EQ(pc.at(0x67FF).hnid, pst_crc(bytes_of("secret")));
  for (auto [id, nid] : {std::pair{0x35E0, f.store.ipm_subtree}, std::pair{0x35E3, f.store.wastebasket},
                         std::pair{0x35E7, f.store.finder}}) {
    const Bytes& e = pc.at(static_cast<std::uint16_t>(id)).bytes;
    // Stops the test on a wrong size, since the slices below would run past the end of a shorter
    // value. The 24 bytes are four zero bytes, the 16-byte record key and the folder's node ID.
    ASSERT_EQ(e.size(), 24u);
    EXPECT_EQ(get_u32(e, 0), 0u);
    EXPECT_EQ(Bytes(e.begin() + 4, e.begin() + 20), Bytes(s.record_key.begin(), s.record_key.end()));
    EXPECT_EQ(get_u32(e, 20), nid);
  }
  EXPECT_EQ(f.store.wastebasket, f.store.folder("Deleted Items"));
  EXPECT_NE(f.map.find_node(0x61), nullptr) << "the name-to-ID map";

  // With the text cleared, the CRC given next must reach the property unchanged, with nothing
  // hashed.
  s.password.reset();
  s.password_crc = 0x12345678;
  s.entry_ids = false;
  pc = read_pc(open_ltp(build(s, Layout::Unicode4K), 0x21));
  EXPECT_EQ(pc.at(0x67FF).hnid, 0x12345678u);
  // The counts are added so that one check proves all three entry ID properties absent.
  EXPECT_EQ(pc.count(0x35E0) + pc.count(0x35E3) + pc.count(0x35E7), 0u);
}

// The bytes a password's CRC is made of: its first 15 characters in the first
// Windows code page that writes them all, Western first.
TEST(Stores, PasswordBytesAreInAWindowsCodePage) {
  // Some literals are split after a hex escape because such an escape takes in each hex digit that
  // follows: without the break, the c of "cret" would be read as part of \xA9.
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"secret", bytes_of("secret")},
      {"S\xC3\xA9"
       "cret-1",
       Bytes{'S', 0xE9, 'c', 'r', 'e', 't', '-', '1'}},
      {"\xD0\x9F\xD0\xB0\xD1\x80", Bytes{0xCF, 0xE0, 0xF0}},  // Cyrillic, 1251
      {"\xC5\x81\xC3\xB3"
       "d\xC5\xBA",
       Bytes{0xA3, 0xF3, 'd', 0x9F}},                               // Polish, 1250
      {"\xCE\xBA\xCF\x89", Bytes{0xEA, 0xF9}},                      // Greek, 1253
      {"abcdefghijklmno\xC3\xA9xyz", bytes_of("abcdefghijklmno")},  // 15 characters count
      {"\xE6\x97\xA5", bytes_of("\xE6\x97\xA5")},                   // no single-byte page writes it
  };
  // The whole kept text must fit a single page. The Polish name fails in 1252 and passes in 1250,
  // while the last case fits no page and comes back as its UTF-8 bytes.
  for (const auto& [password, bytes] : cases) EXPECT_EQ(password_bytes(password), bytes) << password;
  Store s;
  s.password =
      "S\xC3\xA9"
      "cret-1";
  // Checks that the store builder hashes the code page bytes. A CRC over the UTF-8 form, where the
  // accented letter takes two bytes, would not match.
  EXPECT_EQ(read_pc(open_ltp(build(s, Layout::Unicode512), 0x21)).at(0x67FF).hnid,
            pst_crc(Bytes{'S', 0xE9, 'c', 'r', 'e', 't', '-', '1'}));
}

// Reads one healthy store from several sides: parent links in the node map, rows of the hierarchy
// tables, counts in the folder's properties and rows of the contents tables must tell the same
// story.
TEST(Stores, FoldersCarryTheirTablesCountsAndParents) {
  const BuiltStore f = build(two_folder_store(), Layout::Unicode512);
  const auto& m = f.store;
  // The root folder is its own parent, so code that climbs parent links has to stop there.
  EXPECT_EQ(f.map.node(0x122).parent, 0x122u);
  EXPECT_EQ(f.map.node(m.ipm_subtree).parent, 0x122u);
  EXPECT_EQ(f.map.node(m.finder).parent, 0x122u);

  const std::uint32_t inbox = m.folder("Inbox");
  EXPECT_EQ(f.map.node(inbox).parent, m.ipm_subtree);
  EXPECT_EQ(f.map.node(m.folder("Inbox/Sub")).parent, inbox);

  auto top = open_ltp(f, hierarchy(m.ipm_subtree));
  auto top_rows = read_tc(top);
  // The wastebasket comes first although the spec never lists it, and the spec's own folders
  // follow in their given order. This puts Inbox at row 1 for the name check below.
  EXPECT_EQ(top_rows.row_ids, (std::vector<std::uint32_t>{m.wastebasket, inbox, m.folder("Results")}));
  EXPECT_EQ(listed_name(top, top_rows, 1), utf16("Inbox"));
  EXPECT_EQ(read_tc(open_ltp(f, hierarchy(0x122))).row_ids, (std::vector<std::uint32_t>{m.ipm_subtree, m.finder}));

  auto pc = read_pc(open_ltp(f, inbox));
  EXPECT_EQ(pc.at(0x3001).bytes, utf16("Inbox"));
  // The associated message is not counted, so 0x3602 is 2. Of those two only the one with flags 0
  // is unread, so 0x3603 is 1.
  EXPECT_EQ(pc.at(0x3602).hnid, 2u);
  EXPECT_EQ(pc.at(0x3603).hnid, 1u);
  EXPECT_EQ(pc.at(0x360A).hnid, 1u);
  EXPECT_EQ(pc.at(0x3613).bytes, utf16("IPF.Note"));
  EXPECT_EQ(read_pc(open_ltp(f, m.folder("Inbox/Sub"))).at(0x360A).hnid, 0u);

  const auto rows = read_tc(open_ltp(f, contents(inbox)));
  EXPECT_EQ(rows.row_ids, m.messages.at("Inbox"));
  for (std::uint32_t nid : m.messages.at("Inbox")) {
    EXPECT_EQ(nid & 0x1F, 0x04u);
    EXPECT_EQ(f.map.node(nid).parent, inbox);
  }
  // Associated messages have a table of their own, type 0x0F, and their node IDs end in type 0x08
  // where ordinary messages have 0x04.
  const auto assoc = read_tc(open_ltp(f, (inbox & ~0x1Fu) | 0x0F));
  ASSERT_EQ(assoc.row_ids.size(), 1u);
  EXPECT_EQ(assoc.row_ids[0] & 0x1F, 0x08u);

  // Both ways of asking for a search folder must give type 0x03 and a table of type 0x10 in place
  // of the ordinary contents table.
  for (const std::string path : {"Results", "Search Root/Saved search"}) {
    const std::uint32_t search = m.folder(path);
    EXPECT_EQ(search & 0x1F, 0x03u);
    EXPECT_EQ(f.map.find_node(contents(search)), nullptr);
    EXPECT_NE(f.map.find_node((search & ~0x1Fu) | 0x10), nullptr) << "its search contents table";
  }
}

// In this layout one extra folder stands between the root and the two folders that the root lists
// directly in the default layout.
TEST(Stores, OstLayoutPutsTheIpmSubtreeUnderRootMailbox) {
  Store s = two_folder_store();
  s.layout = StoreLayout::OstMailbox;
  s.file.client = Client::Ost;
  const BuiltStore f = build(s, Layout::Unicode4K);
  // The value is stored low byte first, so the file holds the letters S and O at offset 8.
  EXPECT_EQ(f.u16(8), 0x4F53);
  const auto& m = f.store;
  EXPECT_EQ(read_tc(open_ltp(f, hierarchy(0x122))).row_ids, std::vector<std::uint32_t>{m.mailbox});
  auto mailbox = open_ltp(f, hierarchy(m.mailbox));
  auto rows = read_tc(mailbox);
  EXPECT_EQ(rows.row_ids, (std::vector<std::uint32_t>{m.ipm_subtree, m.finder}));
  EXPECT_EQ(listed_name(mailbox, rows, 0), utf16("IPM_SUBTREE"));
  EXPECT_EQ(read_pc(open_ltp(f, m.mailbox)).at(0x3001).bytes, utf16("Root - Mailbox"));
  // The folder that holds search_folders is looked up as "Finder" here, where the default layout
  // uses "Search Root".
  EXPECT_EQ(m.folder("Finder/Saved search") & 0x1F, 0x03u);
}

// Sets many faults on one folder and a few on a second. Each must show up in the built file
// without being corrected, even where it contradicts the rest of the store.
TEST(Stores, FolderFaultsAreWrittenAsAsked) {
  Store s;
  Folder odd{.name = "Odd", .messages = {Message{.subject = "one"}}};
  odd.content_count = 5;
  // A negative count is kept as its 32-bit pattern, so -1 is read back as 0xFFFFFFFF.
  odd.unread_count = -1;
  // The folder has no children, so the 1 expected in 0x360A can come only from this override.
  odd.has_subfolders = true;
  odd.listed_name = "Other";
  odd.parent_link = 0x4242;
  odd.no_hierarchy_table = true;
  odd.extra_contents = {0x8062};
  odd.extra.i32(0x3602, 9);  // extra wins over content_count
  odd.drop = {0x3613};
  Folder unnamed{
      .name = "Unnamed", .listed_without_name = true, .no_contents_table = true, .extra_children = {0x200024}};
  s.folders = {odd, unnamed};
  const BuiltStore f = build(s, Layout::Unicode512);
  const std::uint32_t nid = f.store.folder("Odd");

  auto pc = read_pc(open_ltp(f, nid));
  EXPECT_EQ(pc.at(0x3602).hnid, 9u);
  EXPECT_EQ(pc.at(0x3603).hnid, 0xFFFFFFFFu);
  EXPECT_EQ(pc.at(0x360A).hnid, 1u);
  EXPECT_EQ(pc.count(0x3613), 0u);
  EXPECT_EQ(f.map.node(nid).parent, 0x4242u);
  EXPECT_EQ(f.map.find_node(hierarchy(nid)), nullptr);
  // The made-up row follows the row of the one real message, hence back().
  EXPECT_EQ(read_tc(open_ltp(f, contents(nid))).row_ids.back(), 0x8062u);

  auto top = open_ltp(f, hierarchy(f.store.ipm_subtree));
  auto rows = read_tc(top);
  // Row 0 is the wastebasket, so Odd is row 1 and Unnamed is row 2. The listed name differs from
  // the folder's own name.
  EXPECT_EQ(listed_name(top, rows, 1), utf16("Other"));
  EXPECT_FALSE(rows.cell(2, 0x3001001F)) << "listed without a name cell";

  const std::uint32_t unnamed_nid = f.store.folder("Unnamed");
  EXPECT_EQ(f.map.find_node(contents(unnamed_nid)), nullptr);
  EXPECT_EQ(read_tc(open_ltp(f, hierarchy(unnamed_nid))).row_ids, std::vector<std::uint32_t>{0x200024});
  EXPECT_EQ(read_pc(open_ltp(f, unnamed_nid)).at(0x360A).hnid, 1u) << "extra rows count as subfolders";
}

// Follows a message from its own properties into its recipient table, its attachment table, each
// attachment and the message embedded in the second one, then checks the folder's row for it.
TEST(Stores, MessagesCarryPropertiesRecipientsAndAttachments) {
  Message m;
  // The two leading control characters stay in 0x0037 and are left out of 0x0070, which still
  // keeps "RE: ".
  m.subject = "\x01\x05RE: Plan";
  m.sender = {
      .name = "Jo Doe", .address = "/O=ORG/OU=SITE/CN=RECIPIENTS/CN=JDOE", .type = "EX", .smtp = "jo@example.com"};
  m.recipients = {{.address = {.name = "Ann", .address = "ann@example.com", .smtp = "ann@example.com"}},
                  {.address = {.name = "Cy", .address = "cy@example.com"}, .type = 2}};
  m.delivery_time = filetime_from_unix(1700000000);
  m.body = "plain";
  // 0xE9 followed by a tag is not valid UTF-8, so the body has to be stored as raw bytes, with the
  // code page beside it to say how to read them.
  m.html = Bytes{'<', 'p', '>', 0xE9, '<', '/', 'p', '>'};
  m.codepage = 1252;
  m.rtf = Bytes{1, 2, 3, 4};
  m.message_id = "<id@example.com>";
  auto inner = std::make_shared<Message>(Message{.subject = "Inner", .body = "inside"});
  m.attachments = {{.filename = "a.txt", .data = bytes_of("hello"), .mime = "text/plain", .content_id = "cid1"},
                   {.filename = "inner", .embedded = inner}};
  m.extra.i32(0x0E08, 12345);
  Store s;
  // The second message consists of two raw bytes and has no property table, so only the first can
  // be opened with read_pc.
  s.folders = {Folder{.name = "Inbox", .messages = {m, Message{.subject = "broken", .raw_data = Bytes{0xDE, 0xAD}}}}};
  const BuiltStore f = build(s, Layout::Unicode512);
  const std::uint32_t nid = f.store.message("Inbox");

  const auto ltp = open_ltp(f, nid);
  auto pc = read_pc(ltp);
  EXPECT_EQ(pc.at(0x0037).bytes, utf16("\x01\x05RE: Plan"));
  EXPECT_EQ(pc.at(0x0070).bytes, utf16("RE: Plan"));
  EXPECT_EQ(pc.at(0x001A).bytes, utf16("IPM.Note"));
  EXPECT_EQ(pc.at(0x0C1E).bytes, utf16("EX"));
  EXPECT_EQ(pc.at(0x5D01).bytes, utf16("jo@example.com"));
  EXPECT_EQ(pc.at(0x0042).bytes, utf16("Jo Doe")) << "sent representing defaults to the sender";
  EXPECT_EQ(pc.at(0x0E06).bytes, le64(filetime_from_unix(1700000000)));
  // 0x11 is the read bit 0x01 together with the has-attachment bit 0x10.
  EXPECT_EQ(pc.at(0x0E07).hnid, 0x11u);
  EXPECT_EQ(pc.at(0x0E08).hnid, 12345u);
  EXPECT_EQ(pc.at(0x1013).type, pt::kBinary);
  EXPECT_EQ(pc.at(0x1013).bytes, *m.html);
  EXPECT_EQ(pc.at(0x3FDE).hnid, 1252u);
  EXPECT_EQ(pc.at(0x1009).bytes, *m.rtf);
  EXPECT_EQ(pc.at(0x0E04).bytes, utf16("Ann"));
  EXPECT_EQ(pc.at(0x0E03).bytes, utf16("Cy"));

  // The recipient table is a subnode of the message and not a node of the file, so it is found
  // through the message's subnodes and opened by its two block IDs.
  auto recipients = open_ltp(*ltp.file, ltp.subnodes.at(0x692).bid_data, ltp.subnodes.at(0x692).bid_sub);
  auto rt = read_tc(recipients);
  ASSERT_EQ(rt.rows.size(), 2u);
  EXPECT_EQ(rt.cell(1, 0x0C150003), le32(2));
  EXPECT_EQ(recipients.value(get_u32(*rt.cell(0, 0x3003001F), 0)), utf16("ann@example.com"));
  EXPECT_EQ(recipients.value(get_u32(*rt.cell(0, 0x39FE001F), 0)), utf16("ann@example.com"));
  // The second recipient was given no smtp value, so the cell must be absent and not merely empty.
  EXPECT_FALSE(rt.cell(1, 0x39FE001F));

  auto attachments = read_tc(open_ltp(*ltp.file, ltp.subnodes.at(0x671).bid_data, ltp.subnodes.at(0x671).bid_sub));
  ASSERT_EQ(attachments.row_ids.size(), 2u);
  // A row ID in the attachment table is also the node ID of that attachment among the message's
  // subnodes.
  const SubnodeRef first = ltp.subnodes.at(attachments.row_ids[0]);
  EXPECT_EQ(first.nid & 0x1F, 0x05u);
  auto a = read_pc(open_ltp(f, first.bid_data, first.bid_sub));
  EXPECT_EQ(a.at(0x3707).bytes, utf16("a.txt"));
  EXPECT_EQ(a.at(0x3705).hnid, 1u);
  EXPECT_EQ(a.at(0x3701).bytes, bytes_of("hello"));
  EXPECT_EQ(a.at(0x370E).bytes, utf16("text/plain"));
  EXPECT_EQ(a.at(0x3712).bytes, utf16("cid1"));

  const SubnodeRef second = ltp.subnodes.at(attachments.row_ids[1]);
  auto e = open_ltp(f, second.bid_data, second.bid_sub);
  auto epc = read_pc(e);
  // Method 5 marks an embedded message, where method 1 above marks data held by value.
  EXPECT_EQ(epc.at(0x3705).hnid, 5u);
  EXPECT_EQ(epc.at(0x3701).type, pt::kObject);
  const std::uint32_t inner_nid = get_u32(epc.at(0x3701).bytes, 0);
  EXPECT_EQ(inner_nid & 0x1F, 0x04u);
  // The first four bytes of the object value name a subnode of the attachment itself, so the
  // lookup goes through e and not through the message's ltp.
  const SubnodeRef inner_ref = e.subnodes.at(inner_nid);
  EXPECT_EQ(read_pc(open_ltp(f, inner_ref.bid_data, inner_ref.bid_sub)).at(0x0037).bytes, utf16("Inner"));
  EXPECT_EQ(f.map.find_node(inner_nid), nullptr) << "an embedded message is no node of the NBT";

  auto list = read_tc(open_ltp(f, contents(f.store.folder("Inbox"))));
  EXPECT_EQ(open_ltp(f, contents(f.store.folder("Inbox"))).value(get_u32(*list.cell(0, 0x0037001F), 0)),
            utf16("\x01\x05RE: Plan"));
  // 12345 was set through extra, so the row must be made after extra has been applied and not from
  // a computed size.
  EXPECT_EQ(list.cell(0, 0x0E080003), le32(12345)) << "the row shows the message's final properties";
  // The raw message is compared block by block as stored bytes, since it must be written exactly
  // as given.
  EXPECT_EQ(testing::joined(testing::data_blocks(f, f.map.node(f.store.message("Inbox", 1)).bid_data)),
            (Bytes{0xDE, 0xAD}));
}

}  // namespace
}  // namespace pstb
