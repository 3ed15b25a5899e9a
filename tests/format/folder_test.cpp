// The folder walk over whole built stores: the tree and its order, the
// findings that leave it usable, and the faults that end the walk.
#include <gtest/gtest.h>

#include <functional>

#include "built_store.h"
#include "pst/format/byte_source.h"
#include "pst/format/messaging/folder.h"
#include "pst/format/messaging/node.h"

namespace pst {
namespace {

using pstb::Folder;
using pstb::Layout;
using pstb::Message;
using pstb::Props;
using pstb::Store;
using testing::hex;
using testing::open_built;
using testing::outcome;
using testing::read_built;
using testing::shape;

// Folder NIDs that the builder never hands out on its own (it counts from 0x401).
constexpr std::uint32_t folder_nid(std::uint32_t index) { return (0x1000 + index) << 5 | 0x02; }

TEST(FolderWalk, BuildsTheTreeInTheChildrenOrder) {
  Store s;
  // Flags of 0 make the second message unread, so this folder is expected as 2/1: content count,
  // then unread count.
  Folder inbox{.name = "Inbox", .messages = {Message{.subject = "read"}, Message{.subject = "unread", .flags = 0}}};
  inbox.folders = {Folder{.name = "Sub"}};
  // Listed in an order the sort must change: by bytes, upper case before
  // lower case, a prefix first, equal names by NID.
  s.folders = {Folder{.name = "ab"},
               Folder{.name = "B", .nid = folder_nid(2)},
               Folder{.name = "\xC3\x89lan"},  // U+00C9, bytes C3 89: after every ASCII name
               Folder{.name = "a"},
               Folder{.name = "B", .nid = folder_nid(1)},
               inbox,
               Folder{.name = "Results", .search = true},
               Folder{.name = "More unread than all", .unread_count = 9}};
  // The same store must read back alike from both page sizes, so the expectations are written
  // once.
  for (Layout layout : {Layout::Unicode512, Layout::Unicode4K}) {
    SCOPED_TRACE(layout == Layout::Unicode512 ? "512-byte pages" : "4 KiB pages");
    const pstb::BuiltStore built = pstb::build(s, layout);
    auto store = read_built(built);
    ASSERT_TRUE(store) << store.error();
    // Deleted Items is not in the list above; it comes with the built store and takes its place in
    // the sort. The folder with 0 messages and 9 unread also passes without a finding, so the two
    // counts are not checked against each other.
    EXPECT_EQ(shape(store->folders),
              "B 0/0, B 0/0, Deleted Items 0/0, Inbox 2/1 {Sub 0/0}, More unread than all 0/9, Results 0/0, a 0/0, "
              "ab 0/0, \xC3\x89lan 0/0");
    // The folder with index 2 was listed first, so this order can only come from the NID deciding
    // between equal names.
    EXPECT_EQ(store->folders[0].nid, folder_nid(1));
    EXPECT_EQ(store->folders[1].nid, folder_nid(2));
    // The low five bits of a NID are its type. Folders from folder_nid carry 0x02 there, a search
    // folder 0x03; position 5 is Results after the sort.
    EXPECT_EQ(store->folders[5].nid & 0x1F, 0x03u) << "a search folder";
    EXPECT_EQ(store->folders[3].messages, built.store.messages.at("Inbox"));
    EXPECT_EQ(store->ipm_subtree, built.store.ipm_subtree);
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(store->findings.empty()) << store->findings.front().message;
  }
}

TEST(FolderWalk, SortsByBytesThenNid) {
  auto folder = [](std::string name, std::uint32_t nid) {
    return StoreFolder{.nid = nid, .name = std::move(name), .content_count = 0, .unread_count = 0, .children = {}};
  };
  // More than the short lists, so a long list's sort is tried too.
  std::vector<StoreFolder> children;
  // Even i gives "Same" and odd i "same", fifteen of each. The NIDs run down from 100 to 71, so
  // within each name the input is in reverse and the sort has to turn it round.
  for (std::uint32_t i = 0; i < 30; ++i) children.push_back(folder(i % 2 ? "same" : "Same", 100 - i));
  sort_folder_children(children);
  for (std::size_t i = 0; i < children.size(); ++i) {
    // S is byte 0x53 and s is 0x73, so the fifteen upper case names come first.
    EXPECT_EQ(children[i].name, i < 15 ? "Same" : "same");
    // At i = 15 the name changes, and NIDs are not compared across that border.
    if (i > 0 && children[i].name == children[i - 1].name) {
      EXPECT_LT(children[i - 1].nid, children[i].nid);
    }
  }
}

// One row for run_cases: a change to a default store and what reading it back must give. The
// expectations are functions of the build's map because the builder hands out most NIDs itself, so
// they are not known until the store is built.
struct StoreCase {
  const char* name;
  std::function<void(Store&)> change;
  // Given the NIDs of the build, the whole error text ("opens" when none)
  // and the findings as "0x{NID}: {message}".
  std::function<std::string(const pstb::StoreMap&)> outcome;
  // Left null, it means that no findings are expected. It is not consulted when the walk fails.
  std::function<std::vector<std::string>(const pstb::StoreMap&)> findings = nullptr;
};

void run_cases(const std::vector<StoreCase>& cases) {
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    c.change(s);
    const pstb::BuiltStore built = pstb::build(s, Layout::Unicode512);
    auto store = read_built(built);
    EXPECT_EQ(outcome(store), c.outcome(built.store));
    // A failed walk has no findings to read; its case is settled by the error text above.
    if (!store) continue;
    std::vector<std::string> found;
    for (const FolderFinding& f : store->findings) found.push_back(hex(f.nid) + ": " + f.message);
    // Vectors compare element by element, so the order of the findings is checked along with their
    // text.
    EXPECT_EQ(found, c.findings ? c.findings(built.store) : std::vector<std::string>{});
  }
}

auto opens = [](const pstb::StoreMap&) { return std::string("opens"); };

// The one finding `message` about the folder at `path`.
auto finding(std::string path, std::string message) {
  // Captures by copy, because path and message are parameters that no longer exist when run_cases
  // calls the returned function.
  return [=](const pstb::StoreMap& m) { return std::vector<std::string>{hex(m.folder(path)) + ": " + message}; };
}

TEST(FolderWalk, FindingsLeaveTheTreeUsable) {
  run_cases({
      {"parent link", [](Store& s) { s.folders = {Folder{.name = "Inbox", .parent_link = 0x1234}}; }, opens,
       [](const pstb::StoreMap& m) {
         // The link is printed in decimal, 0x1234 being 4660, while the containing folder is
         // printed in hex.
         return std::vector<std::string>{
             hex(m.folder("Inbox")) + ": parent link Some(4660) differs from containing folder " + hex(m.ipm_subtree)};
       }},
      {"contents rows that are no normal messages: the first one only",
       [](Store& s) {
         // Both extra rows have type bits 0x08 (0x400028 & 0x1F is 8), where a normal message has
         // 0x04. Two rows offend, yet one finding is expected, about the first.
         s.folders = {Folder{.name = "Inbox", .messages = {Message{}}, .extra_contents = {0x400008, 0x400028}}};
       },
       opens, finding("Inbox", "contents table row 0x400008 is not a normal message NID")},
      {"a stale content count",
       [](Store& s) {
         s.folders = {Folder{.name = "Inbox", .messages = {Message{}, Message{}}, .content_count = 5}};
       },
       opens, finding("Inbox", "content count 5 but contents table has 2 rows")},
      {"a count without a contents table",
       [](Store& s) { s.folders = {Folder{.name = "Inbox", .content_count = 3, .no_contents_table = true}}; }, opens,
       finding("Inbox", "content count 3 but contents table has 0 rows")},
      {"no count and no contents table",
       [](Store& s) { s.folders = {Folder{.name = "Inbox", .no_contents_table = true}}; }, opens},
      {"subfolders the flag denies are walked all the same",
       [](Store& s) {
         // The rows of the hierarchy table decide which children are walked; the flag that
         // contradicts them costs a finding and nothing more.
         s.folders = {
             Folder{.name = "Inbox", .folders = {Folder{.name = "x"}, Folder{.name = "y"}}, .has_subfolders = false}};
       },
       opens, finding("Inbox", "2 subfolders but PidTagSubfolders is false")},
      {"the flag with an empty hierarchy table",
       [](Store& s) { s.folders = {Folder{.name = "Inbox", .has_subfolders = true}}; }, opens},
      {"names differing in case", [](Store& s) { s.folders = {Folder{.name = "Inbox", .listed_name = "inbox"}}; },
       opens, finding("Inbox", "hierarchy table name \"inbox\" differs from folder name \"Inbox\"")},
      {"a listed name of no bytes (HNID 0) is the empty name",
       [](Store& s) {
         // The second folder's own name is empty too, so its empty listed name matches and adds no
         // finding.
         s.folders = {Folder{.name = "Inbox", .listed_name = ""}, Folder{.name = "", .listed_name = ""}};
       },
       opens, finding("Inbox", "hierarchy table name \"\" differs from folder name \"Inbox\"")},
      {"names are quoted with escapes",
       [](Store& s) { s.folders = {Folder{.name = "In\"box", .listed_name = "In\tbox\xCC\x81"}}; }, opens,
       finding("In\"box", "hierarchy table name \"In\\tbox\\u{301}\" differs from folder name \"In\\\"box\"")},
      {"a trailing U+0000 is part of the name",
       [](Store& s) {
         using namespace std::string_literals;
         // The s suffix keeps the NUL, which a plain literal converted to std::string would lose.
         // The first folder is listed under its full name and so draws no finding; the second is
         // listed without the NUL and does.
         s.folders = {Folder{.name = "Same\0"s}, Folder{.name = "Inbox\0"s, .listed_name = "Inbox"}};
       },
       opens,
       finding(std::string("Inbox\0", 6), "hierarchy table name \"Inbox\" differs from folder name \"Inbox\\0\"")},
      {"a row without a name cell is not compared",
       [](Store& s) { s.folders = {Folder{.name = "Inbox", .listed_without_name = true}}; }, opens},
      {"a long name kept in a subnode of the table",
       [](Store& s) { s.folders = {Folder{.name = std::string(4000, 'x')}}; }, opens},
      {"a long listed name that differs",
       [](Store& s) { s.folders = {Folder{.name = "x", .listed_name = std::string(4000, 'x')}}; }, opens,
       finding("x", "hierarchy table name \"" + std::string(4000, 'x') + "\" differs from folder name \"x\"")},
      // A folder's own findings, then per row the child's subtree and the
      // name finding about it, in row order even where the sort reorders.
      {"findings in walk order",
       [](Store& s) {
         Folder z{.name = "z", .listed_name = "Z"};
         z.folders = {Folder{.name = "deep", .parent_link = 0x22}};
         // Top earns three findings of its own before those of its rows. Its content count of 1
         // agrees with the single extra contents row, which keeps a count finding out of the list.
         // The parent links 0x21 and 0x22 print as 33 and 34.
         s.folders = {Folder{.name = "Top",
                             .folders = {z, Folder{.name = "a", .listed_name = "A"}},
                             .content_count = 1,
                             .has_subfolders = false,
                             .parent_link = 0x21,
                             .extra_contents = {0x400008}}};
       },
       opens,
       [](const pstb::StoreMap& m) {
         const std::string top = hex(m.folder("Top"));
         return std::vector<std::string>{
             top + ": parent link Some(33) differs from containing folder " + hex(m.ipm_subtree),
             top + ": contents table row 0x400008 is not a normal message NID",
             top + ": 2 subfolders but PidTagSubfolders is false",
             hex(m.folder("Top/z/deep")) + ": parent link Some(34) differs from containing folder " +
                 hex(m.folder("Top/z")),
             hex(m.folder("Top/z")) + ": hierarchy table name \"Z\" differs from folder name \"z\"",
             hex(m.folder("Top/a")) + ": hierarchy table name \"A\" differs from folder name \"a\""};
       }},
  });
}

// A chain of `levels` folders below the IPM subtree; the deepest is at depth `levels`.
Folder chain(int levels) {
  Folder top{.name = "level 1"};
  // Points at the deepest folder so far. Each list is assigned once and left alone afterwards, so
  // the pointer into it stays valid while the chain grows below it. With levels = 1 the loop does
  // not run and the top folder is returned alone.
  Folder* at = &top;
  for (int depth = 2; depth <= levels; ++depth) {
    at->folders = {Folder{.name = "level " + std::to_string(depth)}};
    at = &at->folders.front();
  }
  return top;
}

// Builds the path from the top down: chain_path(3) is "level 1/level 2/level 3", the form the
// build's map takes. The recursion ends at 1, so levels must be at least 1.
std::string chain_path(int levels) {
  const std::string last = "level " + std::to_string(levels);
  return levels == 1 ? last : chain_path(levels - 1) + "/" + last;
}

// The walk reads each contents table whole; what it keeps of it is the
// normal messages, in table order.
TEST(FolderWalk, KeepsTheNormalMessagesOfEachContentsTable) {
  Store s;
  s.folders = {Folder{.name = "Inbox",
                      .messages = {Message{.subject = "one"}, Message{.subject = "two"}},
                      .extra_contents = {0x400008, 0x7FFFE4, 0x400028}}};
  const pstb::BuiltStore built = pstb::build(s, Layout::Unicode4K);
  auto store = read_built(built);
  ASSERT_TRUE(store) << store.error();
  std::vector<std::uint32_t> expected = built.store.messages.at("Inbox");
  // 0x7FFFE4 has type bits 0x04 and is kept, although no Message was added for it: the row's NID
  // alone decides. The 0x400008 and 0x400028 rows around it have type 0x08 and are dropped.
  expected.push_back(0x7FFFE4);
  // Deleted Items sorts before Inbox, which puts Inbox at index 1; the name check below guards
  // that assumption.
  const StoreFolder& inbox = store->folders[1];
  ASSERT_EQ(inbox.name, "Inbox");
  EXPECT_EQ(inbox.messages, expected);
}

// The heap blocks of a node's data: its one block, or the children of its XBLOCK.
std::vector<std::uint64_t> heap_blocks(const pstb::BuiltFile& built, std::uint32_t nid) {
  const std::uint64_t bid = built.map.node(nid).bid_data;
  // Bit 0x02 of a block ID marks an internal block, one that lists other blocks. Without it the
  // node's data is this single block.
  if ((bid & 0x02) == 0) return {bid};
  const Bytes xblock = built.plain(bid);
  std::vector<std::uint64_t> children;
  // Block IDs of eight bytes follow an eight-byte header, so a 24-byte block yields two, at 8 and
  // 16. The condition keeps a partial entry at the end from being read.
  for (std::size_t at = 8; at + 8 <= xblock.size(); at += 8) {
    std::uint64_t child = 0;
    // The lowest byte comes first: 24 01 followed by zeros gives 0x124.
    for (std::size_t i = 0; i < 8; ++i) child |= std::uint64_t{xblock[at + i]} << (8 * i);
    children.push_back(child);
  }
  return children;
}

// A large folder's contents table is read for its row IDs a block at a
// time, keeping only the blocks of its structure; whatever the damage, the
// walk ends with the fault that reading the table whole gives, or keeps
// the rows that reading it whole lists.
TEST(FolderWalk, ReadsALargeContentsTableAsTheWholeTable) {
  for (const bool rows_in_subnode : {false, true}) {
    SCOPED_TRACE(rows_in_subnode ? "Row Matrix in a subnode" : "Row Matrix in the heap");
    Store s;
    // Small heap blocks and a row index of several levels, so that TCINFO
    // and the index lie in blocks after the first, among the rows' texts.
    s.table = {
        .block_limit = 300, .row_index = {.leaf_records = 4, .index_records = 3}, .rows_in_subnode = rows_in_subnode};
    Folder inbox{.name = "Inbox"};
    // Sixty rows with texts, in blocks limited to 300 bytes, spread the heap over many blocks.
    for (int i = 0; i < 60; ++i) inbox.messages.push_back(Message{.subject = "message number " + std::to_string(i)});
    s.folders = {inbox};
    const pstb::BuiltStore sound = pstb::build(s, Layout::Unicode512);
    const std::uint32_t contents = with_nid_type(sound.store.folder("Inbox"), kNidTypeContentsTable);
    const std::vector<std::uint64_t> blocks = heap_blocks(sound, contents);
    // The cases damage the first block, block 3 and the last one, which must be different blocks
    // for their names to hold.
    ASSERT_GT(blocks.size(), 8u);

    // Rewrites plain heap block `n` with `change`, its CRC mended.
    const auto heap_block = [&](std::size_t n, std::function<void(Bytes&)> change) {
      // n and change are copied, since they belong to a call that has returned by the time the
      // damage is applied; blocks is used by reference and outlives the cases.
      return [&, n, change](pstb::BuiltStore& b) {
        Bytes plain = b.plain(blocks.at(n));
        change(plain);
        // With the CRC matching the changed bytes, the damage gets past the block check and
        // reaches the code that reads the heap.
        b.rewrite_block(blocks.at(n), plain);
      };
    };
    // The first two bytes of a heap block give the offset of its page map, low byte first: F0 00
    // means 0x00F0.
    const auto page_map = [](Bytes& b) { return std::size_t{b[0]} | std::size_t{b[1]} << 8; };
    const std::size_t last = blocks.size() - 1;
    struct Case {
      const char* name;
      std::function<void(pstb::BuiltStore&)> damage;
    };
    const std::vector<Case> cases = {
        {"sound", [](pstb::BuiltStore&) {}},
        {"a page map overrunning a later block", heap_block(last,
                                                            [&](Bytes& b) {
                                                              // The page map opens with its allocation count.
                                                              // 0x7FFF entries cannot fit in a block this small,
                                                              // so the map runs past the block's end.
                                                              b[page_map(b)] = 0xFF;
                                                              b[page_map(b) + 1] = 0x7F;
                                                            })},
        {"a page map out of order in a middle block", heap_block(3,
                                                                 [&](Bytes& b) {
                                                                   // Four bytes in, past the allocation and free
                                                                   // counts, lies the first allocation's offset.
                                                                   // Setting it to 0x7FFF puts it above the offset that
                                                                   // follows, although the offsets must not decrease.
                                                                   b[page_map(b) + 4] = 0xFF;
                                                                   b[page_map(b) + 5] = 0x7F;
                                                                 })},
        {"a first block of another signature", heap_block(0, [](Bytes& b) { b[2] = 0xEB; })},
        {"TCINFO in a block past the heap", heap_block(0,
                                                       [&](Bytes& b) {
                                                         // Bytes 4 to 7 of the first block are the heap ID of
                                                         // TCINFO: an allocation index above five type bits,
                                                         // then a 16-bit block index. 0x0020 is allocation 1,
                                                         // and the block index is set beyond the last block.
                                                         b[4] = 0x20;
                                                         b[5] = 0;
                                                         b[6] = static_cast<std::uint8_t>(blocks.size() + 2);
                                                         b[7] = 0;
                                                       })},
        {"TCINFO in an allocation past its block", heap_block(0,
                                                              [](Bytes& b) {
                                                                // Sets the low six bits of the allocation index,
                                                                // three in this byte and three in the next, making
                                                                // it at least 63. The block index stays as it was,
                                                                // so the right block is searched for an allocation
                                                                // it does not have.
                                                                b[4] = static_cast<std::uint8_t>(b[4] | 0xE0);
                                                                b[5] = static_cast<std::uint8_t>(b[5] | 0x07);
                                                              })},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Starting from a fresh copy keeps damages from adding up, and the block IDs gathered from
      // the sound store still apply to it.
      pstb::BuiltStore built = sound;
      c.damage(built);
      auto file = open_built(built);
      ASSERT_TRUE(file) << file.error();
      // Reading the whole table in one go gives the reference result, under the row limit the file
      // was opened with.
      auto whole = open_table(*file, contents, file->options().max_table_rows);
      auto store = read_message_store(*file);
      // The case does not state whether its damage is fatal. The reference read decides, and the
      // walk must then report the very same text.
      if (!whole) {
        EXPECT_EQ(outcome(store), whole.error().to_string());
        continue;
      }
      ASSERT_TRUE(store) << store.error();
      // A successful open_table can still hold no table, so this second layer is checked before
      // the rows are used.
      ASSERT_TRUE(*whole);
      std::vector<std::uint32_t> listed;
      for (const TableRow& row : (*whole)->rows) listed.push_back(row.row_id);
      EXPECT_EQ(store->folders.at(1).messages, listed);
      // Where the reference read succeeds, it must also list the rows of the sound store, so two
      // equally wrong readings do not pass.
      EXPECT_EQ(listed, sound.store.messages.at("Inbox"));
    }
  }
}

// A lone surrogate in a folder's name costs that unit alone, as in any
// text of the store: the tree reads, the name with U+FFFD in its place, and
// the walk notes it; in both page layouts and an OST's.
TEST(FolderWalk, AnUnpairedSurrogateInANameReadsWithAFinding) {
  const Bytes high_alone = {'I', 0, 0x00, 0xD8, 'n', 0};  // "I", U+D800, "n"
  // U+DC00 with nothing before it. This unit is the entire name, so the folder ends up called by
  // one U+FFFD.
  const Bytes low_alone = {0x00, 0xDC};
  struct Case {
    const char* what;
    Layout layout;
    bool ost;
  };
  for (const Case& c : {Case{"v23", Layout::Unicode512, false}, Case{"v36", Layout::Unicode4K, false},
                        Case{"ost", Layout::Unicode4K, true}}) {
    SCOPED_TRACE(c.what);
    Store s;
    if (c.ost) {
      s.file.client = pstb::Client::Ost;
      s.layout = pstb::StoreLayout::OstMailbox;
      s.entry_ids = false;
    }
    // The name given here is the text expected after mending, which is also the path looked up in
    // the build's map. The raw units in extra take the place of the stored name property, 0x3001.
    Folder inbox{.name = "I\xEF\xBF\xBDn",
                 .messages = {Message{.subject = "kept"}},
                 .extra = Props().set(0x3001, 0x001F, high_alone)};
    inbox.folders = {Folder{.name = "\xEF\xBF\xBD", .extra = Props().set(0x3001, 0x001F, low_alone)}};
    s.folders = {inbox};
    const pstb::BuiltStore built = pstb::build(s, c.layout);
    auto store = read_built(built);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(shape(store->folders), "Deleted Items 0/0, I\xEF\xBF\xBDn 1/0 {\xEF\xBF\xBD 0/0}");
    std::vector<std::string> found;
    for (const FolderFinding& f : store->findings) found.push_back(hex(f.nid) + ": " + f.message);
    // The parent's own finding precedes the child's, as in the walk order tested above.
    EXPECT_EQ(found,
              (std::vector<std::string>{
                  hex(built.store.folder("I\xEF\xBF\xBDn")) + ": " + std::string(kMendedNameFinding),
                  hex(built.store.folder("I\xEF\xBF\xBDn/\xEF\xBF\xBD")) + ": " + std::string(kMendedNameFinding)}));
  }
}

TEST(FolderWalk, FaultsEndTheWalk) {
  // Three bytes do not divide into two-byte UTF-16 units.
  const Bytes odd = {0x41, 0x00, 0x42};
  run_cases({
      {"64 levels below the top", [](Store& s) { s.folders = {chain(64)}; }, opens},
      {"65 levels", [](Store& s) { s.folders = {chain(65)}; },
       [](const pstb::StoreMap& m) {
         // The limit is inclusive: depth 64 opens and depth 65 fails, and the error names the
         // folder at depth 65.
         return "PST-M007: folder " + hex(m.folder(chain_path(65))) + " is nested deeper than 64";
       }},
      {"a folder listing itself",
       [](Store& s) { s.folders = {Folder{.name = "Loop", .nid = folder_nid(1), .extra_children = {folder_nid(1)}}}; },
       [](const pstb::StoreMap&) { return "PST-M006: folder " + hex(folder_nid(1)) + " appears twice in the tree"; }},
      {"a folder two tables list, on its second visit",
       [](Store& s) {
         // A is listed first and leads to the shared folder through its extra child, so B's own
         // row in the top table is the repeated visit.
         s.folders = {Folder{.name = "A", .extra_children = {folder_nid(1)}},
                      Folder{.name = "B", .nid = folder_nid(1)}};
       },
       [](const pstb::StoreMap&) { return "PST-M006: folder " + hex(folder_nid(1)) + " appears twice in the tree"; }},
      {"a message listed as a subfolder",
       [](Store& s) { s.folders = {Folder{.name = "Inbox", .extra_children = {0x400004}}}; },
       [](const pstb::StoreMap&) { return std::string("PST-M005: node 0x400004: NID type 0x04 is not a folder"); }},
      {"a listed folder that is not in the file",
       [](Store& s) { s.folders = {Folder{.name = "Inbox", .extra_children = {folder_nid(7)}}}; },
       [](const pstb::StoreMap&) {
         // The NID appears twice because the error names the missing folder and is also wrapped in
         // the node being read, which is that same folder.
         return "PST-M001: folder node " + hex(folder_nid(7)) + " not found (in node " + hex(folder_nid(7)) + ")";
       }},
      {"subfolders flagged, no hierarchy table",
       [](Store& s) { s.folders = {Folder{.name = "Inbox", .has_subfolders = true, .no_hierarchy_table = true}}; },
       [](const pstb::StoreMap& m) {
         // An empty hierarchy table under a set flag opens, as tested above; with the flag set and
         // the table absent, the walk ends.
         return "PST-M005: node " + hex(m.folder("Inbox")) + ": folder has subfolders but no hierarchy table";
       }},
      {"a negative content count", [](Store& s) { s.folders = {Folder{.name = "Inbox", .content_count = -1}}; },
       [](const pstb::StoreMap& m) {
         return "PST-M003: node " + hex(m.folder("Inbox")) + ": property 0x3602: negative count -1";
       }},
      {"a negative unread count", [](Store& s) { s.folders = {Folder{.name = "Inbox", .unread_count = -2}}; },
       [](const pstb::StoreMap& m) {
         return "PST-M003: node " + hex(m.folder("Inbox")) + ": property 0x3603: negative count -2";
       }},
      {"a name of an odd number of bytes",
       [&](Store& s) {
         s.folders = {Folder{.name = "Inbox", .extra = Props().set(0x3001, 0x001F, odd), .nid = folder_nid(1)}};
       },
       [](const pstb::StoreMap&) {
         return "PST-M003: node " + hex(folder_nid(1)) + ": property 0x3001: UTF-16 string has an odd number of bytes";
       }},
      {"a required property missing", [](Store& s) { s.folders = {Folder{.name = "Inbox", .drop = {0x3602}}}; },
       [](const pstb::StoreMap& m) {
         return "PST-M002: node " + hex(m.folder("Inbox")) + ": required property 0x3602 missing";
       }},
      {"a property of another type",
       [](Store& s) { s.folders = {Folder{.name = "Inbox", .extra = Props().i32(0x360A, 1)}}; },
       [](const pstb::StoreMap& m) {
         // The subfolders flag must be stored as a Boolean, type 0x000B. A 32-bit integer, type
         // 0x0003, is refused even though its value 1 could be read as true.
         return "PST-M003: node " + hex(m.folder("Inbox")) + ": property 0x360A: type 0x0003, expected 0x000B";
       }},
  });
}

TEST(FolderWalk, TablesKeepTheRowLimit) {
  Store s;
  s.folders = {Folder{.name = "Inbox", .messages = {Message{}, Message{}, Message{}}}};
  const pstb::BuiltStore built = pstb::build(s, Layout::Unicode512);
  OpenOptions options = make_open_options();
  // The folder holds three messages, one more row than allowed, and the walk fails instead of
  // returning the first two.
  options.max_table_rows = 2;
  // A folder's contents table has the folder's NID with other type bits, and it is this node, not
  // the folder, that the error names.
  const std::uint32_t contents = with_nid_type(built.store.folder("Inbox"), kNidTypeContentsTable);
  EXPECT_EQ(outcome(read_built(built, options)), "PST-N011: more than 2 table rows (in node " + hex(contents) + ")");
}

// Counts the reads that touch one range of the file.
class CountingSource final : public ReadAt {
 public:
  CountingSource(Bytes bytes, std::uint64_t watched) : inner_(std::move(bytes)), watched_(watched) {}
  Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
    // Counts a read whose range [offset, offset + size) contains the watched byte, so a larger
    // read passing over it counts as well, and an empty one does not.
    if (offset <= watched_ && watched_ < offset + buffer.size()) ++reads_;
    return inner_.read_at(offset, buffer);
  }
  std::uint64_t len() const noexcept override { return inner_.len(); }
  int reads() const { return reads_; }

 private:
  MemorySource inner_;
  std::uint64_t watched_;
  // Mutable because read_at is const. It is a plain int, so the count relies on reads coming from
  // one thread.
  mutable int reads_ = 0;
};

TEST(FolderWalk, ReadsEachHierarchyTableOnce) {
  Store s;
  s.folders = {Folder{.name = "Inbox", .folders = {Folder{.name = "a"}, Folder{.name = "b"}, Folder{.name = "c"}}}};
  const pstb::BuiltStore built = pstb::build(s, Layout::Unicode512);
  const auto& table = built.map.node(with_nid_type(built.store.folder("Inbox"), kNidTypeHierarchyTable));
  // The watched byte is where the hierarchy table's data block starts, found by going from the
  // folder's NID to the table's node, then to its data block.
  const std::uint64_t offset = built.map.block(table.bid_data).offset;
  auto source = std::make_unique<CountingSource>(built.bytes, offset);
  // Taken before the source is moved away. The move hands over the pointer and leaves the object
  // in place, so the counter can be read while the file is open.
  const CountingSource& counter = *source;
  auto file = PstFile::open(std::move(source), make_open_options());
  ASSERT_TRUE(file) << file.error();
  auto store = read_message_store(*file);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(shape(store->folders), "Deleted Items 0/0, Inbox 0/0 {a 0/0, b 0/0, c 0/0}");
  // The count covers opening the file as well as the walk, so neither the three children nor the
  // open may cause a second read of the table.
  EXPECT_EQ(counter.reads(), 1);
}

TEST(FolderValues, CountFromI32) {
  EXPECT_EQ(count_from_i32(0x8022, 0x3602, 0).value(), 0u);
  // The largest 32-bit signed value is still a valid count; the smallest, below, must be reported
  // without overflow.
  EXPECT_EQ(count_from_i32(0x8022, 0x3602, 0x7FFFFFFF).value(), 0x7FFFFFFFu);
  // Written as a subtraction because 2147483648 does not fit a 32-bit int, so negating that
  // literal would not give an int.
  EXPECT_EQ(count_from_i32(0x8022, 0x3603, -2147483647 - 1).error().to_string(),
            "PST-M003: node 0x8022: property 0x3603: negative count -2147483648");
}

}  // namespace
}  // namespace pst
