// The message store over whole built stores: the password, the record key,
// the entry IDs, and the OST that finds its IPM subtree by name.
#include <gtest/gtest.h>

#include <functional>

#include "built_store.h"
#include "pst/format/messaging/store.h"

namespace pst {
namespace {

using pstb::Client;
using pstb::Folder;
using pstb::Layout;
using pstb::Props;
using pstb::Store;
using pstb::StoreLayout;
using testing::entry_id;
using testing::hex;
using testing::outcome;
using testing::read_built;
using testing::shape;

// A store laid out as an OST mailbox, whose IPM subtree can be found only through folder names
// because the entry IDs are left out.
Store ost_without_entry_ids() {
  Store s;
  s.layout = StoreLayout::OstMailbox;
  s.file.client = Client::Ost;
  s.entry_ids = false;
  s.folders = {Folder{.name = "Inbox"}};
  return s;
}

// A store built with more folders straight under the root folder 0x122.
pstb::BuiltStore with_root_children(const Store& s, const std::vector<Folder>& extra) {
  // Receives the file's bytes; the writer below is built on it, so it has to live until the writer
  // has finished.
  pstb::MemorySink sink;
  pstb::NdbWriter writer(Layout::Unicode512, pstb::writer_options(s.file), sink);
  pstb::StoreWriter stores(writer, s);
  // Added under the root itself, where the fallback looks for its mailbox folder; the store's own
  // folders go below the IPM subtree as usual.
  for (const Folder& f : extra) stores.add_folder(kNidRootFolder, f);
  for (const Folder& f : s.folders) pstb::add_tree(stores, stores.map().ipm_subtree, f, f.name);
  // The store layer finishes before the node layer beneath it, and the bytes are taken from the
  // sink only after both, when the file is complete.
  stores.finish();
  pstb::BuiltStore out;
  out.map = writer.finish();
  out.bytes = std::move(sink.bytes);
  // Lets tests look up node IDs by folder name, as with a store made by pstb::build.
  out.store = stores.map();
  return out;
}

// Runs both page layouts with both clients, four stores in all. The OST has entry IDs here, so it
// is expected to read just as the PST does.
TEST(MessageStore, ReadsTheStoreAndItsTree) {
  Store s;
  s.name = "Mail of 2024";
  s.folders = {Folder{.name = "Inbox", .folders = {Folder{.name = "Sub"}}}};
  // Must not turn up in the folder list expected below, since search folders hang from another
  // root.
  s.search_folders = {Folder{.name = "Saved search", .search = true}};
  for (Layout layout : {Layout::Unicode512, Layout::Unicode4K}) {
    for (Client client : {Client::Pst, Client::Ost}) {
      SCOPED_TRACE(::testing::Message() << (layout == Layout::Unicode512 ? "512" : "4K") << " "
                                        << (client == Client::Pst ? "PST" : "OST with entry IDs"));
      s.file.client = client;
      const pstb::BuiltStore built = pstb::build(s, layout);
      auto store = read_built(built);
      ASSERT_TRUE(store) << store.error();
      EXPECT_EQ(store->name, "Mail of 2024");
      // Compared with the IDs the builder handed out, not with fixed numbers, so a change in its
      // numbering does not break the test.
      EXPECT_EQ(store->ipm_subtree, built.store.ipm_subtree);
      EXPECT_EQ(store->wastebasket, built.store.wastebasket);
      // The IPM subtree's own record is not among them; the search root is
      // not below it.
      EXPECT_EQ(shape(store->folders), "Deleted Items 0/0, Inbox 0/0 {Sub 0/0}");
      EXPECT_TRUE(store->findings.empty());
    }
  }
}

TEST(MessageStore, PasswordIsCheckedBeforeTheRecordKey) {
  struct Case {
    const char* name;
    // At most one of stored and stored_crc is set in a case; with neither, the store has no
    // password.
    std::optional<std::string> stored;        // the password whose CRC the store holds
    std::optional<std::uint32_t> stored_crc;  // or this CRC
    // Unset means that no password was given, which differs from an empty string although both end
    // in the same error.
    std::optional<std::string_view> typed;
    Client client = Client::Pst;
    const char* outcome;
  };
  // Also serves as the mark of the cases that get the bad record key, so the text in the table and
  // the text compared with it must be the same.
  const char* required = "PST-M008: the PST is password-protected: give its password to open it";
  const Case cases[] = {
      {"no password", std::nullopt, std::nullopt, std::nullopt, Client::Pst, "opens"},
      {"stored 0, one typed", std::nullopt, 0, "anything", Client::Pst, "opens"},
      {"none typed", "secret", std::nullopt, std::nullopt, Client::Pst, required},
      {"the empty password is none", "secret", std::nullopt, "", Client::Pst, required},
      {"a wrong one", "secret", std::nullopt, "Secret", Client::Pst, "PST-M009: the password does not match this PST"},
      {"the right one", "secret", std::nullopt, "secret", Client::Pst, "opens"},
      {"an OST is never refused", "secret", std::nullopt, std::nullopt, Client::Ost, "opens"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    s.password = c.stored;
    s.password_crc = c.stored_crc;
    s.file.client = c.client;
    // A record key that would fail: the password is decided first.
    if (std::string_view(c.outcome) == required) s.extra = Props().binary(tag::kRecordKey, Bytes(17));
    // The outcome is the text "opens" or the error's full text, which lets one table hold both
    // successes and failures.
    EXPECT_EQ(outcome(read_built(pstb::build(s, Layout::Unicode512), make_open_options(c.typed))), c.outcome);
  }
}

// Each case spoils one property of an otherwise sound store, either by overriding it through extra
// or by leaving it out through drop, and names the first fault the reader should report.
TEST(MessageStore, StorePropertyFaults) {
  const Store plain;
  // A reference into plain, which therefore has to stay alive as long as the cases are built.
  const auto& key = plain.record_key;
  auto other_key = key;
  // Changes a single bit in the last of the 16 bytes, so a comparison that stopped early would
  // take this for the store's own key.
  other_key[15] ^= 1;
  struct Case {
    const char* name;
    Props extra;
    std::vector<std::uint16_t> drop;
    const char* outcome;
  };
  // An entry ID is 24 bytes: 4 flag bytes, the 16-byte provider UID and a 4-byte node ID. The case
  // with both a flag and a foreign UID reports the flag, which fixes the order of the checks. The
  // three IDs are also used differently: the finder's target is not looked up, the wastebasket's
  // is kept as it is, and the IPM subtree's must be a folder because the walk starts there.
  const std::vector<Case> cases = {
      {"a password CRC of another type",
       Props().binary(tag::kPstPassword, {1, 2, 3, 4}),
       {},
       "PST-M003: node 0x21: property 0x67FF: type 0x0102, expected 0x0003"},
      {"no record key", {}, {tag::kRecordKey}, "PST-M002: node 0x21: required property 0x0FF9 missing"},
      {"a record key of 15 bytes",
       Props().binary(tag::kRecordKey, Bytes(15)),
       {},
       "PST-M003: node 0x21: property 0x0FF9: 15 bytes, expected 16"},
      {"a record key of another type",
       Props().i32(tag::kRecordKey, 1),
       {},
       "PST-M003: node 0x21: property 0x0FF9: type 0x0003, expected 0x0102"},
      {"no name", {}, {0x3001}, "PST-M002: node 0x21: required property 0x3001 missing"},
      {"no IPM subtree", {}, {tag::kIpmSubTreeEntryId}, "PST-M002: node 0x21: required property 0x35E0 missing"},
      {"an IPM subtree entry ID of 23 bytes",
       Props().binary(tag::kIpmSubTreeEntryId, Bytes(23)),
       {},
       "PST-M004: entry ID in property 0x35E0: 23 bytes, expected 24"},
      {"flags are checked before the provider UID",
       Props().binary(tag::kIpmWastebasketEntryId, entry_id(other_key, 0x8062, 1)),
       {},
       "PST-M004: entry ID in property 0x35E3: flag bytes are not zero"},
      {"another store's UID",
       Props().binary(tag::kFinderEntryId, entry_id(other_key, 0x8042)),
       {},
       "PST-M004: entry ID in property 0x35E7: provider UID does not match this PST's record key"},
      {"no wastebasket", {}, {tag::kIpmWastebasketEntryId}, "PST-M002: node 0x21: required property 0x35E3 missing"},
      {"no finder", {}, {tag::kFinderEntryId}, "PST-M002: node 0x21: required property 0x35E7 missing"},
      {"a finder naming no node: only its form counts",
       Props().binary(tag::kFinderEntryId, entry_id(key, 0x7FFFF2)),
       {},
       "opens"},
      {"a wastebasket naming no folder is kept",
       Props().binary(tag::kIpmWastebasketEntryId, entry_id(key, 0)),
       {},
       "opens"},
      {"an IPM subtree naming no folder fails in the walk",
       Props().binary(tag::kIpmSubTreeEntryId, entry_id(key, 0x21)),
       {},
       "PST-M005: node 0x21: NID type 0x01 is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    s.extra = c.extra;
    s.drop = c.drop;
    EXPECT_EQ(outcome(read_built(pstb::build(s, Layout::Unicode512))), c.outcome);
  }
  // "opens" does not show what became of the wastebasket, so this reads the same store again and
  // expects the 0 to be handed on unchanged.
  Store s;
  s.extra = Props().binary(tag::kIpmWastebasketEntryId, entry_id(key, 0));
  EXPECT_EQ(read_built(pstb::build(s, Layout::Unicode512)).value().wastebasket, 0u);
}

// The folder list holds what lies below the subtree, not the subtree folder itself, so a subtree
// without children gives an empty list and no error.
TEST(MessageStore, IpmSubtreeWithoutSubfoldersGivesNoFolders) {
  Store s;
  s.folders = {Folder{.name = "Leaf"}};
  // A first build finds out the node ID of "Leaf"; the second points the subtree entry ID at it.
  // This needs the builder to number both stores alike.
  const pstb::BuiltStore sound = pstb::build(s, Layout::Unicode512);
  s.extra = Props().binary(tag::kIpmSubTreeEntryId, entry_id(s.record_key, sound.store.folder("Leaf")));
  auto store = read_built(pstb::build(s, Layout::Unicode512));
  ASSERT_TRUE(store) << store.error();
  EXPECT_TRUE(store->folders.empty());
  EXPECT_EQ(store->ipm_subtree, sound.store.folder("Leaf"));
}

TEST(MessageStore, MissingStoreNode) {
  pstb::BuiltStore built = pstb::build(Store{}, Layout::Unicode512);
  // Renumber the store's NBT entry to 0x22 (the leaf stays sorted) and mend the page.
  const std::uint64_t entry = built.map.node(kNidMessageStore).entry;
  // The page starts at the entry's offset rounded down to a multiple of the page size. The number
  // must be changed before the CRC is renewed, or opening the file would stop at a page CRC error
  // and not reach the missing node.
  built.set_u32(entry, 0x22).fix_page_crc(entry - entry % built.info().page_size);
  EXPECT_EQ(outcome(read_built(built)), "PST-M001: message store node 0x21 not found (in node 0x21)");
}

TEST(MessageStore, OstFindsItsIpmSubtreeByName) {
  const pstb::BuiltStore built = pstb::build(ost_without_entry_ids(), Layout::Unicode4K);
  auto store = read_built(built);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->ipm_subtree, built.store.ipm_subtree);
  // The search by name supplies the IPM subtree alone: the wastebasket stays 0 even though a
  // "Deleted Items" folder is in the tree.
  EXPECT_EQ(store->wastebasket, 0u);
  EXPECT_EQ(shape(store->folders), "Deleted Items 0/0, Inbox 0/0");

  // The record key is still required, before the fallback.
  Store bad_key = ost_without_entry_ids();
  bad_key.extra = Props().binary(tag::kRecordKey, Bytes(17));
  EXPECT_EQ(outcome(read_built(pstb::build(bad_key, Layout::Unicode512))),
            "PST-M003: node 0x21: property 0x0FF9: 17 bytes, expected 16");

  // A PST without entry IDs gets no fallback.
  Store pst = ost_without_entry_ids();
  // The layout remains that of an OST mailbox, so it is the client that decides whether the
  // fallback is tried.
  pst.file.client = Client::Pst;
  EXPECT_EQ(outcome(read_built(pstb::build(pst, Layout::Unicode512))),
            "PST-M002: node 0x21: required property 0x35E0 missing");
}

TEST(MessageStore, OstFallbackNeedsExactlyOneFolderOfEachName) {
  Store pst_layout = ost_without_entry_ids();
  pst_layout.layout = StoreLayout::Pst;  // root -> "Top of Personal Folders": no mailbox
  // The one byte 0x41 cannot be UTF-16 text, so reading this folder's name fails. The node ID is
  // fixed because the error text names it; its low five bits are 2, the folder type, as in the
  // root's 0x122.
  const Folder unreadable{.name = "x", .extra = Props().set(0x3001, 0x001F, {0x41}), .nid = 0x20002};
  struct Case {
    const char* name;
    pstb::BuiltStore built;
    const char* outcome;
  };
  // The count has to be exactly one. In "two", the mailbox layout already brings a "Root -
  // Mailbox" and the added folder is the second; the near misses differ in case or by a trailing
  // space and count as none. A fault in reading a child is held back and reported only if no
  // folder of the name is found.
  const Case cases[] = {
      {"none", pstb::build(pst_layout, Layout::Unicode512),
       "PST-M005: node 0x122: OST without store entry IDs: 0 folders named \"Root - Mailbox\" (expected one)"},
      {"names match with their case",
       with_root_children(pst_layout, {Folder{.name = "root - mailbox"}, Folder{.name = "Root - Mailbox "}}),
       "PST-M005: node 0x122: OST without store entry IDs: 0 folders named \"Root - Mailbox\" (expected one)"},
      {"two", with_root_children(ost_without_entry_ids(), {Folder{.name = "Root - Mailbox"}}),
       "PST-M005: node 0x122: OST without store entry IDs: 2 folders named \"Root - Mailbox\" (expected one)"},
      {"a root child that cannot be read is passed over when another bears the name",
       with_root_children(ost_without_entry_ids(), {unreadable}), "opens"},
      {"a root child that cannot be read, and none of the name, fails the lookup with its fault",
       with_root_children(pst_layout, {unreadable}),
       "PST-M003: node 0x20002: property 0x3001: UTF-16 string has an odd number of bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(read_built(c.built)), c.outcome);
  }
}

TEST(MessageStore, ResolveEntryId) {
  // Copied out of the temporary Store, so the key stays valid after that object is gone.
  const std::array<std::uint8_t, 16> key = Store{}.record_key;
  EXPECT_EQ(resolve_entry_id(0x35E0, entry_id(key, 0x8022), key).value(), 0x8022u);
  // Resolving checks the form alone; whether node 0 makes sense is left to the caller.
  EXPECT_EQ(resolve_entry_id(0x35E0, entry_id(key, 0), key).value(), 0u);
  Bytes longer = entry_id(key, 0x8022);
  longer.push_back(0);
  // The length must match exactly, so one extra byte is refused and not ignored. The property ID
  // passed in serves to name the property in the error.
  EXPECT_EQ(resolve_entry_id(0x35E3, longer, key).error().to_string(),
            "PST-M004: entry ID in property 0x35E3: 25 bytes, expected 24");
  // The flags value 1 in the store faults and 0x01000000 here set bytes at opposite ends of the
  // field, so testing one byte of it would not be enough.
  EXPECT_EQ(resolve_entry_id(0x35E3, entry_id(key, 0x8022, 0x01000000), key).error().to_string(),
            "PST-M004: entry ID in property 0x35E3: flag bytes are not zero");
}

}  // namespace
}  // namespace pst
