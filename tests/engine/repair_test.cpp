// repair through the real executable: a table of builder damages, each with
// the scan's counts and the tree the run recovers, in both layouts and every
// encoding; sound files (builder and real) scan as "no_damage" and their run
// equals convert; every output checks "passed" and is read by readpst.
#include <gmock/gmock.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include "../builder-tests/external.h"
#include "engine_harness.h"
#include "pst/format/messaging/node.h"
#include "pst/format/messaging/properties.h"
#include "pst/reader/check.h"
#include "pst/reader/recovery.h"
#include "pstb/store.h"
#include "store_compare.h"

namespace pst::engine::testing {
namespace {

constexpr std::uint16_t kNamedByNumber = 0x8000, kNamedByString = 0x8001;
const std::string kLongName(1900, 'q');

void put_u32(pstb::Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// PidLidReminderDelta (PSETID_Common 0x8501) as 0x8000 and a string name in
// PS_PUBLIC_STRINGS as 0x8001, with their hash buckets.
pstb::Props two_name_map() {
  const pstb::Bytes psetid_common = {0x08, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
  pstb::Bytes name;
  for (char c : kLongName) name.insert(name.end(), {static_cast<std::uint8_t>(c), 0});
  pstb::Bytes strings;
  put_u32(strings, static_cast<std::uint32_t>(name.size()));
  strings.insert(strings.end(), name.begin(), name.end());
  const std::uint32_t number_kind = 3u << 1, string_kind = (2u << 1 | 1) | (1u << 16);
  pstb::Bytes entries;
  put_u32(entries, 0x8501);
  put_u32(entries, number_kind);
  put_u32(entries, 0);  // the string's offset in its stream
  put_u32(entries, string_kind);
  std::map<std::uint32_t, pstb::Bytes> buckets;
  auto add = [&](std::uint32_t number, std::uint32_t kind) {
    pstb::Bytes& b = buckets[(number ^ (kind & 0xFFFF)) % 251];
    put_u32(b, number);
    put_u32(b, kind);
  };
  add(0x8501, number_kind);
  add(pstb::pst_crc(name), string_kind);
  pstb::Props map;
  map.i32(0x0001, 251).binary(0x0002, psetid_common).binary(0x0003, entries).binary(0x0004, strings);
  for (const auto& [bucket, bytes] : buckets) map.binary(static_cast<std::uint16_t>(0x1000 + bucket), bytes);
  return map;
}

// Eight messages in five folders: Inbox (plain, one with a 70,000-byte
// attachment, one to two people), Inbox/Sub, Archive (two), Archive/Old, and
// Deleted Items. Small B-tree pages, so a node B-tree has several leaves.
pstb::Store damage_store() {
  pstb::Store s;
  s.name = "Repair sample";
  pstb::Folder inbox{.name = "Inbox"};
  inbox.messages.push_back(mail("plain"));
  pstb::Message attached = mail("attached");
  attached.attachments.push_back(
      {.filename = "big.bin", .data = pattern(70000, 3), .mime = "application/octet-stream"});
  inbox.messages.push_back(attached);
  pstb::Message two = mail("two");
  two.recipients.push_back({.address = {.name = "Cy", .address = "cy@example.com"}, .type = 2});
  inbox.messages.push_back(two);
  inbox.folders.push_back({.name = "Sub", .messages = {mail("sub one")}});
  s.folders.push_back(inbox);
  pstb::Folder archive{.name = "Archive", .messages = {mail("old one"), mail("old two")}};
  archive.folders.push_back({.name = "Old", .messages = {mail("oldest")}});
  s.folders.push_back(archive);
  s.deleted_items.messages.push_back(mail("gone"));
  s.file.nbt.max_entries = 6;
  s.file.bbt.max_entries = 8;
  // Two named properties on "plain" and "two": 0x8000 by number, 0x8001 by
  // a name long enough that the string stream lies in a subnode.
  s.name_to_id_map = two_name_map();
  for (pstb::Message* m : {&s.folders[0].messages[0], &s.folders[0].messages[2]}) {
    m->extra.i32(0x8000, 7).text(0x8001, "tagged");
  }
  return s;
}

struct Scan {
  std::uint64_t recoverable = 0, unrecoverable = 0, missing = 0, folders = 0;
  friend bool operator==(const Scan&, const Scan&) = default;
};
std::ostream& operator<<(std::ostream& os, const Scan& s) {
  return os << "{" << s.recoverable << " recoverable, " << s.unrecoverable << " unrecoverable, " << s.missing
            << " missing, " << s.folders << " folders}";
}

Scan scan_of(const Json& report) {
  const Json& c = report["details"]["counts"];
  return {c["messages_recoverable"], c["messages_unrecoverable"], c["messages_missing"], c["folders_recoverable"]};
}

Result repair(const std::string& in, const std::optional<std::string>& out = std::nullopt) {
  std::vector<std::string> args{"repair", "--json"};
  if (out) args.insert(args.end(), {"--out", *out});
  args.insert(args.end(), {"--", in});
  return run_pst(args);
}

// Folder path -> message subjects (without their prefix marker), sorted, of
// the output as our reader reads it.
std::map<std::string, std::multiset<std::string>> tree_of(const std::string& path) {
  std::map<std::string, std::multiset<std::string>> tree;
  const OpenedFile opened = open_for_test(path);
  if (!opened.file) return tree;
  std::map<std::string, const StoreFolder*> folders;
  collect(opened.store.folders, "", folders);
  for (const auto& [name, folder] : folders) {
    auto& subjects = tree[name];
    for (std::uint32_t nid : folder->messages) {
      auto ctx = open_node_properties(*opened.file, nid, "message");
      EXPECT_TRUE(ctx) << name;
      if (ctx) subjects.insert(strip_subject_prefix(pc_get_text(*ctx, 0x0037).value_or("")));
    }
  }
  return tree;
}

using Tree = std::map<std::string, std::multiset<std::string>>;

// The named property IDs of each message of `path` with that subject.
std::set<std::uint16_t> named_ids_of(const std::string& path, const std::string& subject) {
  std::set<std::uint16_t> ids;
  const OpenedFile opened = open_for_test(path);
  if (!opened.file) return ids;
  std::map<std::string, const StoreFolder*> folders;
  collect(opened.store.folders, "", folders);
  for (const auto& [name, folder] : folders) {
    for (std::uint32_t nid : folder->messages) {
      auto ctx = open_node_properties(*opened.file, nid, "message");
      if (!ctx || strip_subject_prefix(pc_get_text(*ctx, 0x0037).value_or("")) != subject) continue;
      for (const PcEntry& e : ctx->properties.entries()) {
        if (e.prop_id >= 0x8000) ids.insert(e.prop_id);
      }
    }
  }
  return ids;
}

std::vector<std::string> warning_texts(const Json& report) {
  std::vector<std::string> texts;
  for (const Json& w : report["warnings"]) texts.push_back(w["message"]);
  return texts;
}

// The scan's warnings are the run's, in the same order, beside any the
// run's proof adds.
void expect_warnings_within(const Json& scan, const Json& run) {
  const std::vector<std::string> scanned = warning_texts(scan);
  std::vector<std::string> shared;
  for (const std::string& w : warning_texts(run)) {
    if (std::find(scanned.begin(), scanned.end(), w) != scanned.end()) shared.push_back(w);
  }
  EXPECT_EQ(shared, scanned);
}

const Tree kWhole = {{"Inbox", {"plain", "attached", "two"}},
                     {"Inbox/Sub", {"sub one"}},
                     {"Archive", {"old one", "old two"}},
                     {"Archive/Old", {"oldest"}},
                     {"Deleted Items", {"gone"}}};

// The entries of a subnode block (SLBLOCK) of the file: NID, data, subnodes.
struct SubnodeEntry {
  std::uint32_t nid;
  std::uint64_t data, sub;
};
std::vector<SubnodeEntry> subnodes_of(const pstb::BuiltFile& f, std::uint64_t bid) {
  const pstb::Bytes b = f.plain(bid);
  std::vector<SubnodeEntry> entries;
  const std::size_t count = b[2] | (b[3] << 8);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 8 + i * 24;
    auto u64 = [&](std::size_t o) {
      std::uint64_t v = 0;
      for (int k = 7; k >= 0; --k) v = (v << 8) | b[o + k];
      return v;
    };
    entries.push_back({static_cast<std::uint32_t>(u64(at)), u64(at + 8), u64(at + 16)});
  }
  return entries;
}
const SubnodeEntry& subnode(const std::vector<SubnodeEntry>& entries, std::uint32_t type) {
  for (const SubnodeEntry& e : entries) {
    if ((e.nid & 0x1F) == type) return e;
  }
  throw std::runtime_error("no such subnode");
}

// A block whose stored bytes no longer match its CRC.
void spoil_block(pstb::BuiltFile& f, std::uint64_t bid) { f.stored(bid)[0] ^= 0x5A; }

struct Damage {
  std::string name;
  std::function<void(pstb::BuiltStore&)> apply;
  Scan scan;
  Tree tree;                                                         // what the run recovers
  bool rebuilt = false;                                              // the indexes come from a scan of the file
  std::string warning = {};                                          // a text one of the run's warnings holds
  std::set<std::uint16_t> named = {kNamedByNumber, kNamedByString};  // what "plain" and "two" keep
  bool check_passes = false;                                         // the integrity check finds nothing wrong
  bool rewrites_block = false;                                       // the builder cannot rewrite a compressed block
};

// The offset in heap block `b` of allocation `hid` (of the first block).
std::size_t heap_offset(const pstb::Bytes& b, std::uint32_t hid) {
  const std::size_t map = b[0] | (b[1] << 8);
  const std::size_t at = map + 4 + (((hid >> 5) & 0x7FF) - 1) * 2;
  return b[at] | (b[at + 1] << 8);
}

// Leaf `page` copied to a new page at the end of the file under `bid`, its
// entries changed by `change`, its signature and CRC sound: a stale copy of
// the page, as a file keeps them where pages were written before.
void stale_copy(pstb::BuiltStore& f, std::uint64_t page, std::uint64_t bid,
                const std::function<void(pstb::BuiltStore&, std::uint64_t)>& change) {
  const std::uint64_t size = f.info().page_size;
  const std::uint64_t at = (f.bytes.size() + size - 1) / size * size;
  f.append(at + size - f.bytes.size());
  std::copy_n(f.bytes.begin() + static_cast<std::ptrdiff_t>(page), size,
              f.bytes.begin() + static_cast<std::ptrdiff_t>(at));
  f.set_u64(f.page_trailer(at) + 8, bid);
  change(f, at);
  f.fix_page_signature(at).fix_page_crc(at);
  f.set_u64(184, f.bytes.size()).fix_header_crcs();
}

// The live leaf holding `entry` (a file offset) of one level-0 row of pages.
const pstb::PageRef& leaf_holding(const pstb::BuiltStore& f, const std::vector<pstb::PageRef>& leaves,
                                  std::uint64_t entry) {
  for (const pstb::PageRef& page : leaves) {
    if (entry >= page.offset && entry < page.offset + f.info().page_size) return page;
  }
  throw std::runtime_error("no leaf holds the entry");
}

void zero_page(pstb::BuiltStore& f, std::uint64_t page) {
  std::fill_n(f.bytes.begin() + static_cast<std::ptrdiff_t>(page), f.info().page_size, 0);
}

// Entry `entry` (a file offset) of leaf `page` taken out, the later ones
// moved up; the page's CRC is left to the caller.
void drop_entry(pstb::BuiltStore& f, std::uint64_t page, std::uint64_t entry) {
  const bool wide = f.info().wide_btree_counts;
  const std::uint64_t counts = f.page_counts(page);
  const std::size_t n = wide ? f.u16(counts) : f.u8(counts);
  const std::uint64_t width = f.btree_entry(page, 1) - f.btree_entry(page, 0), last = f.btree_entry(page, n);
  std::copy(f.bytes.begin() + static_cast<std::ptrdiff_t>(entry + width),
            f.bytes.begin() + static_cast<std::ptrdiff_t>(last), f.bytes.begin() + static_cast<std::ptrdiff_t>(entry));
  std::fill_n(f.bytes.begin() + static_cast<std::ptrdiff_t>(last - width), width, 0);
  if (wide) {
    f.set_u16(counts, static_cast<std::uint16_t>(n - 1));
  } else {
    f.set_u8(counts, static_cast<std::uint8_t>(n - 1));
  }
}

// A page copied to a new page at the end of the file under `bid`, changed
// by `change`, its signature and CRC sound; its offset.
std::uint64_t page_copy(pstb::BuiltStore& f, std::uint64_t page, std::uint64_t bid,
                        const std::function<void(pstb::BuiltStore&, std::uint64_t)>& change) {
  const std::uint64_t at = (f.bytes.size() + f.info().page_size - 1) / f.info().page_size * f.info().page_size;
  stale_copy(f, page, bid, change);
  return at;
}

// The path of node B-tree pages from `page` down to the leaf holding the
// entry of `nid`, copied as an older state that lacks that entry; the copy
// of `page`, or none when `page` does not lead to that leaf.
std::optional<std::pair<std::uint64_t, std::uint64_t>> older_path(pstb::BuiltStore& f, std::uint64_t page,
                                                                  std::uint64_t entry, std::uint64_t& bid) {
  const std::uint64_t size = f.info().page_size;
  const std::uint64_t counts = f.page_counts(page);
  const std::size_t n = f.info().wide_btree_counts ? f.u16(counts) : f.u8(counts);
  if (f.page_level(page) == 0) {
    if (entry < page || entry >= page + size) return std::nullopt;
    const std::uint64_t mine = bid;
    bid += 4;
    const std::uint64_t at = page_copy(
        f, page, mine, [&](pstb::BuiltStore& g, std::uint64_t copy) { drop_entry(g, copy, copy + (entry - page)); });
    return std::pair(mine, at);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t child = f.u64(f.btree_entry(page, i) + 16);
    if (auto copied = older_path(f, child, entry, bid)) {
      const std::uint64_t mine = bid;
      bid += 4;
      const std::uint64_t at = page_copy(f, page, mine, [&](pstb::BuiltStore& g, std::uint64_t copy) {
        g.set_u64(g.btree_entry(copy, i) + 8, copied->first);
        g.set_u64(g.btree_entry(copy, i) + 16, copied->second);
      });
      return std::pair(mine, at);
    }
  }
  return std::nullopt;
}

// A header kept from before message `nid` was added: its roots name sound
// B-trees of an older state without the message, newer pages (higher BIDs)
// name the file as it is, and the header's CRC fails.
void stale_header(pstb::BuiltStore& f, std::uint32_t nid) {
  const pstb::PageRef nbt = f.map.nbt_root(), bbt = f.map.bbt_root();
  std::uint64_t bid = 0x10000;
  const auto old_nbt = older_path(f, nbt.offset, f.map.node(nid).entry, bid);
  if (!old_nbt) throw std::runtime_error("no leaf holds the message");
  const std::uint64_t old_bbt = page_copy(f, bbt.offset, bid, [](pstb::BuiltStore&, std::uint64_t) {});
  const std::uint64_t old_bbt_bid = bid;
  const std::uint64_t new_nbt = page_copy(f, nbt.offset, 0x20000, [](pstb::BuiltStore&, std::uint64_t) {});
  const std::uint64_t new_bbt = page_copy(f, bbt.offset, 0x20004, [](pstb::BuiltStore&, std::uint64_t) {});
  (void)new_nbt;
  (void)new_bbt;
  f.set_u64(216, old_nbt->first).set_u64(224, old_nbt->second);
  f.set_u64(232, old_bbt_bid).set_u64(240, old_bbt).fix_header_crcs();
  f.flip(4);
}

Tree without(Tree tree, const std::string& folder, const std::string& subject) {
  tree[folder].erase(tree[folder].find(subject));
  return tree;
}

std::vector<Damage> damages() {
  std::vector<Damage> table;
  const Scan all{8, 0, 0, 5};
  table.push_back({"a message's property context",
                   [](pstb::BuiltStore& f) { spoil_block(f, f.map.node(f.store.message("Inbox", 0)).bid_data); },
                   {7, 1, 0, 5},
                   without(kWhole, "Inbox", "plain")});
  table.push_back({"a recipients table",
                   [](pstb::BuiltStore& f) {
                     const auto& node = f.map.node(f.store.message("Inbox", 2));
                     spoil_block(f, subnode(subnodes_of(f, node.bid_sub), 0x12).data);
                   },
                   {7, 1, 0, 5},
                   without(kWhole, "Inbox", "two")});
  table.push_back({"an attachment's data tree",
                   [](pstb::BuiltStore& f) {
                     const auto& node = f.map.node(f.store.message("Inbox", 1));
                     const SubnodeEntry attachment = subnode(subnodes_of(f, node.bid_sub), 0x05);
                     std::uint64_t value = 0;
                     for (const SubnodeEntry& e : subnodes_of(f, attachment.sub)) {
                       if (e.data & 2) value = e.data;  // the value that needs a data tree
                     }
                     const pstb::Bytes x = f.plain(value);
                     std::uint64_t child = 0;
                     for (int k = 7; k >= 0; --k) child = (child << 8) | x[8 + k];
                     spoil_block(f, child);
                   },
                   {7, 1, 0, 5},
                   without(kWhole, "Inbox", "attached")});
  table.push_back({"a subnode tree",
                   [](pstb::BuiltStore& f) { spoil_block(f, f.map.node(f.store.message("Inbox", 2)).bid_sub); },
                   {7, 1, 0, 5},
                   without(kWhole, "Inbox", "two")});
  table.push_back(
      {"a folder's contents table",
       [](pstb::BuiltStore& f) { spoil_block(f, f.map.node((f.store.folder("Archive") & ~0x1Fu) | 0x0E).bid_data); },
       all, kWhole});
  table.push_back(
      {"a folder's hierarchy table",
       [](pstb::BuiltStore& f) { spoil_block(f, f.map.node((f.store.folder("Inbox") & ~0x1Fu) | 0x0D).bid_data); }, all,
       kWhole});
  table.push_back({"a folder's own properties",
                   [](pstb::BuiltStore& f) { spoil_block(f, f.map.node(f.store.folder("Inbox")).bid_data); },
                   {8, 0, 0, 4},
                   {{"Recovered folders", {}},
                    {"Recovered folders/Sub", {"sub one"}},
                    {"Recovered items", {"plain", "attached", "two"}},
                    {"Archive", {"old one", "old two"}},
                    {"Archive/Old", {"oldest"}},
                    {"Deleted Items", {"gone"}}},
                   false,
                   "the folder \"Inbox\": its own properties cannot be read; its 3 messages are under \"Recovered "
                   "items\", its subfolders under \"Recovered folders\""});
  // The heap is sound, so the check passes; its property tree's root names
  // an allocation the heap does not have, so the message cannot be read.
  table.push_back({"a message's property tree, which the check does not read",
                   [](pstb::BuiltStore& f) {
                     const std::uint64_t bid = f.map.node(f.store.message("Inbox", 0)).bid_data;
                     pstb::Bytes b = f.plain(bid);
                     const std::size_t bth = heap_offset(b, b[4] | (b[5] << 8) | (b[6] << 16) | (b[7] << 24));
                     for (int i = 0; i < 4; ++i) b[bth + 4 + i] = static_cast<std::uint8_t>(0x7FE0 >> (8 * i));
                     f.rewrite_block(bid, b);
                   },
                   {7, 1, 0, 5},
                   without(kWhole, "Inbox", "plain"),
                   false,
                   "1 message cannot be recovered (Inbox: plain); the report lists it",
                   {kNamedByNumber, kNamedByString},
                   true,
                   true});
  table.push_back({"the name-to-ID map's block",
                   [](pstb::BuiltStore& f) { spoil_block(f, f.map.node(0x61).bid_data); },
                   all,
                   kWhole,
                   false,
                   "; 4 named properties of 2 messages were left out (Inbox: plain, Inbox: two)",
                   {}});
  table.push_back({"the name-to-ID map's string stream",
                   [](pstb::BuiltStore& f) { spoil_block(f, subnodes_of(f, f.map.node(0x61).bid_sub).front().data); },
                   all,
                   kWhole,
                   false,
                   "; 2 named properties of 2 messages were left out (Inbox: plain, Inbox: two)",
                   {kNamedByNumber}});
  // The live leaf that holds the message store goes; two older copies of it
  // remain, the one with the higher page BID naming a block freed since.
  table.push_back({"stale copies of a node B-tree leaf beside the zeroed live one",
                   [](pstb::BuiltStore& f) {
                     const pstb::NodeRef store = f.map.node(0x21);
                     const pstb::PageRef live = leaf_holding(f, f.map.nbt.front(), store.entry);
                     stale_copy(f, live.offset, live.bid, [](pstb::BuiltStore&, std::uint64_t) {});
                     stale_copy(f, live.offset, live.bid + 0x400, [&](pstb::BuiltStore& g, std::uint64_t at) {
                       g.set_u64(at + (store.entry - live.offset) + 8, store.bid_data + 0x4000);
                     });
                     zero_page(f, live.offset);
                   },
                   all, kWhole, true});
  // The newest copy of the leaf names blocks of "plain" that are not in the
  // file (written after the copy was cut, say): the older copy's entry is
  // taken, and the run says the message may be an older version.
  table.push_back({"a newer copy of a node B-tree leaf naming a message's blocks that are gone",
                   [](pstb::BuiltStore& f) {
                     const pstb::NodeRef plain = f.map.node(f.store.message("Inbox", 0));
                     const pstb::PageRef live = leaf_holding(f, f.map.nbt.front(), plain.entry);
                     stale_copy(f, live.offset, live.bid, [](pstb::BuiltStore&, std::uint64_t) {});
                     stale_copy(f, live.offset, live.bid + 0x400, [&](pstb::BuiltStore& g, std::uint64_t at) {
                       g.set_u64(at + (plain.entry - live.offset) + 8, plain.bid_data + 0x4000);
                     });
                     zero_page(f, live.offset);
                   },
                   all, kWhole, true,
                   "1 message comes from an index page older than the newest one naming it, whose copy is no "
                   "longer whole in the file: it may be an older version (Inbox: plain)"});
  table.push_back({"stale copies of a block B-tree leaf beside the zeroed live one",
                   [](pstb::BuiltStore& f) {
                     const pstb::PageRef live = f.map.bbt.front().front();
                     stale_copy(f, live.offset, live.bid, [](pstb::BuiltStore&, std::uint64_t) {});
                     stale_copy(f, live.offset, live.bid + 0x400, [&](pstb::BuiltStore& g, std::uint64_t at) {
                       g.set_u64(g.btree_entry(at, 0) + 8, g.u64(g.btree_entry(at, 0) + 8) + 0x10000);
                     });
                     zero_page(f, live.offset);
                   },
                   all, kWhole, true});
  table.push_back(
      {"a block B-tree root", [](pstb::BuiltStore& f) { f.flip(f.map.bbt_root().offset + 3); }, all, kWhole, true});
  table.push_back({"a block B-tree root outside the file",
                   [](pstb::BuiltStore& f) { f.set_u64(240, f.bytes.size() + 4096).fix_header_crcs(); }, all, kWhole,
                   true});
  table.push_back({"a node B-tree root whose BID is not its page's",
                   [](pstb::BuiltStore& f) { f.set_u64(216, f.map.nbt_root().bid + 4).fix_header_crcs(); }, all, kWhole,
                   true});
  table.push_back({"a stale header whose roots name the store before a message was added",
                   [](pstb::BuiltStore& f) { stale_header(f, f.store.message("Inbox", 1)); }, all, kWhole, false,
                   "the newest sound roots found in it were used"});
  // The folder's own properties are gone and so is the index entry of one
  // of its messages: the contents table still names it, so it is missing,
  // listed under the folder's name.
  table.push_back({"a folder's own properties and a message's index entry",
                   [](pstb::BuiltStore& f) {
                     spoil_block(f, f.map.node(f.store.folder("Inbox")).bid_data);
                     const pstb::NodeRef plain = f.map.node(f.store.message("Inbox", 0));
                     const pstb::PageRef& leaf = leaf_holding(f, f.map.nbt.front(), plain.entry);
                     drop_entry(f, leaf.offset, plain.entry);
                     f.fix_page_crc(leaf.offset);
                   },
                   {7, 0, 1, 4},
                   {{"Recovered folders", {}},
                    {"Recovered folders/Sub", {"sub one"}},
                    {"Recovered items", {"attached", "two"}},
                    {"Archive", {"old one", "old two"}},
                    {"Archive/Old", {"oldest"}},
                    {"Deleted Items", {"gone"}}},
                   false,
                   "1 message cannot be recovered (Inbox: plain)"});
  // No block holds the store's properties any more: the top is found below
  // the root, and the output gets a store node of its own.
  table.push_back({"the message store's block", [](pstb::BuiltStore& f) { spoil_block(f, f.map.node(0x21).bid_data); },
                   all, kWhole, false, "the store's password, if it had one, could not be checked"});
  table.push_back({"the header's CRC", [](pstb::BuiltStore& f) { f.flip(4); }, all, kWhole});
  return table;
}

struct Variant {
  std::string label;
  pstb::Layout layout;
  pstb::Crypt crypt;
  bool ost = false;  // an OST's mailbox layout, its 4 KiB blocks compressed
};
const Variant kVariants[] = {
    {"v23 none", pstb::Layout::Unicode512, pstb::Crypt::None},
    {"v23 permute", pstb::Layout::Unicode512, pstb::Crypt::Permute},
    {"v23 cyclic", pstb::Layout::Unicode512, pstb::Crypt::Cyclic},
    {"v36 none", pstb::Layout::Unicode4K, pstb::Crypt::None},
    {"v36 permute", pstb::Layout::Unicode4K, pstb::Crypt::Permute},
    {"v36 cyclic", pstb::Layout::Unicode4K, pstb::Crypt::Cyclic},
    {"ost v23 permute", pstb::Layout::Unicode512, pstb::Crypt::Permute, true},
    {"ost v36 zlib", pstb::Layout::Unicode4K, pstb::Crypt::None, true},
};

pstb::Store variant_store(const Variant& v, pstb::Store store = damage_store()) {
  store.file.crypt = v.crypt;
  if (v.ost) {
    store.file.client = pstb::Client::Ost;
    store.layout = pstb::StoreLayout::OstMailbox;
    store.entry_ids = false;
    if (v.layout == pstb::Layout::Unicode4K) store.file.compression = pstb::Compression::Always;
  }
  return store;
}
std::string input_name(const Variant& v) { return v.ost ? "in.ost" : "in.pst"; }

// The run's output checks and compares "passed", the input is untouched.
void expect_recovered(const Result& run, const std::string& out, std::uint64_t messages) {
  ASSERT_TRUE(run.report.is_object()) << run.err;
  EXPECT_TRUE(run.exit == 0 || run.exit == 3) << run.out;
  EXPECT_TRUE(run.report["errors"].empty()) << run.report["errors"].dump();
  for (const Json& check : run.report["checks"]) {
    EXPECT_TRUE(check["ran"].get<bool>() && check["passed"].get<bool>()) << check.dump();
  }
  EXPECT_EQ(run.report["checks"].size(), 4u);
  EXPECT_EQ(run.report["counts"]["recovered"], messages);
  ASSERT_TRUE(fs::exists(out));
  EXPECT_FALSE(fs::exists(out + ".partial"));
}

// What an independent reader finds in a PST: by folder path, one line a
// message, "'subject' " first, then what the reader gives of its body and
// attachments. The IPM subtree's own messages are under "".
using Listing = std::map<std::string, std::multiset<std::string>>;

bool pypff_available() { return pstb::testing::run("/usr/bin/python3 -c 'import pypff'").status == 0; }

// python3-pypff's listings of several PSTs, from one interpreter.
std::vector<Listing> pypff_listings(const std::vector<std::string>& paths) {
  std::string command = "/usr/bin/python3 " + pstb::testing::shell_quoted(std::string(QUELLBOX_SOURCE_DIR) +
                                                                          "/tests/engine/pypff_summary.py");
  for (const std::string& path : paths) command += " " + pstb::testing::shell_quoted(path);
  const auto r = pstb::testing::run(command);
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<Listing> listings;
  std::istringstream lines(paths.size() == 1 ? "== \n" + r.output : r.output);
  std::string folder;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("== ")) {
      listings.emplace_back();
    } else if (line.starts_with("folder '") && !listings.empty()) {
      folder = line.substr(8, line.rfind('\'') - 8);
      if (folder.starts_with("/")) folder.erase(0, 1);
      if (!folder.empty()) listings.back()[folder];
    } else if (line.starts_with("  message ") && !listings.empty()) {
      listings.back()[folder].insert(line.substr(10));
    }
  }
  EXPECT_EQ(listings.size(), paths.size()) << r.output;
  listings.resize(paths.size());
  return listings;
}

// pffexport's listing of a PST: each message's subject, its Message.txt and
// its attachment files' names and bytes.
Listing pffexport_listing(const std::string& pst, const fs::path& work) {
  using pstb::testing::shell_quoted;
  const std::string target = (work / "pff").string();
  fs::remove_all(target + ".export");
  const auto r = pstb::testing::run("pffexport -q -t " + shell_quoted(target) + " " + shell_quoted(pst));
  const fs::path top = fs::path(target + ".export") / "Top of Personal Folders";
  Listing listing;
  EXPECT_TRUE(fs::exists(top)) << r.output;
  if (!fs::exists(top)) return listing;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path dir = it->path();
    if (!it->is_directory()) continue;
    if (!fs::exists(dir / "OutlookHeaders.txt")) {
      if (!dir.filename().string().starts_with("Message")) listing[dir.lexically_relative(top).string()];
      continue;
    }
    it.disable_recursion_pending();  // what an attachment holds is that message's
    std::string subject;
    std::istringstream headers(pstb::testing::read_text(dir / "OutlookHeaders.txt"));
    for (std::string line; std::getline(headers, line);) {
      if (line.starts_with("Subject:")) subject = line.substr(std::min(line.size(), line.find_first_not_of(" \t", 8)));
    }
    std::string line = "'" + subject + "' body " + pstb::testing::read_text(dir / "Message.txt");
    std::set<std::string> attachments;
    if (fs::exists(dir / "Attachments")) {
      for (const auto& a : fs::directory_iterator(dir / "Attachments")) {
        if (a.is_regular_file()) attachments.insert(a.path().filename().string() + " " + sha256_of(a.path()));
      }
    }
    for (const std::string& a : attachments) line += " att " + a;
    const fs::path folder = dir.parent_path().lexically_relative(top);
    listing[folder == "." ? "" : folder.string()].insert(line);
  }
  return listing;
}

// The listing a reader should give of a repair's output: the folders and
// subjects of `tree`, each message as the reader lists it in a sound file.
Listing expected_listing(const Tree& tree, const Listing& sound) {
  std::map<std::string, std::string> by_subject;
  for (const auto& [folder, lines] : sound) {
    for (const std::string& line : lines) by_subject[line.substr(1, line.find("' ") - 1)] = line;
  }
  Listing out;
  for (const auto& [folder, subjects] : tree) {
    auto& lines = out[folder];
    for (const std::string& subject : subjects)
      lines.insert(by_subject.contains(subject) ? by_subject[subject] : "'" + subject + "' not in the sound file");
  }
  return out;
}

TEST(Repair, EachBuilderDamageGivesItsCountsAndTree) {
  const bool pypff = pypff_available(), pffexport = pstb::testing::tool_available("pffexport");
  // How each reader lists the sound store's messages.
  TempDir sound_dir;
  const std::string sound_pst = save(pstb::build(damage_store(), pstb::Layout::Unicode512), sound_dir / "sound.pst");
  const Listing pypff_sound = pypff ? pypff_listings({sound_pst}).front() : Listing{};
  const Listing pffexport_sound = pffexport ? pffexport_listing(sound_pst, sound_dir.path()) : Listing{};
  EXPECT_EQ(expected_listing(kWhole, pypff_sound), pypff_sound);
  EXPECT_EQ(expected_listing(kWhole, pffexport_sound), pffexport_sound);

  for (const Variant& v : kVariants) {
    const pstb::BuiltStore sound = pstb::build(variant_store(v), v.layout);
    TempDir outputs;  // kept for one pypff run over all of them
    std::vector<std::string> recovered;
    std::vector<const Damage*> of;
    const std::vector<Damage> table = damages();
    for (const Damage& d : table) {
      SCOPED_TRACE(v.label + ": " + d.name);
      if (d.rewrites_block && sound.layout == pstb::Layout::Unicode4K && v.ost) continue;
      pstb::BuiltStore damaged = sound;
      try {
        d.apply(damaged);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "cannot apply: " << e.what();
        continue;
      }
      TempDir dir;
      const std::string in = save(damaged, dir / input_name(v));
      const std::string before = sha256_of(in);

      const Result scan = repair(in);
      ASSERT_TRUE(scan.report.is_object()) << scan.err;
      EXPECT_EQ(scan.report["details"]["status"], "damaged");
      EXPECT_EQ(scan_of(scan.report), d.scan);
      EXPECT_TRUE(scan.report["outputs"].empty());
      EXPECT_EQ(fs::directory_iterator(dir.path())->path(), in);  // the scan writes nothing
      const bool rebuilt = scan.report.dump().find("indexes were rebuilt") != std::string::npos;
      EXPECT_EQ(rebuilt, d.rebuilt);

      if (d.check_passes) {
        const Report check = inspect_path(in, make_open_options());
        EXPECT_EQ(check.errors_total, 0u);
      }

      const std::string out = outputs / (std::to_string(recovered.size()) + ".pst");
      const Result run = repair(in, out);
      expect_recovered(run, out, d.scan.recoverable);
      EXPECT_EQ(scan_of(run.report), d.scan);
      // The run's copy judges each message as it reads it, the scan by a
      // read of its own: both name the same messages with the same reasons.
      EXPECT_EQ(run.report["details"], scan.report["details"]);
      expect_warnings_within(scan.report, run.report);
      EXPECT_EQ(tree_of(out), d.tree);
      EXPECT_EQ(sha256_of(in), before);
      // Whatever was lost is said, and such a run never passes.
      if (!d.warning.empty()) {
        EXPECT_EQ(run.exit, 3);
        EXPECT_EQ(run.report["status"], "warnings");
        EXPECT_THAT(warning_texts(run.report), ::testing::Contains(::testing::HasSubstr(d.warning)));
        EXPECT_THAT(warning_texts(scan.report), ::testing::Contains(::testing::HasSubstr(d.warning)));
      }
      for (const char* subject : {"plain", "two"}) {
        const bool kept =
            std::any_of(d.tree.begin(), d.tree.end(), [&](const auto& f) { return f.second.contains(subject); });
        if (kept) {
          EXPECT_EQ(named_ids_of(out, subject), d.named) << subject;
        }
      }
      // Every output has one form whatever the input's, so pffexport (a
      // process a case) reads the outputs of one variant only.
      if (pffexport && &v == &kVariants[7]) {
        EXPECT_EQ(pffexport_listing(out, dir.path()), expected_listing(d.tree, pffexport_sound));
      }
      recovered.push_back(out);
      of.push_back(&d);
    }
    if (!pypff || recovered.empty()) continue;
    const std::vector<Listing> listings = pypff_listings(recovered);
    for (std::size_t i = 0; i < recovered.size(); ++i) {
      EXPECT_EQ(listings[i], expected_listing(of[i]->tree, pypff_sound)) << v.label << ": " << of[i]->name;
    }
  }
}

// Each salvaged message as a line: folder, NID, subject, state, reason.
std::vector<std::string> salvage_lines(const Salvage& salvage) {
  std::vector<std::string> lines;
  auto add = [&](const std::vector<SalvagedMessage>& messages, const std::string& folder) {
    for (const SalvagedMessage& m : messages) {
      lines.push_back(folder + " " + std::to_string(m.nid) + " '" + m.subject + "' " +
                      std::to_string(static_cast<int>(m.state)) + " " +
                      (m.problem ? m.problem->code + " " + m.problem->message : std::string()) + " " + m.lost_folder);
    }
  };
  add(salvage.top, "(top)");
  for (const SalvagedFolder& f : salvage.folders) add(f.messages, f.name);
  add(salvage.stray, "(strays)");
  return lines;
}

// A salvage that leaves its messages unread (for a copy to judge) finds
// what one that reads them finds, each found message still recoverable;
// read later, they read as the salvage that read them at once says.
TEST(Repair, ASalvageLeftUnreadReadsLaterAsOneReadAtOnce) {
  for (const Variant& v : {kVariants[0], kVariants[6]}) {
    const pstb::BuiltStore sound = pstb::build(variant_store(v), v.layout);
    for (const Damage& d : damages()) {
      SCOPED_TRACE(v.label + ": " + d.name);
      if (d.rewrites_block && sound.layout == pstb::Layout::Unicode4K) continue;
      pstb::BuiltStore damaged = sound;
      d.apply(damaged);
      auto opened = open_for_recovery(std::make_unique<MemorySource>(damaged.bytes), make_open_options());
      ASSERT_TRUE(opened) << opened.error();
      auto read = salvage_store(opened->file);
      auto unread = salvage_store(opened->file, {}, {.named_kept = {}, .read_messages = false});
      ASSERT_TRUE(read && unread);
      EXPECT_EQ(unread->count(SalvageState::unrecoverable), 0u);
      EXPECT_EQ(unread->count(SalvageState::missing), read->count(SalvageState::missing));
      EXPECT_EQ(unread->count(SalvageState::recoverable),
                read->count(SalvageState::recoverable) + read->count(SalvageState::unrecoverable));
      read_salvaged(opened->file, *unread);
      EXPECT_EQ(salvage_lines(*unread), salvage_lines(*read));
      EXPECT_GT(read->count(SalvageState::recoverable), 0u);
    }
  }
}

// A damaged store's folders beside the top (free/busy data, views with a
// subfolder) are recovered with their items and hang from the output's
// root, as in the source; the finder and search folders stay behind.
TEST(Repair, FoldersBesideTheTopAreRecoveredInPlace) {
  for (const Variant& v : {kVariants[0], kVariants[4], kVariants[7]}) {
    SCOPED_TRACE(v.label);
    pstb::Store store = variant_store(v);
    store.root_folders.push_back({.name = "Freebusy Data", .container_class = "", .messages = {{.subject = "slots"}}});
    pstb::Folder views{.name = "IPM_VIEWS", .container_class = ""};
    views.folders.push_back({.name = "Nested", .messages = {{.subject = "nested"}}});
    store.root_folders.push_back(views);
    store.root_folders.push_back({.name = "Reminders", .search = true});
    pstb::BuiltStore damaged = pstb::build(store, v.layout);
    spoil_block(damaged, damaged.map.node(damaged.store.message("Inbox", 0)).bid_data);
    TempDir dir;
    const std::string in = save(damaged, dir / input_name(v));
    const std::string out = dir / "out.pst";
    const Result run = repair(in, out);
    expect_recovered(run, out, 7 + 2);
    EXPECT_EQ(run.report["details"]["status"], "damaged");
    const OpenedFile copy = open_for_test(out);
    EXPECT_EQ(messages_beside_top(copy), 2u);
    for (const auto& [path, subjects] : tree_of(out)) {
      EXPECT_EQ(path.find("Freebusy"), std::string::npos) << path;
      EXPECT_EQ(path.find("Finder"), std::string::npos) << path;
      EXPECT_EQ(path.find("Search Root"), std::string::npos) << path;
    }
  }
}

// What every copy of the store leaves behind: two search folders and a
// plain folder under the finder, a search folder inside the top with a
// folder below it, one beside the top; associated items in Inbox (two) and
// in a view folder beside the top (one). A folder of the mail named as an
// OST's finder is mail all the same.
pstb::Store store_leaving_out(const Variant& v) {
  pstb::Store s = variant_store(v);
  s.search_folders = {{.name = "Unread", .search = true}, {.name = "Flagged", .search = true}, {.name = "Kept"}};
  pstb::Folder saved{.name = "Saved search", .search = true};
  saved.folders.push_back({.name = "Below"});
  s.folders.push_back(saved);
  s.root_folders.push_back({.name = "Reminders", .search = true});
  s.folders[0].associated = {mail("inbox view"), mail("inbox rule")};
  s.folders[0].folders.push_back({.name = "Finder", .messages = {mail("found")}});
  s.root_folders.push_back({.name = "IPM_VIEWS", .container_class = "", .associated = {mail("a view")}});
  return s;
}

struct LeftOutCounts {
  std::uint64_t search_folders = 0, associated_items = 0, unreadable_folders = 0;
  friend bool operator==(const LeftOutCounts&, const LeftOutCounts&) = default;
};
std::ostream& operator<<(std::ostream& os, const LeftOutCounts& l) {
  return os << "{" << l.search_folders << " search folders, " << l.associated_items << " associated items, "
            << l.unreadable_folders << " unreadable folders}";
}
LeftOutCounts left_out_of(const Json& report) {
  const Json& l = report["details"]["left_out"];
  if (!l.is_object()) return {99, 99, 99};
  return {l["search_folders"], l["associated_items"], l["unreadable_folders"]};
}

// What python3-pypff finds of search folders and associated items in a file.
LeftOutCounts pypff_left_out(const std::string& path) {
  const auto r = pstb::testing::run(
      "/usr/bin/python3 " +
      pstb::testing::shell_quoted(std::string(QUELLBOX_SOURCE_DIR) + "/tests/engine/pypff_left_out.py") + " " +
      pstb::testing::shell_quoted(path));
  EXPECT_EQ(r.status, 0) << r.output;
  LeftOutCounts counts;
  std::istringstream lines(r.output);
  for (std::string key; lines >> key;) {
    std::uint64_t n = 0;
    lines >> n;
    if (key == "search_folders") counts.search_folders = n;
    if (key == "associated_items") counts.associated_items = n;
  }
  return counts;
}

// A damaged store's scan and run count what the salvage leaves behind as a
// sound store's convert counts what it leaves out, and the summary says so:
// the search folders (the OST's finder found by name), the associated items
// of the folders recovered (as the file holds them, also when a folder's
// associated contents table is lost) and a folder beside the top that
// cannot be read. python3-pypff finds as many in the sound file.
TEST(Repair, ADamagedStoreCountsWhatItLeavesOutAsASoundOneDoes) {
  struct Case {
    std::string name;
    std::function<void(pstb::BuiltStore&)> apply;
    LeftOutCounts change;  // from the sound store's: associated items fewer, folders unreadable more
    std::string summary;
  };
  const Case cases[] = {
      {"a message's property context",
       [](pstb::BuiltStore& f) { spoil_block(f, f.map.node(f.store.message("Inbox", 0)).bid_data); },
       {},
       "left out: 6 search folders, 3 associated items"},
      {"Inbox's associated contents table",
       [](pstb::BuiltStore& f) { spoil_block(f, f.map.node(with_nid_type(f.store.folder("Inbox"), 0x0F)).bid_data); },
       {},
       "left out: 6 search folders, 3 associated items"},
      {"the view folder's own properties",
       [](pstb::BuiltStore& f) { spoil_block(f, f.map.node(f.store.folder("(root)/IPM_VIEWS")).bid_data); },
       {0, 1, 1},
       "left out: 6 search folders, 2 associated items, 1 folder outside the top that cannot be read"},
  };
  const bool pypff = pypff_available();
  for (const Variant& v : {kVariants[0], kVariants[4], kVariants[7]}) {
    SCOPED_TRACE(v.label);
    const pstb::BuiltStore sound = pstb::build(store_leaving_out(v), v.layout);
    TempDir dir;
    const std::string sound_in = save(sound, dir / ("sound " + input_name(v)));
    const Result convert = run_pst({"convert", "--json", "--out", dir / "convert.pst", "--", sound_in});
    ASSERT_EQ(convert.exit, 0) << convert.out;
    const LeftOutCounts whole = left_out_of(convert.report);
    EXPECT_EQ(whole, (LeftOutCounts{6, 3, 0}));
    if (pypff) {
      EXPECT_EQ(pypff_left_out(sound_in), (LeftOutCounts{6, 3, 0}));
    }
    const Result sound_scan = run_pst({"repair", "--", sound_in});
    EXPECT_EQ(sound_scan.exit, 0) << sound_scan.out;
    EXPECT_THAT(sound_scan.out, ::testing::HasSubstr("\n  left out: 6 search folders, 3 associated items\n"));

    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      pstb::BuiltStore damaged = sound;
      c.apply(damaged);
      const std::string in = save(damaged, dir / (c.name + " " + input_name(v)));
      const LeftOutCounts expected{whole.search_folders, whole.associated_items - c.change.associated_items,
                                   whole.unreadable_folders + c.change.unreadable_folders};
      const Result scan = repair(in);
      ASSERT_TRUE(scan.report.is_object()) << scan.err;
      EXPECT_EQ(scan.report["details"]["status"], "damaged");
      EXPECT_EQ(left_out_of(scan.report), expected);
      const std::string out = dir / (c.name + " out.pst");
      const Result run = repair(in, out);
      expect_recovered(run, out, scan_of(scan.report).recoverable);
      EXPECT_EQ(left_out_of(run.report), expected);
      // What the count says stays behind is not in the output.
      const Tree tree = tree_of(out);
      for (const auto& [path, subjects] : tree) {
        for (const char* name : {"Kept", "Below", "Saved search", "Unread", "Search Root"}) {
          EXPECT_EQ(path.find(name), std::string::npos) << path;
        }
      }
      EXPECT_EQ(tree.count("Finder"), 0u);
      const auto mail_finder = tree.find("Inbox/Finder");
      EXPECT_TRUE(mail_finder != tree.end() && mail_finder->second == std::multiset<std::string>{"found"});
      const Result text = run_pst({"repair", "--", in});
      EXPECT_THAT(text.out, ::testing::HasSubstr("\n  " + c.summary + "\n"));
    }
  }
}

// What a scan lists by name: the reason a message cannot be copied, and the
// rows whose message is not in the file; and the run copies the rest.
// A folder whose own properties are lost, and with them the hierarchy
// table that would give its name: the warning still tells it apart from
// any other by its NID, never "a folder".
TEST(Repair, ALostFolderWithoutItsNameIsNamedByItsNid) {
  TempDir dir;
  const Variant& v = kVariants[0];
  pstb::BuiltStore f = pstb::build(variant_store(v), v.layout);
  const std::uint32_t inbox = f.store.folder("Inbox");
  spoil_block(f, f.map.node(inbox).bid_data);
  spoil_block(f, f.map.node((f.store.ipm_subtree & ~0x1Fu) | 0x0D).bid_data);
  const std::string in = save(f, dir / "lost.pst");
  const Result r = run_pst({"repair", "--json", "--out", dir / "repaired.pst", "--", in});
  char nid[16];
  std::snprintf(nid, sizeof nid, "0x%X", inbox);
  std::vector<std::string> about_folders;
  for (const Json& w : r.report["warnings"]) {
    const std::string text = w["message"];
    if (text.find("its own properties cannot be read") != std::string::npos) about_folders.push_back(text);
  }
  ASSERT_FALSE(about_folders.empty()) << r.out << r.report["warnings"].dump();
  for (const std::string& text : about_folders) EXPECT_FALSE(text.starts_with("a folder")) << text;
  EXPECT_TRUE(std::any_of(about_folders.begin(), about_folders.end(), [&](const std::string& t) {
    return t.starts_with("the folder " + std::string(nid) + ": ");
  })) << ::testing::PrintToString(about_folders);
}

TEST(Repair, ListsLostMessagesByNameWithTheirReason) {
  const std::pair<std::string, std::vector<std::string>> subjects_of[] = {{"Inbox", {"plain", "attached", "two"}},
                                                                          {"Inbox/Sub", {"sub one"}},
                                                                          {"Archive", {"old one", "old two"}},
                                                                          {"Archive/Old", {"oldest"}},
                                                                          {"Deleted Items", {"gone"}}};
  for (const Variant& v : {kVariants[0], kVariants[4], kVariants[6], kVariants[7]}) {
    SCOPED_TRACE(v.label);
    pstb::BuiltStore f = pstb::build(variant_store(v), v.layout);
    // A leaf of the node B-tree that holds only messages goes: its messages
    // are still listed by their folders, so they are missing.
    std::vector<std::uint32_t> lost;
    for (const auto& page : f.map.nbt.front()) {
      std::vector<std::uint32_t> in_page;
      bool only_messages = true;
      for (const auto& node : f.map.nodes) {
        if (node.entry >= page.offset && node.entry < page.offset + f.info().page_size) {
          in_page.push_back(node.nid);
          only_messages &= (node.nid & 0x1F) == 0x04;
        }
      }
      if (only_messages && !in_page.empty()) {
        lost = in_page;
        f.flip(page.offset + 40);
        break;
      }
    }
    ASSERT_FALSE(lost.empty());
    // And one message the leaf does not hold cannot be read.
    Tree recovered = kWhole;
    std::set<std::string> missing;
    std::string spoiled_folder, spoiled_subject;
    for (const auto& [folder, subjects] : subjects_of) {
      for (std::size_t i = 0; i < subjects.size(); ++i) {
        const std::uint32_t nid = f.store.message(folder, i);
        if (std::count(lost.begin(), lost.end(), nid) != 0) {
          missing.insert(subjects[i]);
        } else if (spoiled_subject.empty()) {
          spoil_block(f, f.map.node(nid).bid_data);
          spoiled_folder = folder;
          spoiled_subject = subjects[i];
        } else {
          continue;
        }
        recovered = without(recovered, folder, subjects[i]);
      }
    }
    ASSERT_FALSE(spoiled_subject.empty());
    TempDir dir;
    const std::string in = save(f, dir / input_name(v));
    const Result scan = repair(in);
    ASSERT_TRUE(scan.report.is_object()) << scan.err;
    EXPECT_EQ(scan_of(scan.report), (Scan{8 - 1 - lost.size(), 1, lost.size(), 5}));
    EXPECT_NE(scan.report.dump().find("indexes were rebuilt"), std::string::npos);
    const Json& unrecoverable = scan.report["details"]["unrecoverable_messages"];
    ASSERT_EQ(unrecoverable.size(), 1u);
    EXPECT_EQ(unrecoverable[0]["subject"], spoiled_subject);
    EXPECT_EQ(unrecoverable[0]["folder"], spoiled_folder);
    EXPECT_THAT(unrecoverable[0]["problem"]["code"].get<std::string>(), ::testing::StartsWith("PST-"));
    EXPECT_FALSE(unrecoverable[0]["problem"]["message"].get<std::string>().empty());
    std::set<std::string> listed;
    for (const Json& m : scan.report["details"]["missing_messages"]) {
      EXPECT_FALSE(m["folder"].get<std::string>().empty());
      listed.insert(m["subject"]);
    }
    EXPECT_EQ(listed, missing);

    const std::string out = dir / "out.pst";
    const Result run = repair(in, out);
    expect_recovered(run, out, 8 - 1 - lost.size());
    EXPECT_EQ(tree_of(out), recovered);
  }
}

// A message whose recipient table gives a 4-byte integer an 8-byte cell
// holding more than the integer is not whole: the scan names it with the
// reader's error, and the run copies the others.
TEST(Repair, NamesAMessageWhoseWidenedCellIsNotWhole) {
  pstb::Store s;
  pstb::Message addressed{.subject = "addressed", .body = "to Bob"};
  addressed.recipients = {{.address = {.name = "Bob", .address = "bob@example.org"}}};
  s.folders = {pstb::Folder{.name = "Inbox", .messages = {addressed, pstb::Message{.subject = "alone", .body = "x"}}}};
  s.widened_cells = {0x12};
  s.widened_fill = 0x5A;
  TempDir dir;
  const std::string in = save(pstb::build(s, pstb::Layout::Unicode512), dir / "in.pst");
  const Result scan = repair(in);
  ASSERT_TRUE(scan.report.is_object()) << scan.err;
  const Json& unrecoverable = scan.report["details"]["unrecoverable_messages"];
  ASSERT_EQ(unrecoverable.size(), 1u) << scan.out;
  EXPECT_EQ(unrecoverable[0]["subject"], "addressed");
  EXPECT_EQ(unrecoverable[0]["problem"]["code"], "PST-L005");
  EXPECT_THAT(
      unrecoverable[0]["problem"]["message"].get<std::string>(),
      ::testing::HasSubstr("column 0x0C150003 is 8 bytes wide, type needs 4; row 0x0 holds more than its 4 bytes"));
}

// Damage no table can foresee: the file cut short, random bytes over 64 KiB.
// Whatever is recovered is proven; nothing crashes.
TEST(Repair, CutShortOrOverwrittenFilesGiveAProvenOutputOrACodedError) {
  pstb::Store store = damage_store();
  for (int i = 0; i < 60; ++i) store.folders[1].messages.push_back(mail("filler " + std::to_string(i)));
  for (const Variant& v : {kVariants[1], kVariants[5], kVariants[7]}) {
    const pstb::BuiltStore sound = pstb::build(variant_store(v, store), v.layout);
    const std::uint64_t size = sound.bytes.size();
    const std::vector<std::pair<std::string, std::function<void(pstb::BuiltStore&)>>> cases = {
        {"cut to two thirds", [&](pstb::BuiltStore& f) { f.truncate(size * 2 / 3); }},
        {"cut by one page", [&](pstb::BuiltStore& f) { f.truncate(size - 512); }},
        {"random bytes over 64 KiB",
         [&](pstb::BuiltStore& f) {
           std::uint32_t x = 12345;
           for (std::uint64_t at = size / 3; at < size / 3 + 65536 && at < size; ++at) {
             x = x * 1103515245 + 12345;
             f.bytes[at] = static_cast<std::uint8_t>(x >> 16);
           }
         }},
    };
    for (const auto& [name, apply] : cases) {
      SCOPED_TRACE(v.label + ": " + name);
      pstb::BuiltStore f = sound;
      apply(f);
      TempDir dir;
      const std::string in = save(f, dir / input_name(v));
      const Result scan = repair(in);
      ASSERT_TRUE(scan.report.is_object()) << scan.err;
      if (scan.exit == 1) {
        EXPECT_FALSE(scan.report["errors"].empty());
        continue;
      }
      const Scan counts = scan_of(scan.report);
      EXPECT_LE(counts.recoverable + counts.unrecoverable + counts.missing, 68u);
      const std::string out = dir / "out.pst";
      const Result run = repair(in, out);
      expect_recovered(run, out, counts.recoverable);
    }
  }
}

TEST(Repair, SoundFilesScanAsNoDamageAndRunAsConvert) {
  TempDir dir;
  std::vector<std::string> inputs;
  for (const Variant& v : {kVariants[0], kVariants[5], kVariants[6], kVariants[7]}) {
    inputs.push_back(save(pstb::build(variant_store(v), v.layout), dir / (v.label + " " + input_name(v))));
  }
  for (const char* folder : {"pst", "ost"}) {
    for (const auto& entry : fs::directory_iterator(fs::path(QUELLBOX_SHARED_DIR) / "fixtures" / folder)) {
      if (!entry.path().filename().string().starts_with("password")) inputs.push_back(entry.path().string());
    }
  }
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    const Result scan = repair(in);
    ASSERT_EQ(scan.exit, 0) << scan.out << scan.err;
    EXPECT_EQ(scan.report["details"]["status"], "no_damage");
    EXPECT_TRUE(scan.report["details"]["unrecoverable_messages"].empty());
    EXPECT_TRUE(scan.report["details"]["missing_messages"].empty());
    const std::string out = dir / "out.pst";
    fs::remove(out);
    const Result run = repair(in, out);
    ASSERT_EQ(run.exit, 0) << run.out;
    expect_recovered(run, out, scan_of(scan.report).recoverable);
    expect_same_content(in, out);
  }
}

// A rebuild reads the whole file and then every message: both say how far
// they have come, in the lines the application parses.
TEST(Repair, DeepRecoveryTellsHowFarItHasCome) {
  pstb::BuiltStore f = pstb::build(damage_store(), pstb::Layout::Unicode512);
  f.set_u64(216, f.map.nbt_root().bid + 4).fix_header_crcs();
  TempDir dir;
  const std::string in = save(f, dir / "in.pst");
  const Result r = run_pst({"repair", "--json", "--progress", "--out", dir / "out.pst", "--", in});
  ASSERT_EQ(r.exit, 3) << r.err;
  const std::regex line("pst repair: [a-z][a-z ]*[a-z] ([0-9]+)/([0-9]+)");
  std::vector<std::string> stages;
  for (const std::string& text : r.err_lines()) {
    if (text == "pst repair: started" || text.starts_with("pst repair: finished in ")) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    EXPECT_LE(std::stoull(m[1]), std::stoull(m[2])) << text;
    const std::string name = text.substr(12, text.rfind(' ') - 12);
    if (stages.empty() || stages.back() != name) stages.push_back(name);
  }
  const std::vector<std::string> first(stages.begin(), stages.begin() + std::min<std::size_t>(stages.size(), 4));
  EXPECT_EQ(first,
            (std::vector<std::string>{"reading folders", "scanning the file", "reading messages", "copying messages"}));
}

// The scan and the run of an input that is not there, or not a PST.
TEST(Repair, InputsThatCannotBeRepairedFailWithTheirCode) {
  TempDir dir;
  const std::string text = dir / "note.pst";
  std::ofstream(text) << "not a mail store at all";
  const std::pair<std::string, std::string> cases[] = {{dir / "absent.pst", "PST-E002"}, {text, "PST-E013"}};
  for (const auto& [in, code] : cases) {
    for (bool with_out : {false, true}) {
      SCOPED_TRACE(in + (with_out ? " run" : " scan"));
      const Result r = with_out ? repair(in, dir / "out.pst") : repair(in);
      EXPECT_EQ(r.exit, 1);
      EXPECT_THAT(error_codes(r.report), ::testing::Contains(code));
      EXPECT_FALSE(fs::exists(dir / "out.pst"));
    }
  }
}

TEST(Repair, ReadpstReadsWhatWasRecovered) {
  if (!pstb::testing::tool_available("readpst")) GTEST_SKIP() << "readpst is not installed";
  const pstb::BuiltStore sound = pstb::build(damage_store(), pstb::Layout::Unicode4K);
  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.name);
    pstb::BuiltStore f = sound;
    d.apply(f);
    TempDir dir;
    const std::string out = dir / "out.pst";
    ASSERT_LE(repair(save(f, dir / "in.pst"), out).exit, 3);
    using pstb::testing::shell_quoted;
    const auto listed =
        pstb::testing::run("readpst -q -r -D -j 0 -o " + shell_quoted(dir.path().string()) + " " + shell_quoted(out) +
                           " && grep -rh '^Subject: ' " + shell_quoted(dir.path().string()) + " | sort");
    ASSERT_EQ(listed.status, 0) << listed.output;
    std::size_t subjects = 0;
    for (std::size_t at = 0; (at = listed.output.find("Subject: ", at)) != std::string::npos; ++at) ++subjects;
    EXPECT_EQ(subjects, d.scan.recoverable) << listed.output;
  }
}

// The subjects of the top-level items pffexport writes for `in` in its
// recovery mode, from its export and its recovered trees alike; items
// inside attachments are left out.
std::multiset<std::string> pffexport_subjects(const std::string& in, const fs::path& dir) {
  using pstb::testing::shell_quoted;
  const std::string target = (dir / "pff").string();
  pstb::testing::run("pffexport -q -m all -t " + shell_quoted(target) + " " + shell_quoted(in));
  std::multiset<std::string> subjects;
  for (const char* tree : {".export", ".recovered"}) {
    if (!fs::exists(target + tree)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(target + tree)) {
      if (entry.path().filename() != "OutlookHeaders.txt") continue;
      if (entry.path().string().find("/Attachments/") != std::string::npos) continue;
      std::istringstream lines(pstb::testing::read_text(entry.path()));
      for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("Subject:")) continue;
        const std::size_t start = line.find_first_not_of(" \t", 8);
        subjects.insert(start == std::string::npos ? "" : line.substr(start));
        break;
      }
    }
  }
  return subjects;
}

// What pffexport's recovery mode finds in each damaged file, against what
// we recover: every message it reads that our scan does not list as damaged
// is one we copied. What only one side finds is printed.
TEST(Repair, RecoversEveryMessagePffexportFindsIntact) {
  if (!pstb::testing::tool_available("pffexport")) GTEST_SKIP() << "pffexport is not installed";
  auto named = [](const std::multiset<std::string>& subjects) {
    std::string out;
    for (const std::string& s : subjects) out += (out.empty() ? "" : ", ") + s;
    return out.empty() ? std::string("none") : out;
  };
  for (const Variant& v : {kVariants[0], kVariants[3], kVariants[7]}) {
    const pstb::BuiltStore sound = pstb::build(variant_store(v), v.layout);
    for (const Damage& d : damages()) {
      SCOPED_TRACE(v.label + ": " + d.name);
      if (d.rewrites_block && v.ost && v.layout == pstb::Layout::Unicode4K) continue;
      pstb::BuiltStore f = sound;
      d.apply(f);
      TempDir dir;
      const std::string in = save(f, dir / input_name(v));
      const std::string out = dir / "out.pst";
      const Result run = repair(in, out);
      ASSERT_LE(run.exit, 3) << run.out;
      std::multiset<std::string> ours, damaged;
      for (const auto& [folder, subjects] : tree_of(out)) ours.insert(subjects.begin(), subjects.end());
      for (const Json& m : run.report["details"]["unrecoverable_messages"]) damaged.insert(m["subject"]);
      const std::multiset<std::string> theirs = pffexport_subjects(in, dir.path());
      std::multiset<std::string> only_theirs, only_ours;
      std::set_difference(theirs.begin(), theirs.end(), ours.begin(), ours.end(),
                          std::inserter(only_theirs, only_theirs.end()));
      std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(),
                          std::inserter(only_ours, only_ours.end()));
      std::cout << "[ pffexport -m all ] " << v.label << ", " << d.name << ": it finds " << theirs.size()
                << ", we recover " << ours.size() << "; only it: " << named(only_theirs)
                << "; only we: " << named(only_ours) << "\n";
      for (const std::string& subject : theirs) {
        if (!damaged.contains(subject)) {
          EXPECT_TRUE(ours.contains(subject)) << subject;
        }
      }
    }
  }
}

}  // namespace
}  // namespace pst::engine::testing

namespace pst::engine::testing {
namespace {

std::multiset<std::string> all_subjects(const Tree& tree) {
  std::multiset<std::string> subjects;
  for (const auto& [folder, s] : tree) subjects.insert(s.begin(), s.end());
  return subjects;
}

bool includes(const std::multiset<std::string>& big, const std::multiset<std::string>& small) {
  return std::includes(big.begin(), big.end(), small.begin(), small.end());
}

// Scan and run of one damaged file agree: both fail, or the run copies
// exactly what the scan calls recoverable, proven; and every message that
// pffexport's recovery mode finds in it, and our scan does not list as
// damaged, is one we copied. Answers the subjects copied.
std::multiset<std::string> expect_scan_and_run_agree(const std::string& in, const fs::path& dir) {
  const Result scan = repair(in);
  EXPECT_TRUE(scan.report.is_object()) << scan.err;
  const std::string out = (dir / "out.pst").string();
  fs::remove(out);
  const Result run = repair(in, out);
  EXPECT_TRUE(run.report.is_object()) << run.err;
  if (!scan.report.is_object() || !run.report.is_object()) return {};
  if (scan.exit == 1) {
    EXPECT_EQ(run.exit, 1) << run.out;
    return {};
  }
  const Scan counts = scan_of(scan.report);
  EXPECT_EQ(scan_of(run.report), counts);
  EXPECT_EQ(run.report["details"], scan.report["details"]);
  expect_warnings_within(scan.report, run.report);
  expect_recovered(run, out, counts.recoverable);
  const std::multiset<std::string> ours = all_subjects(tree_of(out));
  // The recoverable count holds the items of the folders beside the top too
  // (free/busy data), which the personal folders' tree does not list.
  EXPECT_EQ(ours.size() + messages_beside_top(open_for_test(out)), counts.recoverable);
  if (pstb::testing::tool_available("pffexport")) {
    std::set<std::string> damaged;
    for (const Json& m : run.report["details"]["unrecoverable_messages"]) damaged.insert(m["subject"]);
    for (const std::string& subject : pffexport_subjects(in, dir)) {
      if (!damaged.contains(subject)) {
        EXPECT_TRUE(ours.contains(subject)) << "pffexport finds " << subject;
      }
    }
  }
  return ours;
}

// Builder stores cut at many lengths, in v23, v36 and the OST layout.
TEST(Repair, ScanAndRunAgreeOnFilesCutAtManyLengths) {
  pstb::Store store = damage_store();
  for (int i = 0; i < 24; ++i) store.folders[1].messages.push_back(mail("filler " + std::to_string(i)));
  for (const Variant& v : {kVariants[2], kVariants[4], kVariants[6], kVariants[7]}) {
    const pstb::BuiltStore sound = pstb::build(variant_store(v, store), v.layout);
    const std::uint64_t size = sound.bytes.size();
    for (std::uint64_t k = 2; k <= 24; k += 2) {
      const std::uint64_t cut = k == 24 ? size - 1 : size * k / 24;
      SCOPED_TRACE(v.label + ": cut at " + std::to_string(cut) + " of " + std::to_string(size));
      pstb::BuiltStore f = sound;
      f.truncate(cut);
      TempDir dir;
      (void)expect_scan_and_run_agree(save(f, dir / input_name(v)), dir.path());
    }
  }
}

// The node B-tree leaves of a v23 file's live tree, in key order, each with
// the NIDs it holds; and the block B-tree's leaves.
struct Leaves {
  std::vector<std::pair<std::uint64_t, std::vector<std::uint32_t>>> nodes;
  std::vector<std::uint64_t> blocks;
};
Leaves live_leaves(const std::vector<std::uint8_t>& b) {
  auto u64 = [&](std::uint64_t at) {
    std::uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = (v << 8) | b[at + k];
    return v;
  };
  Leaves leaves;
  auto walk = [&](auto& self, std::uint64_t ib, bool nbt, int depth) -> void {
    if (depth > 8 || ib + 512 > b.size()) return;
    const std::size_t count = b[ib + 488], size = b[ib + 490], level = b[ib + 491];
    if (level > 0) {
      for (std::size_t i = 0; i < count; ++i) self(self, u64(ib + i * size + 16), nbt, depth + 1);
    } else if (nbt) {
      std::vector<std::uint32_t> nids;
      for (std::size_t i = 0; i < count; ++i) nids.push_back(static_cast<std::uint32_t>(u64(ib + i * size)));
      leaves.nodes.emplace_back(ib, std::move(nids));
    } else {
      leaves.blocks.push_back(ib);
    }
  };
  walk(walk, u64(224), true, 0);
  walk(walk, u64(240), false, 0);
  return leaves;
}

// A store our convert wrote, cut short as a full disk or a stopped copy
// leaves it: the store node, root folder and name-to-ID map lie before the
// mail, and every page of the message index among the mail it names, so
// repair recovers each message whose index page the kept bytes still hold
// (all but the last page's worth before the cut) in its folder: each folder
// is named by an index page before its first message.
TEST(Repair, AConvertOutputCutShortGivesBackTheMailBeforeTheCut) {
  pstb::Store store;
  store.name = "Cut copy";
  store.name_to_id_map = two_name_map();
  pstb::Folder inbox{.name = "Inbox"}, archive{.name = "Archive"};
  pstb::Folder sub{.name = "Sub"};
  for (int i = 0; i < 300; ++i) {
    pstb::Message m = mail("message " + std::to_string(i));
    *m.body += std::string(static_cast<std::size_t>(500 + i * 37 % 4000), 'x');
    if (i % 10 == 0)
      m.attachments.push_back({.filename = "a.bin",
                               .data = pattern(20000, static_cast<std::uint8_t>(i)),
                               .mime = "application/octet-stream"});
    (i % 50 == 49 ? store.top_messages
     : i % 3 == 0 ? inbox.messages
     : i % 3 == 1 ? archive.messages
                  : sub.messages)
        .push_back(m);
  }
  inbox.folders.push_back(sub);
  store.folders = {inbox, archive};
  TempDir dir;
  const std::string built = save(pstb::build(store, pstb::Layout::Unicode4K), dir / "built.pst");
  const std::string whole = dir / "whole.pst";
  ASSERT_EQ(run_pst({"convert", "--json", "--out", whole, "--", built}).exit, 0);
  const std::string text = pstb::testing::read_text(whole);
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  const Leaves leaves = live_leaves(bytes);
  // Each message of the whole copy: its folder's path ("" for the top) and subject.
  std::map<std::uint32_t, std::pair<std::string, std::string>> messages;
  const OpenedFile sound = open_for_test(whole);
  ASSERT_TRUE(sound.file);
  std::map<std::string, const StoreFolder*> folders;
  collect(sound.store.folders, "", folders);
  for (const auto& [path, folder] : folders) {
    for (std::uint32_t nid : folder->messages) messages[nid].first = path;
  }
  for (const NodeEntry& e : sound.file->nodes()) {
    if ((e.nid & 0x1F) != 0x04) continue;
    auto ctx = open_node_properties(*sound.file, e.nid, "message");
    ASSERT_TRUE(ctx);
    messages[e.nid].second = strip_subject_prefix(pc_get_text(*ctx, 0x0037).value_or(""));
  }
  const struct {
    const char* name;
    std::uint64_t percent;
    std::uint64_t at_least;  // what the kept bytes hold, at the least
  } cuts[] = {{"cut at 90 %", 90, 250}, {"cut at 50 %", 50, 130}};
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.name);
    const std::uint64_t length = bytes.size() * cut.percent / 100;
    // The messages of the node index pages before the cut, where they were.
    Tree expected;
    std::uint64_t indexed = 0;
    for (const auto& [ib, nids] : leaves.nodes) {
      if (ib + 512 > length) continue;
      for (std::uint32_t nid : nids) {
        if ((nid & 0x1F) != 0x04) continue;
        ++indexed;
        expected[messages.at(nid).first].insert(messages.at(nid).second);
      }
    }
    EXPECT_GE(indexed, cut.at_least);
    EXPECT_TRUE(expected.contains("")) << "some of the top's own";
    const std::string in = dir / (std::to_string(cut.percent) + ".pst");
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(length));
    const Result scan = repair(in);
    ASSERT_TRUE(scan.report.is_object()) << scan.err;
    EXPECT_EQ(scan_of(scan.report).recoverable, indexed);
    EXPECT_EQ(scan_of(scan.report).unrecoverable, 0u);
    const std::string out = dir / (std::to_string(cut.percent) + "-out.pst");
    const Result run = repair(in, out);
    expect_recovered(run, out, indexed);
    Tree got = tree_of(out);
    std::erase_if(got, [](const auto& f) { return f.second.empty(); });
    // tree_of leaves out the top's own messages: they are what the folders
    // do not hold.
    const std::uint64_t top = expected[""].size();
    expected.erase("");
    EXPECT_EQ(got, expected);
    std::uint64_t in_folders = 0;
    for (const auto& [folder, subjects] : got) in_folders += subjects.size();
    EXPECT_EQ(indexed - in_folders, top);
  }
}

// Real stores, copied, with their live node B-tree leaf that holds the
// message store zeroed, their first block B-tree leaf zeroed, and cut at
// several lengths: scan and run agree, and every message whose node entry
// and blocks are intact comes back, as our reader and pffexport read it in
// the sound file.
TEST(Repair, RealStoresRecoverEveryIntactMessage) {
  std::vector<fs::path> inputs;
  for (const char* folder : {"pst", "ost"}) {
    for (const auto& entry : fs::directory_iterator(fs::path(QUELLBOX_SHARED_DIR) / "fixtures" / folder)) {
      if (!entry.path().filename().string().starts_with("password")) inputs.push_back(entry.path());
    }
  }
  std::sort(inputs.begin(), inputs.end());
  const bool pffexport = pstb::testing::tool_available("pffexport");
  for (const fs::path& sound_path : inputs) {
    const std::string sound_text = pstb::testing::read_text(sound_path);
    const std::vector<std::uint8_t> sound(sound_text.begin(), sound_text.end());
    ASSERT_EQ(sound[10], 23) << sound_path;  // every real store here has 512-byte pages
    const Leaves leaves = live_leaves(sound);
    ASSERT_FALSE(leaves.nodes.empty() || leaves.blocks.empty()) << sound_path;
    const OpenedFile whole = open_for_test(sound_path);
    ASSERT_TRUE(whole.file) << sound_path;
    // Each message of the sound file: its subject and NID.
    std::vector<std::pair<std::string, std::uint32_t>> messages;
    {
      std::map<std::string, const StoreFolder*> folders;
      collect(whole.store.folders, "", folders);
      for (const auto& [name, folder] : folders) {
        for (std::uint32_t nid : folder->messages) {
          auto ctx = open_node_properties(*whole.file, nid, "message");
          messages.emplace_back(ctx ? strip_subject_prefix(pc_get_text(*ctx, 0x0037).value_or("")) : "", nid);
        }
      }
    }
    TempDir sound_dir;
    const Listing pff_sound = pffexport ? pffexport_listing(sound_path.string(), sound_dir.path()) : Listing{};
    std::multiset<std::string> pff_sound_lines;
    for (const auto& [folder, lines] : pff_sound) pff_sound_lines.insert(lines.begin(), lines.end());

    std::uint64_t store_leaf = 0;
    for (const auto& [ib, nids] : leaves.nodes) {
      if (std::count(nids.begin(), nids.end(), 0x21u)) store_leaf = ib;
    }
    struct Case {
      std::string name;
      std::vector<std::uint8_t> bytes;
      std::function<bool(std::uint32_t)> intact;  // a message NID whose node and blocks are all there
    };
    std::vector<Case> cases;
    auto node_leaf = [&](std::uint32_t nid) {
      for (const auto& [ib, nids] : leaves.nodes) {
        if (std::count(nids.begin(), nids.end(), nid)) return ib;
      }
      return std::uint64_t{0};
    };
    {
      Case c{"live node B-tree leaf of the store zeroed", sound, {}};
      std::fill_n(c.bytes.begin() + static_cast<std::ptrdiff_t>(store_leaf), 512, 0);
      c.intact = [&, store_leaf](std::uint32_t nid) { return node_leaf(nid) != store_leaf; };
      cases.push_back(std::move(c));
    }
    {
      Case c{"first block B-tree leaf zeroed", sound, [](std::uint32_t) { return true; }};
      std::fill_n(c.bytes.begin() + static_cast<std::ptrdiff_t>(leaves.blocks.front()), 512, 0);
      cases.push_back(std::move(c));
    }
    for (std::uint64_t cut :
         {sound.size() / 4 + 77, sound.size() / 2, sound.size() * 3 / 4 / 512 * 512, sound.size() - 512}) {
      Case c{"cut at " + std::to_string(cut),
             std::vector<std::uint8_t>(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(cut)),
             {}};
      c.intact = [&, cut](std::uint32_t nid) {
        const std::uint64_t leaf = node_leaf(nid);
        if (leaf == 0 || leaf + 512 > cut) return false;
        // Its blocks all lie before the cut: it reads whole from the cut
        // bytes through the sound file's own indexes.
        auto source = std::make_unique<MemorySource>(
            std::vector<std::uint8_t>(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(cut)));
        const PstFile cut_file =
            PstFile::assemble(std::move(source), whole.file->header(), whole.file->options(), whole.file->nodes(),
                              whole.file->blocks(), whole.file->btree_pages());
        return read_node_tree(cut_file, nid, cut_file.options()).has_value();
      };
      cases.push_back(std::move(c));
    }

    TempDir kept;  // every case's output, for one pypff run
    std::vector<std::string> outputs;
    std::vector<std::uint64_t> copied;
    for (const Case& c : cases) {
      SCOPED_TRACE(sound_path.filename().string() + ": " + c.name);
      TempDir dir;
      const fs::path in = dir / sound_path.filename();
      std::ofstream(in, std::ios::binary)
          .write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
      const std::multiset<std::string> ours = expect_scan_and_run_agree(in.string(), dir.path());
      std::multiset<std::string> expected, all;
      for (const auto& [subject, nid] : messages) {
        all.insert(subject);
        if (c.intact(nid)) expected.insert(subject);
      }
      EXPECT_TRUE(includes(ours, expected)) << ours.size() << " recovered of " << expected.size() << " intact";
      EXPECT_TRUE(includes(all, ours));
      // pffexport reads each message we copied as it reads it in the sound file.
      if (pffexport && !ours.empty()) {
        const Listing pff_out = pffexport_listing(dir / "out.pst", dir.path());
        std::multiset<std::string> lines;
        for (const auto& [folder, l] : pff_out) lines.insert(l.begin(), l.end());
        // It exports mail with its headers; contacts and lists it leaves out of this listing.
        EXPECT_LE(lines.size(), ours.size());
        EXPECT_TRUE(includes(pff_sound_lines, lines));
      }
      if (!ours.empty()) {
        outputs.push_back(kept / (std::to_string(outputs.size()) + ".pst"));
        fs::copy_file(dir / "out.pst", outputs.back());
        copied.push_back(ours.size());
      }
    }
    // python3-pypff opens each output and finds every message copied.
    if (pypff_available() && !outputs.empty()) {
      const std::vector<Listing> listings = pypff_listings(outputs);
      for (std::size_t i = 0; i < outputs.size(); ++i) {
        std::uint64_t n = 0;
        for (const auto& [folder, lines] : listings[i]) n += lines.size();
        EXPECT_EQ(n, copied[i]) << sound_path << ": output " << i;
      }
    }
  }
}

// A real store's copy with its first block B-tree leaf zeroed, so its
// indexes are rebuilt from a scan: the damaged scan and run leave out as
// many search folders and associated items as python3-pypff finds in the
// sound file, and as many as its sound scan counts.
TEST(Repair, ARealDamagedStoreLeavesOutWhatPypffFinds) {
  const fs::path sound_path = fs::path(QUELLBOX_SHARED_DIR) / "fixtures" / "pst" / "outlook-3mb.pst";
  const std::string sound_text = pstb::testing::read_text(sound_path);
  std::vector<std::uint8_t> bytes(sound_text.begin(), sound_text.end());
  const Leaves leaves = live_leaves(bytes);
  ASSERT_FALSE(leaves.blocks.empty());
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(leaves.blocks.front()), 512, 0);
  TempDir dir;
  const fs::path in = dir / "outlook-3mb.pst";
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Six search folders: one under the finder, five beside the top; ten
  // associated items: Inbox's two, Calendar's four, IPM_COMMON_VIEWS' four.
  const LeftOutCounts expected{6, 10, 0};
  if (pypff_available()) {
    EXPECT_EQ(pypff_left_out(sound_path.string()), expected);
  }
  EXPECT_EQ(left_out_of(repair(sound_path.string()).report), expected);
  const Result scan = repair(in.string());
  ASSERT_TRUE(scan.report.is_object()) << scan.err;
  EXPECT_EQ(scan.report["details"]["status"], "damaged");
  EXPECT_NE(scan.report.dump().find("indexes were rebuilt"), std::string::npos);
  EXPECT_EQ(left_out_of(scan.report), expected);
  const std::string out = dir / "out.pst";
  const Result run = repair(in.string(), out);
  expect_recovered(run, out, scan_of(scan.report).recoverable);
  EXPECT_EQ(left_out_of(run.report), expected);
}

}  // namespace
}  // namespace pst::engine::testing

namespace pst::engine::testing {
namespace {

// A store whose check passes but one of whose messages cannot be read: every
// other tool refuses it, naming that message, and points to Repair; Repair
// recovers every other message, and its output goes through every tool.
TEST(Repair, NoCircleForAStoreTheCheckPassesButCannotReadWhole) {
  for (const Variant& v : {kVariants[1], kVariants[4], kVariants[6]}) {
    SCOPED_TRACE(v.label);
    pstb::BuiltStore f = pstb::build(variant_store(v), v.layout);
    for (const Damage& d : damages()) {
      if (d.check_passes) d.apply(f);
    }
    TempDir dir;
    const std::string in = save(f, dir / input_name(v));
    ASSERT_EQ(inspect_path(in, make_open_options()).errors_total, 0u);
    const std::string second = save(pstb::build(variant_store(v), v.layout), dir / ("second " + input_name(v)));
    const std::vector<std::vector<std::string>> tools = {
        {"convert", "--json", "--out", dir / "c.pst"},
        {"split", "--json", "--max-items", "3", "--out", dir / "parts"},
        {"dedup", "--json", "--mode", "exact", "--scope", "store", "--out", dir / "d.pst"},
        {"merge", "--json", "--folders", "merge", "--out", dir / "m.pst"}};
    for (std::vector<std::string> args : tools) {
      SCOPED_TRACE(args.front());
      fs::create_directories(dir / "parts");
      args.push_back("--");
      args.push_back(in);
      if (args.front() == "merge") args.push_back(second);
      const Result r = run_pst(args);
      EXPECT_EQ(r.exit, 1) << r.out;
      ASSERT_TRUE(r.report.is_object()) << r.err;
      EXPECT_THAT(error_codes(r.report), ::testing::Contains("PST-E003"));
      std::string named;
      for (const Json& e : r.report["errors"]) {
        if (e["code"] == "PST-E003") named = e.value("item", "");
      }
      EXPECT_THAT(named, ::testing::StartsWith("Inbox: message 0x"));
    }

    const Result scan = repair(in);
    EXPECT_EQ(scan.exit, 3);
    EXPECT_EQ(scan.report["details"]["status"], "damaged");
    const std::string out = dir / "repaired.pst";
    const Result run = repair(in, out);
    expect_recovered(run, out, 7);
    EXPECT_EQ(run.exit, 3);
    for (std::vector<std::string> args : tools) {
      SCOPED_TRACE("repaired, " + args.front());
      fs::remove_all(dir / "parts");
      fs::create_directories(dir / "parts");
      for (const char* o : {"c.pst", "d.pst", "m.pst"}) fs::remove(dir / o);
      args.push_back("--");
      args.push_back(out);
      if (args.front() == "merge") args.push_back(second);
      const Result r = run_pst(args);
      EXPECT_EQ(r.exit, 0) << r.out;
    }
    const Result again = repair(out);
    EXPECT_EQ(again.exit, 0);
    EXPECT_EQ(again.report["details"]["status"], "no_damage");
  }
}

}  // namespace
}  // namespace pst::engine::testing

namespace pst::engine::testing {
namespace {

// What a person reads: the scan's counts and the lost messages by folder
// and subject (the prefix marker gone), plurals, a dry run's "would be
// written", each error once and its code once.
TEST(Repair, TheSummarySaysWhatWasFoundAndLost) {
  using ::testing::HasSubstr;
  pstb::Store store = damage_store();
  store.folders[0].messages[0].subject = "\x01\x01plain";
  pstb::BuiltStore f = pstb::build(store, pstb::Layout::Unicode512);
  spoil_block(f, f.map.node(f.store.message("Inbox", 0)).bid_data);
  TempDir dir;
  const std::string in = save(f, dir / "in.pst");

  const Result json = repair(in);
  ASSERT_TRUE(json.report.is_object()) << json.err;
  ASSERT_EQ(json.report["details"]["unrecoverable_messages"].size(), 1u);
  EXPECT_EQ(json.report["details"]["unrecoverable_messages"][0]["subject"], "plain");
  for (const Json& w : json.report["warnings"]) {
    EXPECT_FALSE(w["message"].get<std::string>().starts_with(w["code"].get<std::string>())) << w.dump();
  }

  const Result scan = run_pst({"repair", "--", in});
  EXPECT_EQ(scan.exit, 3);
  EXPECT_THAT(scan.out,
              HasSubstr("scan: damaged; 7 messages recoverable, 1 unrecoverable, 0 missing; 5 folders readable"));
  EXPECT_THAT(scan.out, HasSubstr("cannot be recovered: Inbox: plain (PST-"));
  EXPECT_THAT(scan.out, HasSubstr("1 message cannot be recovered (Inbox: plain); the report lists it"));
  EXPECT_THAT(scan.out, ::testing::Not(HasSubstr(" written")));
  EXPECT_FALSE(std::regex_search(scan.out, std::regex("(PST-[A-Z][0-9]+): \\1")));

  const Result sound =
      run_pst({"repair", "--", save(pstb::build(damage_store(), pstb::Layout::Unicode512), dir / "sound.pst")});
  EXPECT_EQ(sound.exit, 0);
  EXPECT_THAT(sound.out, HasSubstr("scan: no damage; 8 messages recoverable in 5 folders"));

  const Result dry = run_pst({"convert", "--dry-run", "--out", dir / "c.pst", "--", dir / "sound.pst"});
  EXPECT_THAT(dry.out, HasSubstr("8 read, 8 would be written"));

  // An error: in the summary once, not again on standard error.
  const Result failed = run_pst({"convert", "--out", dir / "c.pst", "--", in});
  EXPECT_EQ(failed.exit, 1);
  EXPECT_THAT(failed.out, HasSubstr("error PST-E003: "));
  EXPECT_THAT(failed.err, ::testing::Not(HasSubstr("PST-E003")));
  EXPECT_FALSE(std::regex_search(failed.out, std::regex("(PST-[A-Z][0-9]+): \\1")));
  const Result failed_json = run_pst({"convert", "--json", "--out", dir / "c.pst", "--", in});
  std::size_t lines = 0;
  for (const std::string& line : failed_json.err_lines()) lines += line.find("PST-E003") != std::string::npos;
  EXPECT_EQ(lines, 1u);

  // A dedup preview lists its duplicates; a merge names the input it skips.
  pstb::Store twice = damage_store();
  twice.folders[1].messages.push_back(twice.folders[1].messages[0]);
  const std::string doubled = save(pstb::build(twice, pstb::Layout::Unicode512), dir / "twice.pst");
  const Result preview = run_pst({"dedup", "--mode", "exact", "--scope", "store", "--", doubled});
  EXPECT_EQ(preview.exit, 0) << preview.out;
  EXPECT_THAT(preview.out, HasSubstr("1 duplicate found in 1 group"));
  EXPECT_THAT(preview.out, HasSubstr("kept Archive: old one; 1 copy in Archive"));
  const Result merged = run_pst(
      {"merge", "--folders", "merge", "--on-error", "skip", "--out", dir / "m.pst", "--", dir / "sound.pst", in});
  EXPECT_EQ(merged.exit, 3) << merged.out;
  EXPECT_THAT(merged.out, HasSubstr("skipped: the input is damaged and is left out of the merge (" + in + ")"));

  // Help: value names, defaults, what split needs.
  const Result split = run_pst({"split", "--help"});
  EXPECT_THAT(split.out, HasSubstr("--out DIR"));
  EXPECT_THAT(split.out, HasSubstr("needs one of --by, --max-size, --max-items"));
  EXPECT_THAT(split.out, HasSubstr("(default: one group, cut by size or count alone)"));
  EXPECT_THAT(run_pst({"repair", "--help"}).out, HasSubstr("--out FILE"));
  EXPECT_THAT(run_pst({"merge", "--help"}).out, HasSubstr("(default: stop)"));
}

}  // namespace
}  // namespace pst::engine::testing

namespace pst::engine::testing {
namespace {

std::vector<fs::path> real_stores() {
  std::vector<fs::path> inputs;
  for (const char* folder : {"pst", "ost", "corpus/pst"}) {
    for (const auto& entry : fs::directory_iterator(fs::path(QUELLBOX_SHARED_DIR) / "fixtures" / folder)) {
      if (!entry.path().filename().string().starts_with("password")) inputs.push_back(entry.path());
    }
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

bool has_counts(const Json& report) {
  return report.is_object() && report.contains("details") && report["details"].is_object() &&
         report["details"].contains("counts");
}

// `bytes` as a file of `path`'s name in `dir`.
fs::path copy_with(const TempDir& dir, const fs::path& path, const std::string& bytes) {
  const fs::path out = dir / path.filename();
  std::ofstream(out, std::ios::binary) << bytes;
  return out;
}

// Real files hold many older B-tree pages, some of them roots no page names
// any more, some with higher BIDs than pages of the live tree: a header
// whose CRC fails but whose roots are the live ones keeps them, and the
// scan finds what the sound file holds.
TEST(Repair, RealStoresWithABadHeaderCrcKeepTheirLiveRoots) {
  for (const fs::path& path : real_stores()) {
    SCOPED_TRACE(path.string());
    const Result sound = repair(path.string());
    if (!has_counts(sound.report)) continue;  // not a store we read
    std::string bytes = pstb::testing::read_text(path);
    bytes[4] = static_cast<char>(bytes[4] ^ 0xFF);
    TempDir dir;
    const fs::path in = copy_with(dir, path, bytes);
    const Result scan = repair(in.string());
    ASSERT_TRUE(scan.report.is_object()) << scan.err;
    const Scan want = scan_of(sound.report), got = scan_of(scan.report);
    EXPECT_EQ(got.recoverable, want.recoverable);
    EXPECT_EQ(got.unrecoverable + got.missing, 0u);
    EXPECT_THAT(warning_texts(scan.report), ::testing::Not(::testing::Contains(::testing::HasSubstr("older state"))));
  }
}

// A real store cut to its first third: what the scan counts (recovered,
// unrecoverable or missing) is at least every message readpst still reads,
// the run recovers exactly the recoverable ones, and a message a lost
// folder's table names is listed by that folder's name.
TEST(Repair, RealStoresCutToAThirdCountWhatTheyStillName) {
  const bool readpst = pstb::testing::tool_available("readpst");
  for (const fs::path& path : real_stores()) {
    SCOPED_TRACE(path.string());
    std::string bytes = pstb::testing::read_text(path);
    if (bytes.size() < 564 || bytes.compare(0, 4, "!BDN") != 0) continue;
    bytes.resize(bytes.size() / 3);
    TempDir dir;
    const fs::path in = copy_with(dir, path, bytes);
    const Result scan = repair(in.string());
    ASSERT_TRUE(scan.report.is_object()) << scan.err;
    if (!has_counts(scan.report)) continue;  // nothing of a store left
    const Scan counted = scan_of(scan.report);
    EXPECT_EQ(scan.report["details"]["missing_messages"].size(), counted.missing);
    if (readpst) {
      const fs::path out_dir = dir / "readpst";
      fs::create_directories(out_dir);
      (void)pstb::testing::run("readpst -q -D -S -o " + pstb::testing::shell_quoted(out_dir.string()) + " " +
                               pstb::testing::shell_quoted(in.string()) + " >/dev/null 2>&1");
      std::uint64_t read = 0;
      for (const auto& e : fs::recursive_directory_iterator(out_dir))
        read += e.is_regular_file() && e.path().filename().string().find('-') == std::string::npos;
      EXPECT_GE(counted.recoverable, read);
    }
    const fs::path out = dir / "out.pst";
    const Result run = repair(in.string(), out.string());
    ASSERT_TRUE(run.report.is_object()) << run.err;
    EXPECT_EQ(scan_of(run.report), counted);
    if (counted.recoverable > 0) expect_recovered(run, out.string(), counted.recoverable);
  }
}

}  // namespace
}  // namespace pst::engine::testing
