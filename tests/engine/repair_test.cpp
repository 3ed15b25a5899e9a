// repair through the real executable: a table of builder damages, each with
// the scan's counts and the tree the run recovers, in both layouts and every
// encoding; sound files (builder and real) scan as "no_damage" and their run
// equals convert; every output checks "passed" and is read by readpst.
#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <regex>
#include <iostream>
#include <sstream>
#include <set>

#include "../builder-tests/external.h"
#include "engine_harness.h"
#include "pst/format/messaging/node.h"
#include "pst/format/messaging/properties.h"
#include "pstb/store.h"
#include "store_compare.h"

namespace pst::engine::testing {
namespace {

pstb::Bytes pattern(std::size_t size, std::uint8_t seed) {
  pstb::Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
  return b;
}

pstb::Message mail(const std::string& subject) {
  pstb::Message m;
  m.subject = subject;
  m.body = "text of " + subject;
  m.sender = {.name = "Ann Archer", .address = "ann@example.com"};
  m.recipients.push_back({.address = {.name = "Bob", .address = "bob@example.com"}});
  m.delivery_time = pstb::filetime_from_unix(1714521600);
  return m;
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
  attached.attachments.push_back({.filename = "big.bin", .data = pattern(70000, 3), .mime = "application/octet-stream"});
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

// Folder path -> message subjects, sorted, of the output as our reader reads it.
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
      if (ctx) subjects.insert(pc_get_text(*ctx, 0x0037).value_or(""));
    }
  }
  return tree;
}

using Tree = std::map<std::string, std::multiset<std::string>>;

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
  Tree tree;        // what the run recovers
  bool rebuilt = false;  // the indexes come from a scan of the file
};

Tree without(Tree tree, const std::string& folder, const std::string& subject) {
  tree[folder].erase(tree[folder].find(subject));
  return tree;
}

std::vector<Damage> damages() {
  std::vector<Damage> table;
  const Scan all{8, 0, 0, 5};
  table.push_back({"a message's property context",
                   [](pstb::BuiltStore& f) { spoil_block(f, f.map.node(f.store.message("Inbox", 0)).bid_data); },
                   {7, 1, 0, 5}, without(kWhole, "Inbox", "plain")});
  table.push_back({"a recipients table",
                   [](pstb::BuiltStore& f) {
                     const auto& node = f.map.node(f.store.message("Inbox", 2));
                     spoil_block(f, subnode(subnodes_of(f, node.bid_sub), 0x12).data);
                   },
                   {7, 1, 0, 5}, without(kWhole, "Inbox", "two")});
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
                   {7, 1, 0, 5}, without(kWhole, "Inbox", "attached")});
  table.push_back({"a subnode tree",
                   [](pstb::BuiltStore& f) { spoil_block(f, f.map.node(f.store.message("Inbox", 2)).bid_sub); },
                   {7, 1, 0, 5}, without(kWhole, "Inbox", "two")});
  table.push_back({"a folder's contents table",
                   [](pstb::BuiltStore& f) {
                     spoil_block(f, f.map.node((f.store.folder("Archive") & ~0x1Fu) | 0x0E).bid_data);
                   },
                   all, kWhole});
  table.push_back({"a folder's hierarchy table",
                   [](pstb::BuiltStore& f) {
                     spoil_block(f, f.map.node((f.store.folder("Inbox") & ~0x1Fu) | 0x0D).bid_data);
                   },
                   all, kWhole});
  table.push_back({"a folder's own properties",
                   [](pstb::BuiltStore& f) { spoil_block(f, f.map.node(f.store.folder("Inbox")).bid_data); },
                   {8, 0, 0, 4},
                   {{"Recovered folders", {}},
                    {"Recovered folders/Sub", {"sub one"}},
                    {"Recovered items", {"plain", "attached", "two"}},
                    {"Archive", {"old one", "old two"}},
                    {"Archive/Old", {"oldest"}},
                    {"Deleted Items", {"gone"}}}});
  table.push_back({"a block B-tree root",
                   [](pstb::BuiltStore& f) { f.flip(f.map.bbt_root().offset + 3); },
                   all, kWhole, true});
  table.push_back({"a block B-tree root outside the file",
                   [](pstb::BuiltStore& f) { f.set_u64(240, f.bytes.size() + 4096).fix_header_crcs(); },
                   all, kWhole, true});
  table.push_back({"a node B-tree root whose BID is not its page's",
                   [](pstb::BuiltStore& f) { f.set_u64(216, f.map.nbt_root().bid + 4).fix_header_crcs(); },
                   all, kWhole, true});
  table.push_back({"the header's CRC",
                   [](pstb::BuiltStore& f) { f.flip(4); },
                   all, kWhole});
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
  std::string command = "/usr/bin/python3 " +
                        pstb::testing::shell_quoted(std::string(QUELLBOX_SOURCE_DIR) + "/tests/engine/pypff_summary.py");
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
    for (const std::string& subject : subjects) lines.insert(by_subject.contains(subject) ? by_subject[subject] : "'" + subject + "' not in the sound file");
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

      const std::string out = outputs / (std::to_string(recovered.size()) + ".pst");
      const Result run = repair(in, out);
      expect_recovered(run, out, d.scan.recoverable);
      EXPECT_EQ(scan_of(run.report), d.scan);
      EXPECT_EQ(tree_of(out), d.tree);
      EXPECT_EQ(sha256_of(in), before);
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

// What a scan lists by name: the reason a message cannot be copied, and the
// rows whose message is not in the file; and the run copies the rest.
TEST(Repair, ListsLostMessagesByNameWithTheirReason) {
  const std::pair<std::string, std::vector<std::string>> subjects_of[] = {
      {"Inbox", {"plain", "attached", "two"}}, {"Inbox/Sub", {"sub one"}}, {"Archive", {"old one", "old two"}},
      {"Archive/Old", {"oldest"}}, {"Deleted Items", {"gone"}}};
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
  EXPECT_THAT(unrecoverable[0]["problem"]["message"].get<std::string>(),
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
  EXPECT_EQ(first, (std::vector<std::string>{"reading folders", "scanning the file", "reading messages", "copying messages"}));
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
    const auto listed = pstb::testing::run("readpst -q -r -D -j 0 -o " + shell_quoted(dir.path().string()) + " " +
                                           shell_quoted(out) + " && grep -rh '^Subject: ' " +
                                           shell_quoted(dir.path().string()) + " | sort");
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
