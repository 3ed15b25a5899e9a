// The check driver over builder files: the hash, the order of its progress,
// the bounded error notes, and each kind of damage it must go on past.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "../builder-tests/external.h"
#include "../format/images.h"
#include "check_support.h"
#include "pst/format/byte_source.h"
#include "pst/format/messaging/node.h"
#include "pst/format/ndb/pst_file.h"
#include "pst/format/text.h"
#include "pst/reader/node_tree.h"
#include "pstb/heap.h"

namespace pst {
namespace {

using testing::check_bytes;
using testing::expected_progress;
using testing::ProgressRecord;
using Bytes = testing::Bytes;

constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

Bytes sound_store(pstb::Layout layout = pstb::Layout::Unicode512) {
  return pstb::build(testing::small_store(), layout).bytes;
}

TEST(Check, AnEmptyFileIsHashedAndFailsAtTheHeader) {
  ProgressRecord progress;
  const Report r = check_bytes({});
  ASSERT_TRUE(r.input);
  EXPECT_EQ(r.input->path, "built.pst");
  EXPECT_EQ(r.input->size_bytes, 0u);
  EXPECT_EQ(r.input->sha256, kEmptyDigest);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].code, "PST-H001");
  EXPECT_EQ(r.errors[0].message, "PST-H001: not a PST file (signature !BDN missing)");
  EXPECT_EQ(r.errors_total, 1u);
  EXPECT_EQ(r.status, ReportStatus::Failed);
  EXPECT_FALSE(r.format);
  EXPECT_FALSE(r.store);
  EXPECT_FALSE(r.integrity.blocks.ran);
  EXPECT_TRUE(progress.calls.empty());
}

TEST(Check, ASoundStorePassesAndEveryBlockAndNodeIsChecked) {
  for (pstb::Layout layout : {pstb::Layout::Unicode512, pstb::Layout::Unicode4K}) {
    const pstb::BuiltStore built = pstb::build(testing::small_store(), layout);
    const Report r = check_bytes(built.bytes);
    EXPECT_EQ(r.status, ReportStatus::Passed);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_TRUE(r.warnings.empty());
    ASSERT_TRUE(r.input);
    EXPECT_EQ(r.input->sha256, testing::sha256_of(built.bytes));
    ASSERT_TRUE(r.format);
    EXPECT_EQ(r.format->version, layout == pstb::Layout::Unicode512 ? 23 : 36);
    EXPECT_EQ(r.format->crypt, "none");
    const Check all_blocks{.ran = true, .total = built.map.blocks.size(), .checked = built.map.blocks.size()};
    EXPECT_EQ(r.integrity.blocks.total, all_blocks.total);
    EXPECT_EQ(r.integrity.blocks.failed, 0u);
    EXPECT_EQ(r.integrity.nodes.total, built.map.nodes.size());
    EXPECT_EQ(r.integrity.allocation_maps.total, built.map.amaps().size());
    EXPECT_EQ(r.integrity.allocation_maps.failed, 0u);
  }
}

// A file that shrinks while it is hashed: only the PST-I001 note remains,
// whether the checks ran after the hash or beside it (the larger file).
TEST(Check, AFailedHashLeavesOnlyItsNote) {
  const Bytes large = pstb::build(testing::large_store(), pstb::Layout::Unicode512).bytes;
  ASSERT_GE(large.size(), kHashAsideFrom + (1 << 20));
  struct Case {
    Bytes bytes;
    std::uint64_t fail_from;
  };
  for (const Case& c : {Case{sound_store(), 3000}, Case{large, (3 << 20) + 5}}) {
    SCOPED_TRACE(c.bytes.size());
    ProgressRecord progress;
    Report r;
    inspect_file(r, "shrunk.pst", std::make_unique<testing::ShrunkSource>(c.bytes, c.fail_from), c.bytes.size(),
                 make_open_options());
    const std::uint64_t chunk_at = c.fail_from / (1 << 20) * (1 << 20);
    const std::uint64_t chunk = std::min<std::uint64_t>(c.bytes.size() - chunk_at, 1 << 20);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].code, "PST-I001");
    EXPECT_EQ(r.errors[0].message,
              text::cat("PST-I001: cannot read input: PST-N001: read of ", chunk, " bytes at offset ", chunk_at,
                        " is outside the file (", c.bytes.size(), " bytes)"));
    EXPECT_EQ(r.errors_total, 1u);
    EXPECT_EQ(r.status, ReportStatus::Failed);
    EXPECT_FALSE(r.input);
    EXPECT_FALSE(r.format);
    EXPECT_FALSE(r.store);
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_FALSE(r.integrity.blocks.ran || r.integrity.nodes.ran || r.integrity.allocation_maps.ran);
    // The pieces hashed before the failure were reported, and nothing else.
    std::vector<testing::ProgressCall> hashed;
    for (std::uint64_t at = 0; at < chunk_at; at += 1 << 20) hashed.push_back({"hash", at + (1 << 20), c.bytes.size()});
    EXPECT_EQ(progress.calls, hashed);
  }
}

// The calling thread's sink hears the hash, every block and every node, in
// that order, also when the checks ran on a thread of their own.
TEST(Check, ProgressIsTheHashThenEveryBlockThenEveryNode) {
  for (const Bytes& bytes : {sound_store(), pstb::build(testing::large_store(), pstb::Layout::Unicode4K).bytes}) {
    SCOPED_TRACE(bytes.size());
    ProgressRecord progress;
    const Report r = check_bytes(bytes);
    ASSERT_EQ(r.status, ReportStatus::Passed);
    EXPECT_EQ(progress.calls, expected_progress(bytes.size(), r.integrity.blocks.total, r.integrity.nodes.total));
  }
}

TEST(Check, ALargeFileCheckedBesideItsHashGivesTheSameFindings) {
  pstb::BuiltStore built = pstb::build(testing::large_store(), pstb::Layout::Unicode512);
  ASSERT_GE(built.bytes.size(), kHashAsideFrom);
  const std::uint32_t message = built.store.message("Inbox", 7);
  const std::uint64_t bid = built.map.node(message).bid_data;
  built.stored(bid)[0] ^= 1;
  const Report r = check_bytes(built.bytes);
  ASSERT_TRUE(r.input);
  EXPECT_EQ(r.input->sha256, testing::sha256_of(built.bytes));
  EXPECT_EQ(r.integrity.blocks.total, built.map.blocks.size());
  EXPECT_EQ(r.integrity.blocks.failed, 1u);
  EXPECT_EQ(r.integrity.nodes.failed, 1u);
  ASSERT_EQ(r.errors.size(), 2u);
  const std::string block_error = text::cat("PST-N013: block 0x", text::Hex{bid}, ": CRC mismatch");
  EXPECT_EQ(r.errors[0].message, block_error);
  EXPECT_EQ(r.errors[1].message, text::cat(block_error, " (in node 0x", text::Hex{message}, ")"));
}

// Whether each node's tree reads, in NID order.
std::vector<bool> nodes_read(const PstFile& file) {
  std::vector<bool> read;
  const auto entries = file.nodes().begin();
  for (std::size_t i = 0; i < file.nodes().size(); ++i)
    read.push_back(read_node_tree(file, entries[i].nid, file.options()).has_value());
  return read;
}

// A file opened for its check and read beside it: the check's report and
// progress are those of the check that opens the file itself, also when it
// keeps no blocks and takes the nodes in NID order, and what the reader
// beside it reads is what a file opened on its own gives.
TEST(Check, AFileReadBesideItsCheckGivesTheSameReportAndReads) {
  auto damaged_large = [] {
    pstb::BuiltStore built = pstb::build(testing::large_store(), pstb::Layout::Unicode512);
    built.stored(built.map.node(built.store.message("Inbox", 7)).bid_data)[0] ^= 1;
    return built.bytes;
  };
  auto damaged_many = [] {
    pstb::Folder inbox{.name = "Inbox"};
    for (int i = 0; i < 1100; ++i) inbox.messages.push_back({.subject = "m" + std::to_string(i), .body = "body"});
    pstb::Store store;
    store.folders = {inbox};
    pstb::BuiltStore built = pstb::build(store, pstb::Layout::Unicode4K);
    for (std::size_t i = 3; i < 1100; i += 101)
      built.stored(built.map.node(built.store.message("Inbox", i)).bid_data)[1] ^= 4;
    return built.bytes;
  };
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"small, 512-byte pages", sound_store()},
      {"small, 4 KiB pages", sound_store(pstb::Layout::Unicode4K)},
      {"large, hashed beside the checks, one block damaged", damaged_large()},
      {"many nodes shared out, some damaged", damaged_many()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Report alone;
    std::vector<testing::ProgressCall> alone_calls;
    {
      ProgressRecord progress;
      alone = check_bytes(c.bytes);
      alone_calls = std::move(progress.calls);
    }
    auto own = PstFile::open(std::make_unique<MemorySource>(c.bytes), make_open_options());
    ASSERT_TRUE(own);
    const std::vector<bool> expected_reads = nodes_read(*own);

    // As checked alone, and as a caller that reads beside it keeps less.
    for (const CheckMemory memory : {CheckMemory{}, CheckMemory{.kept_block_bytes = 0, .nodes_in_file_order = false}}) {
      SCOPED_TRACE(memory.nodes_in_file_order);
      auto open = CheckOpen::open(std::make_unique<MemorySource>(c.bytes), c.bytes.size(), make_open_options());
      ASSERT_TRUE(open);
      // The reader goes on until the check has returned, so that it is
      // still reading as the check lets go of what it kept.
      std::atomic<bool> checked{false};
      bool beside_as_alone = true;
      std::thread reader([&] {
        do {
          beside_as_alone = beside_as_alone && nodes_read(open->file()) == expected_reads;
        } while (!checked.load());
      });
      ProgressRecord shared_progress;
      Report shared;
      inspect_open(shared, "built.pst", *open, memory);
      checked = true;
      reader.join();
      EXPECT_EQ(to_json(shared).dump(), to_json(alone).dump());
      EXPECT_EQ(shared_progress.calls, alone_calls);
      EXPECT_TRUE(beside_as_alone);
      EXPECT_EQ(nodes_read(open->file()), expected_reads);
    }
  }
}

// 150 damaged messages: the notes of the 100 lowest BIDs are kept, and every
// block and node error is counted, with the folder-tree error when there is one.
TEST(Check, ErrorNotesAreCappedAndCounted) {
  for (bool store_fails : {false, true}) {
    SCOPED_TRACE(store_fails);
    pstb::Store store;
    if (store_fails) store.drop = {0x35E0};
    pstb::Folder inbox{.name = "Inbox"};
    // Enough blocks for the block pass to share them out among threads.
    for (int i = 0; i < 600; ++i) inbox.messages.push_back({.subject = "m" + std::to_string(i), .body = "body"});
    store.folders = {inbox};
    pstb::BuiltStore built = pstb::build(store, pstb::Layout::Unicode512);
    ASSERT_GE(built.map.blocks.size(), 1024u);
    std::vector<std::uint64_t> damaged;
    // Every fourth message from the back, so that file order and BID order differ.
    for (int i = 599; damaged.size() < 150; i = (i + 596) % 600) {
      const std::uint64_t bid = built.map.node(built.store.message("Inbox", static_cast<std::size_t>(i))).bid_data;
      if (std::find(damaged.begin(), damaged.end(), bid) != damaged.end()) break;
      built.stored(bid)[1] ^= 0x40;
      damaged.push_back(bid);
    }
    ASSERT_EQ(damaged.size(), 150u);
    std::sort(damaged.begin(), damaged.end());

    const Report r = check_bytes(built.bytes);
    EXPECT_EQ(r.integrity.blocks.failed, 150u);
    EXPECT_EQ(r.integrity.nodes.failed, 150u);
    EXPECT_EQ(r.errors_total, store_fails ? 301u : 300u);
    EXPECT_EQ(r.store.has_value(), !store_fails);
    ASSERT_EQ(r.errors.size(), kMaxErrorNotes);
    for (std::size_t i = 0; i < kMaxErrorNotes; ++i)
      ASSERT_EQ(r.errors[i].message, text::cat("PST-N013: block 0x", text::Hex{damaged[i]}, ": CRC mismatch")) << i;
  }
}

// A file with enough nodes for the node pass to share them out among
// threads: every damaged node is counted and its note stands in NID order
// after the block notes, as from one thread, whichever worker met it; the
// folder tree, read beside the passes, comes last.
TEST(Check, NodesSharedOutAreNotedInNidOrder) {
  for (bool store_fails : {false, true}) {
    SCOPED_TRACE(store_fails);
    pstb::Folder inbox{.name = "Inbox"};
    for (int i = 0; i < 1100; ++i) inbox.messages.push_back({.subject = "m" + std::to_string(i), .body = "body"});
    pstb::Store store;
    if (store_fails) store.drop = {0x35E0};
    store.folders = {inbox};
    pstb::BuiltStore built = pstb::build(store, pstb::Layout::Unicode512);
    std::vector<std::pair<std::uint32_t, std::uint64_t>> damaged;  // (message, its data block)
    // Spread over the file, and backwards, so file order, NID order and the
    // order the workers finish in all differ.
    for (int i = 1099; i >= 0; i -= 37) {
      const std::uint32_t message = built.store.message("Inbox", static_cast<std::size_t>(i));
      const std::uint64_t bid = built.map.node(message).bid_data;
      built.stored(bid)[1] ^= 0x40;
      damaged.emplace_back(message, bid);
    }
    ProgressRecord progress;
    const Report r = check_bytes(built.bytes);
    ASSERT_GE(r.integrity.nodes.total, 1100u);
    EXPECT_EQ(progress.calls, expected_progress(built.bytes.size(), r.integrity.blocks.total, r.integrity.nodes.total));
    EXPECT_EQ(r.integrity.nodes.failed, damaged.size());
    ASSERT_EQ(r.errors.size(), 2 * damaged.size() + (store_fails ? 1 : 0));
    EXPECT_EQ(r.errors_total, r.errors.size());
    std::sort(damaged.begin(), damaged.end());
    for (std::size_t i = 0; i < damaged.size(); ++i) {
      const auto [message, bid] = damaged[i];
      EXPECT_EQ(r.errors[damaged.size() + i].message,
                text::cat("PST-N013: block 0x", text::Hex{bid}, ": CRC mismatch (in node 0x", text::Hex{message}, ")"))
          << i;
    }
    EXPECT_EQ(r.store.has_value(), !store_fails);
    if (store_fails) {
      EXPECT_NE(r.errors.back().message.find("folder tree could not be built: "), std::string::npos)
          << r.errors.back().message;
    } else {
      EXPECT_EQ(r.store->item_count, 1100u);
    }
  }
}

// The file's budget of subnode entries is spent node by node: two nodes
// whose trees hold 61,200 entries each pass it at the second (MS-PST gives
// no such limit; it bounds what a hostile file can make the reader hold).
TEST(Check, TheSubnodeBudgetIsSharedByEveryNode) {
  constexpr std::uint32_t kFirst = 0x2A4;
  constexpr std::uint32_t kSecond = 0x2C4;
  constexpr std::uint64_t kData = 0x100004;
  pstb::FileSpec spec;
  spec.blocks.push_back({.bid = kData, .data = {1, 2, 3}});
  std::vector<pstb::SiEntry> leaves;
  std::uint32_t nid = 0x20;
  for (std::uint64_t bid = 0x100102; leaves.size() < 180; bid += 4) {
    std::vector<pstb::SubnodeRef> entries;
    for (int i = 0; i < 340; ++i, nid += 0x20) entries.push_back({.nid = nid | 0x1F, .bid_data = kData});
    leaves.push_back({.nid = entries.front().nid, .bid = bid});
    spec.blocks.push_back({.bid = bid, .internal = true, .data = pstb::slblock_bytes(entries)});
  }
  for (std::uint64_t top : {0x200002ull, 0x200006ull})
    spec.blocks.push_back({.bid = top, .internal = true, .data = pstb::siblock_bytes(leaves)});
  spec.nodes.push_back({.nid = kFirst, .data = pstb::NodeData::of({4}), .bid_sub = 0x200002});
  spec.nodes.push_back({.nid = kSecond, .data = pstb::NodeData::of({5}), .bid_sub = 0x200006});

  const Report r = check_bytes(pstb::build(spec, pstb::Layout::Unicode512).bytes);
  EXPECT_EQ(r.integrity.blocks.failed, 0u);
  EXPECT_EQ(r.integrity.nodes.failed, 1u);
  ASSERT_FALSE(r.errors.empty());
  EXPECT_EQ(r.errors[0].code, "PST-N011");
  EXPECT_NE(r.errors[0].message.find("subnode entries read in this file"), std::string::npos) << r.errors[0].message;
  EXPECT_TRUE(r.errors[0].message.ends_with(text::cat("(in node 0x", text::Hex{kSecond}, ")")));
}

// A node's first fault is its note, under its own NID, also when the fault
// lies in a subnode's data.
TEST(Check, NodeFaultsAreNotedUnderTheNode) {
  constexpr std::uint32_t kMissing = 0x1F;  // a node whose data block is not in the block index
  constexpr std::uint32_t kParent = 0x124;  // a node whose subnode's block is damaged
  pstb::FileSpec spec;
  spec.nodes.push_back({.nid = kMissing, .data = pstb::NodeData::of({1}), .bid_data = 0x7FF0});
  pstb::Node child{.nid = 0x3F, .data = pstb::NodeData::of(pstb::bytes_of("subnode data, damaged"))};
  spec.nodes.push_back(
      {.nid = kParent, .data = pstb::NodeData::of(pstb::bytes_of("parent data")), .subnodes = {child}});
  pstb::BuiltFile built = pstb::build(spec, pstb::Layout::Unicode512);
  std::uint64_t damaged = 0;
  for (const pstb::BlockRef& b : built.map.blocks)
    if (built.plain(b.bid) == pstb::bytes_of("subnode data, damaged")) damaged = b.bid;
  ASSERT_NE(damaged, 0u);
  built.stored(damaged)[0] ^= 1;

  const Report r = check_bytes(built.bytes);
  EXPECT_EQ(r.integrity.blocks.failed, 1u);
  EXPECT_EQ(r.integrity.nodes.failed, 2u);
  ASSERT_GE(r.errors.size(), 3u);
  const std::string block_error = text::cat("PST-N013: block 0x", text::Hex{damaged}, ": CRC mismatch");
  EXPECT_EQ(r.errors[0].message, block_error);
  EXPECT_EQ(r.errors[1], (Note{"PST-N012", "PST-N012: block 0x7FF0 not in block B-tree (in node 0x1F)"}));
  EXPECT_EQ(r.errors[2], (Note{"PST-N013", block_error + " (in node 0x124)"}));
}

// A table heap whose TCINFO lies in its second block, listing two columns
// in the order given.
pstb::Node table_heap_node(std::uint32_t nid, pstb::Layout layout, std::uint32_t first_tag, std::uint32_t second_tag) {
  pstb::Heap heap(layout, 0x7C, 64);
  heap.allocate(pstb::Bytes(40, 0));
  pstb::Bytes tcinfo(22 + 16, 0);
  tcinfo[0] = 0x7C;
  tcinfo[1] = 2;
  pstb::put_u32(tcinfo, 22, first_tag);
  pstb::put_u32(tcinfo, 30, second_tag);
  heap.set_root(heap.allocate(tcinfo));
  EXPECT_EQ(heap.block_count(), 2u);
  return {.nid = nid, .data = pstb::NodeData::of_blocks(heap.blocks())};
}

// A table that lists its columns out of tag order is read, so the check
// notes it only as a warning under the node (and the subnode) that holds it.
TEST(Check, TablesWithColumnsOutOfOrderAreWarnings) {
  constexpr std::uint32_t kLaterUnsorted = 0x7FE0E;
  constexpr std::uint32_t kLaterSorted = 0x7FF0E;
  const struct {
    const char* name;
    pstb::Layout layout;
    pstb::Crypt crypt;
    pstb::Compression compression;
  } variants[] = {
      {"v23", pstb::Layout::Unicode512, pstb::Crypt::None, pstb::Compression::Default},
      {"v23 permute", pstb::Layout::Unicode512, pstb::Crypt::Permute, pstb::Compression::Default},
      {"v36 cyclic", pstb::Layout::Unicode4K, pstb::Crypt::Cyclic, pstb::Compression::Default},
      {"v36 zlib", pstb::Layout::Unicode4K, pstb::Crypt::None, pstb::Compression::Always},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    pstb::Store s = testing::small_store();
    s.file.crypt = v.crypt;
    s.file.compression = v.compression;
    const Report sorted = check_bytes(pstb::build(s, v.layout).bytes);

    s.columns_in_cell_order = {0x0E, 0x11, 0x12};
    s.file.nodes.push_back(table_heap_node(kLaterUnsorted, v.layout, 0x67F30003, 0x67F20003));
    s.file.nodes.push_back(table_heap_node(kLaterSorted, v.layout, 0x67F20003, 0x67F30003));
    const pstb::BuiltStore built = pstb::build(s, v.layout);
    const Report r = check_bytes(built.bytes);

    // Every contents table, and each message's recipient and attachment tables.
    std::vector<std::string> expected;
    const auto file = PstFile::open(std::make_unique<MemorySource>(built.bytes), make_open_options());
    ASSERT_TRUE(file) << file.error();
    for (const NodeEntry& node : file->nodes()) {
      const std::string at = text::cat("PST-W004: node 0x", text::Hex{node.nid}, ": ");
      const std::string text = "table columns not sorted by tag; read in tag order";
      if ((node.nid & 0x1F) == 0x0E && node.nid != kLaterSorted) expected.push_back(at + text);
      if ((node.nid & 0x1F) == 0x04) {
        if (node.nid == built.store.message("Inbox", 1)) expected.push_back(at + "subnode 0x671: " + text);
        expected.push_back(at + "subnode 0x692: " + text);
      }
    }
    std::vector<std::string> warnings;
    for (const Note& w : r.warnings) {
      EXPECT_EQ(w.code, "PST-W004");
      warnings.push_back(w.message);
    }
    EXPECT_EQ(warnings, expected);
    EXPECT_GE(warnings.size(), 8u);  // folders, the loose table; 3 messages, one with attachments
    EXPECT_EQ(r.status, ReportStatus::PassedWithWarnings);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(r.integrity.blocks.failed, 0u);
    EXPECT_EQ(r.integrity.nodes.failed, 0u);
    EXPECT_EQ(r.integrity.nodes.total, sorted.integrity.nodes.total + 2);
    ASSERT_TRUE(r.store && sorted.store);
    EXPECT_EQ(r.store->item_count, sorted.store->item_count);
    EXPECT_EQ(r.store->folders.size(), sorted.store->folders.size());
  }
}

// Other lenient reads are warnings the same way: a fixed-width column with
// wider cells (PST-W005, one a column) and a heap B-tree whose keys are out
// of order (PST-W006, one a context). Where the lenient read finds the data
// not whole, the node fails with the reader's error.
TEST(Check, LenientReadsAreWarningsAndWhatIsNotWholeFails) {
  struct Case {
    const char* name;
    std::function<void(pstb::Store&)> apply;
    std::string code;  // every warning's, or what every error says
  };
  const std::vector<Case> cases = {
      {"widened cells", [](pstb::Store& s) { s.widened_cells = {0x12}; }, "PST-W005"},
      {"keys out of order", [](pstb::Store& s) { s.pc.bth.order = s.table.row_index.order = pstb::KeyOrder::Reversed; },
       "PST-W006"},
      {"keys repeated alike", [](pstb::Store& s) { s.pc.bth.order = pstb::KeyOrder::Repeated; }, "PST-W006"},
      {"widened cells holding more",
       [](pstb::Store& s) {
         s.widened_cells = {0x12};
         s.widened_fill = 0x5A;
       },
       "PST-L005: invalid table context: column 0x0C150003 is 8 bytes wide, type needs 4; row 0x0 holds more than "
       "its 4 bytes"},
      {"keys repeated, differing", [](pstb::Store& s) { s.pc.bth.order = pstb::KeyOrder::RepeatedDiffering; },
       "PST-L003: invalid heap B-tree: keys not strictly ascending: a key repeated with different data"},
  };
  const struct {
    const char* name;
    pstb::Layout layout;
    pstb::Crypt crypt;
    pstb::Compression compression;
    bool ost;
  } variants[] = {
      {"v23", pstb::Layout::Unicode512, pstb::Crypt::Permute, pstb::Compression::Default, false},
      {"v36 zlib", pstb::Layout::Unicode4K, pstb::Crypt::None, pstb::Compression::Always, false},
      {"ost", pstb::Layout::Unicode512, pstb::Crypt::Permute, pstb::Compression::Default, true},
  };
  for (const auto& v : variants) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(v.name) + ", " + c.name);
      pstb::Store s = testing::small_store();
      for (pstb::Folder& f : s.folders) {
        for (pstb::Message& m : f.messages) m.recipients = {{.address = {.name = "Bob", .address = "bob@example.org"}}};
      }
      s.file.crypt = v.crypt;
      s.file.compression = v.compression;
      if (v.ost) pstb::use_ost_layout(s);
      const Report sound = check_bytes(pstb::build(s, v.layout).bytes);
      ASSERT_EQ(sound.status, ReportStatus::Passed);
      c.apply(s);
      const Report r = check_bytes(pstb::build(s, v.layout).bytes);
      EXPECT_EQ(r.integrity.nodes.total, sound.integrity.nodes.total);
      if (c.code.starts_with("PST-W")) {
        EXPECT_EQ(r.status, ReportStatus::PassedWithWarnings);
        EXPECT_TRUE(r.errors.empty()) << r.errors.front().message;
        EXPECT_EQ(r.integrity.nodes.failed, 0u);
        EXPECT_GE(r.warnings.size(), 3u);  // the recipient tables of three messages, at least
        for (const Note& w : r.warnings) EXPECT_EQ(w.code, c.code) << w.message;
      } else {
        EXPECT_EQ(r.status, ReportStatus::Failed);
        EXPECT_GE(r.integrity.nodes.failed, 2u);  // the two messages in Inbox at least
        ASSERT_FALSE(r.errors.empty());
        for (const Note& e : r.errors) EXPECT_THAT(e.message, ::testing::HasSubstr(c.code));
      }
    }
  }
  // The warnings' own texts, for one message's recipient table.
  pstb::Store s = testing::small_store();
  s.folders[0].messages[0].recipients = {{.address = {.name = "Bob", .address = "bob@example.org"}}};
  s.widened_cells = {0x12};
  pstb::BuiltStore built = pstb::build(s, pstb::Layout::Unicode512);
  const std::string node = text::cat("node 0x", text::Hex{built.store.message("Inbox", 0)}, ": subnode 0x692: ");
  const Report r = check_bytes(built.bytes);
  std::vector<std::string> texts;
  for (const Note& w : r.warnings) texts.push_back(w.message);
  EXPECT_THAT(texts, ::testing::Contains("PST-W005: " + node +
                                         "column 0x0C150003 is 8 bytes wide, type needs 4; read as its 4 bytes"));
  s.widened_cells.clear();
  s.pc.bth.order = pstb::KeyOrder::Reversed;
  built = pstb::build(s, pstb::Layout::Unicode512);
  const Report keys = check_bytes(built.bytes);
  texts.clear();
  for (const Note& w : keys.warnings) texts.push_back(w.message);
  EXPECT_THAT(texts, ::testing::Contains(text::cat("PST-W006: node 0x", text::Hex{built.store.message("Inbox", 0)},
                                                   ": heap B-tree keys not in ascending order; read in key order")));
}

// A real store whose root folder's hierarchy table lists its row index out
// of key order (0x8022, 0x8042, 0x2223): the check notes it, the table
// reads its three rows, and pffexport finds the same three folders there.
TEST(Check, ARealRowIndexOutOfOrderIsAWarningAndReadsWhole) {
  const std::filesystem::path path =
      std::filesystem::path(QUELLBOX_SHARED_DIR) / "fixtures" / "corpus" / "pst" /
      "02bb4ca__ProgrammersGuide_ProgrammingOutlook_ManageMessageFiles_NewPSTAddSubfolders_Data_PersonalStorage.pst";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no shared fixtures";
  std::ifstream in(path, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Report r = check_bytes(bytes);
  EXPECT_EQ(r.status, ReportStatus::PassedWithWarnings);
  EXPECT_TRUE(r.errors.empty());
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].message, "PST-W006: node 0x12D: heap B-tree keys not in ascending order; read in key order");

  auto file = PstFile::open(std::make_unique<MemorySource>(bytes), make_open_options());
  ASSERT_TRUE(file) << file.error();
  auto table = open_table(*file, 0x12D, file->options().max_table_rows);
  ASSERT_TRUE(table && *table) << (table ? "no table" : table.error().to_string());
  std::vector<std::uint32_t> ids;
  for (const TableRow& row : (*table)->rows) ids.push_back(row.row_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0x2223, 0x8022, 0x8042}));

  if (!pstb::testing::tool_available("pffexport")) return;
  const std::filesystem::path work =
      std::filesystem::temp_directory_path() / ("quellbox-root-rows-" + std::to_string(::getpid()));
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  const std::string copy = (work / "in.pst").string();
  std::filesystem::copy_file(path, copy);
  const auto run = pstb::testing::run("pffexport -q -m all -t " + pstb::testing::shell_quoted(copy) + " " +
                                      pstb::testing::shell_quoted(copy));
  ASSERT_EQ(run.status, 0) << run.output;
  std::vector<std::string> folders;
  for (const auto& entry : std::filesystem::directory_iterator(copy + ".export")) {
    folders.push_back(entry.path().filename().string());
  }
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"SPAM Search Folder 2", "Search Root", "Top of Personal Folders"}));
  std::filesystem::remove_all(work);
}

TEST(Check, BytesAfterTheDeclaredEndAreTheFirstWarning) {
  pstb::BuiltStore built = pstb::build(testing::small_store(), pstb::Layout::Unicode512);
  built.append(1000);
  const Report r = check_bytes(built.bytes);
  ASSERT_TRUE(r.format);
  EXPECT_EQ(r.format->trailing_bytes, 1000u);
  ASSERT_FALSE(r.warnings.empty());
  EXPECT_EQ(r.warnings[0], (Note{"PST-W001", "PST-W001: 1000 bytes after the declared end of file"}));
  EXPECT_EQ(r.status, ReportStatus::PassedWithWarnings);
}

TEST(Check, AllocationMapProblemsAreWarnings) {
  const std::string invalid = "PST-W003: header marks allocation maps invalid; not checked (Outlook rebuilds them)";
  struct Case {
    const char* name;
    void (*damage)(pstb::BuiltFile&);
    std::vector<std::string> warnings;
    bool ran;
    std::uint64_t failed;
  };
  const Case cases[] = {
      {"marked invalid", [](pstb::BuiltFile& f) { f.set_u8(248, 0).fix_header_crcs(); }, {invalid}, false, 0},
      {"a changed bit",
       [](pstb::BuiltFile& f) { f.flip(0x4400 + 7, 1); },
       {"PST-W003: PST-N019: allocation map page at 17408: CRC mismatch"},
       true,
       1},
      {"first byte, CRC mended",
       [](pstb::BuiltFile& f) { f.set_u8(0x4400, 0x7F).fix_page_crc(0x4400); },
       {"PST-W003: PST-N019: allocation map page at 17408: first byte 0x7F, expected 0xFF"},
       true,
       1},
      {"the PMap's type",
       [](pstb::BuiltFile& f) { f.set_page_type(0x4600, 0x84).fix_page_crc(0x4600); },
       {"PST-W003: PST-N019: allocation map page at 17920: page type 0x84, expected legacy map 0x83"},
       true,
       1},
      {"the last AMap named wrongly",
       [](pstb::BuiltFile& f) { f.set_u64(192, 0x4600).fix_header_crcs(); },
       {"PST-W003: PST-N019: allocation map page at 17920: header names this as the last AMap; expected Some(17408)"},
       true,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pstb::BuiltStore built = pstb::build(testing::small_store(), pstb::Layout::Unicode512);
    c.damage(built);
    const Report r = check_bytes(built.bytes);
    std::vector<std::string> warnings;
    for (const Note& n : r.warnings) warnings.push_back(n.message);
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(r.integrity.allocation_maps.ran, c.ran);
    EXPECT_EQ(r.integrity.allocation_maps.failed, c.failed);
    EXPECT_EQ(r.integrity.allocation_maps.total, c.ran ? built.map.amaps().size() : 0);
    EXPECT_EQ(r.errors_total, 0u);
    EXPECT_EQ(r.status, ReportStatus::PassedWithWarnings);
  }
}

// A declared end of file before the end of the first allocation map: no
// page is visited, and the header's last AMap names none.
TEST(Check, AFileTooShortForAnAllocationMap) {
  testing::Image image(23, 0x1000);
  image.fields().nbt = {0x10, 0x600};
  image.fields().bbt = {0x14, 0x800};
  image.fields().amap_last = 0xA00;  // the header check wants a page inside the file
  image.seal_header();
  image.put_page(0x600, {.type = kNodeBTreePage, .bid = 0x10});
  image.put_page(0x800, {.type = kBlockBTreePage, .bid = 0x14});
  const Report r = check_bytes(image.bytes());
  ASSERT_FALSE(r.warnings.empty());
  EXPECT_EQ(r.warnings[0].message,
            "PST-W003: PST-N019: allocation map page at 2560: header names this as the last AMap; expected None");
  const Check none{.ran = true};
  EXPECT_EQ(r.integrity.allocation_maps.ran, none.ran);
  EXPECT_EQ(r.integrity.allocation_maps.total + r.integrity.allocation_maps.failed, 0u);
  EXPECT_TRUE(r.integrity.blocks.ran);
  EXPECT_EQ(r.integrity.blocks.total, 0u);
}

// The header and the B-trees end the check with their one note.
TEST(Check, AnUnreadableHeaderOrBTreeEndsTheCheck) {
  struct Case {
    const char* name;
    void (*damage)(pstb::BuiltFile&);
    const char* code;
  };
  const Case cases[] = {
      {"header CRC", [](pstb::BuiltFile& f) { f.flip(20); }, "PST-H006"},
      {"not a PST", [](pstb::BuiltFile& f) { f.set_u8(0, 'X'); }, "PST-H001"},
      {"node B-tree root CRC", [](pstb::BuiltFile& f) { f.flip(f.map.nbt_root().offset + 3); }, "PST-N002"},
      {"block B-tree root type", [](pstb::BuiltFile& f) { f.set_page_type(f.map.bbt_root().offset, 0x81); },
       "PST-N003"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pstb::BuiltStore built = pstb::build(testing::small_store(), pstb::Layout::Unicode512);
    c.damage(built);
    const Report r = check_bytes(built.bytes);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].code, c.code) << r.errors[0].message;
    EXPECT_EQ(r.errors_total, 1u);
    EXPECT_TRUE(r.input);
    EXPECT_FALSE(r.format);
    EXPECT_FALSE(r.store);
    EXPECT_FALSE(r.integrity.blocks.ran || r.integrity.nodes.ran || r.integrity.allocation_maps.ran);
    EXPECT_TRUE(r.warnings.empty());
  }
}

}  // namespace
}  // namespace pst
