/*
 * Exercises the reading and validating of subnode trees, from a single block up to the limits on
 * depth, count and entries read per file. Tests that read a tree lay its blocks into an in-memory
 * image, open that as a file and compare the map they get, or the exact error text, with what they
 * expect. Nested blocks are added before the blocks that name them, because a BID is known only
 * once its block has been added. What a read learns stays in the file's subnode_state (validated
 * trees, failed trees, kept maps, entries read), so the order of reads within a test matters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "images.h"
#include "pst/format/ndb/subnode.h"
#include "pst/format/text.h"

namespace pst {
namespace {

using testing::Bytes;
using testing::NdbImage;
using testing::SiEntry;
using testing::SlEntry;
using text::Hex;

// Copies the map into a vector so that one comparison with a literal list checks both the entries
// and their order.
std::vector<SubnodeEntry> entries_of(const SubnodeMap& map) { return {map.begin(), map.end()}; }

// SLENTRYs for NIDs first, first + step, ... with data BIDs that need not exist.
std::vector<SlEntry> run_of(std::size_t count, std::uint64_t first = 0x20, std::uint64_t step = 0x20) {
  // With the defaults, a count of 3 gives NIDs 0x20, 0x40, 0x60 with data BIDs 0x9000, 0x9004,
  // 0x9008. A caller that puts the run under an SIENTRY passes `first` equal to that entry's key,
  // so the NIDs fall inside the key range.
  std::vector<SlEntry> entries;
  for (std::size_t i = 0; i < count; ++i) entries.push_back({first + i * step, 0x9000 + 4 * i});
  return entries;
}

TEST(Subnode, ASingleSlblockGivesItsEntriesInNidOrder) {
  for (std::uint16_t version : {23, 36}) {
    // Any crypt method: internal blocks are never decoded.
    NdbImage image(version, kCryptCyclic);
    const auto nested = image.slblock({{0x5, 0x110}});
    // 0xFFFF'FFFF is the largest NID 32 bits can hold, so the last entry checks that the top of
    // the range is accepted.
    const auto sl = image.slblock({{0x3, 0x100, 0}, {0x1000'0041, 0x104, 0}, {0xFFFF'FFFF, 0x108, nested}});
    auto file = image.open();
    ASSERT_TRUE(file) << file.error();
    auto map = read_subnode_tree(*file, sl);
    ASSERT_TRUE(map) << map.error();
    // The nested tree's own entry, NID 0x5, must not show up here: a map lists one tree's entries
    // and gives a nested tree only as the bid_sub of the entry that owns it.
    EXPECT_EQ(entries_of(*map),
              (std::vector<SubnodeEntry>{{0x3, 0x100, 0}, {0x1000'0041, 0x104, 0}, {0xFFFF'FFFF, 0x108, nested}}));
    ASSERT_NE(map->find(0x1000'0041), nullptr);
    EXPECT_EQ(map->find(0x1000'0041)->bid_data, 0x104u);
    // 0x40 lies between two NIDs that are present, so a search that returned the nearest entry
    // instead of an exact match would fail here.
    EXPECT_EQ(map->find(0x40), nullptr);
  }
}

TEST(Subnode, AnSiblockJoinsItsSlblocksWithinTheirKeyRanges) {
  NdbImage image;
  // 0x3F is the last NID allowed below the next key, 0x40, so this block fills its range right up
  // to the edge.
  const auto first = image.slblock({{0x20, 0x100}, {0x3F, 0x104}});
  const auto second = image.slblock({{0x40, 0x108}, {0x41, 0x10C}});
  const auto last = image.slblock({{0x80, 0x110}, {0xFFFF'0000, 0x114}});  // no upper bound
  const auto si = image.siblock({{0x20, first}, {0x40, second}, {0x80, last}});
  auto file = image.open();
  ASSERT_TRUE(file);
  auto map = read_subnode_tree(*file, si);
  ASSERT_TRUE(map) << map.error();
  // Two entries from each of the three SLBLOCKs: the SIBLOCK's own entries are not counted as
  // subnodes.
  ASSERT_EQ(map->size(), 6u);
  EXPECT_EQ(map->entries().front().nid, 0x20u);
  EXPECT_EQ(map->entries().back().nid, 0xFFFF'0000u);
}

// The error must name the block that is at fault, which is not always the tree that was asked for,
// so each case returns both BIDs. Comparing the whole text pins the code, the block and the detail
// together.
TEST(Subnode, EveryFaultIsNamed) {
  struct Case {
    const char* name;
    // Returns {the tree to read, the block the error names}.
    std::function<std::pair<std::uint64_t, std::uint64_t>(NdbImage&)> build;
    std::string detail;
  };
  // For faults that lie in the top block itself, the tree read and the block named are the same.
  const auto same = [](std::uint64_t b) { return std::pair{b, b}; };
  const Case cases[] = {
      {"an external block",
       [&](NdbImage& i) {
         return same(i.data({2, 0, 1, 0}));
       },
       "expected an internal block"},
      {"too short",
       [&](NdbImage& i) {
         // One byte short of the 8 bytes that a block without entries takes up, as the "no
         // entries" case below shows.
         return same(i.internal({2, 0, 1, 0, 0, 0, 0}));
       },
       "7 bytes is too short"},
      {"an XBLOCK given as a subnode tree", [&](NdbImage& i) { return same(i.xblock(1, 0, {0x4})); },
       "block type 0x01, expected 0x02"},
      {"level 2",
       [&](NdbImage& i) {
         // Works on the raw bytes so that a single field can be spoiled: byte 1 holds the level
         // and byte 2 the low byte of the entry count.
         auto b = testing::slblock_bytes(run_of(1));
         b[1] = 2;
         return same(i.internal(b));
       },
       "level 2 not allowed here"},
      {"an SIBLOCK under an SIBLOCK",
       [&](NdbImage& i) {
         // The inner SIBLOCK would be valid as a tree of its own. It is wrong only because of
         // where it stands, so the error names it and not the outer block.
         auto inner = i.siblock({{0x20, i.slblock(run_of(1))}});
         return std::pair{i.siblock({{0x20, inner}}), inner};
       },
       "level 1 not allowed here"},
      {"no entries", [&](NdbImage& i) { return same(i.slblock({})); }, "0 entries do not match block size 8"},
      {"a cEnt that does not fit the length",
       [&](NdbImage& i) {
         // Three SLENTRYs of 24 bytes after an 8-byte header make 80 bytes, while a count of 2
         // would call for 8 + 2 * 24 = 56.
         auto b = testing::slblock_bytes(run_of(3));
         b[2] = 2;
         return same(i.internal(b));
       },
       "2 entries do not match block size 80"},
      {"an SIBLOCK's length counted in SLENTRYs",
       [&](NdbImage& i) {
         // At level 1 the entries are SIENTRYs of 16 bytes, so a count of 2 calls for 8 + 2 * 16 =
         // 40 bytes. The block has the 56 bytes that two SLENTRYs need.
         auto b = testing::slblock_bytes(run_of(2));
         b[1] = 1;
         return same(i.internal(b));
       },
       "2 entries do not match block size 56"},
      {"two equal NIDs in an SLBLOCK",
       [&](NdbImage& i) {
         return same(i.slblock({{0x21, 0x4}, {0x21, 0x8}}));
       },
       "NIDs not ascending: 0x21 then 0x21"},
      {"NIDs that differ only above bit 31",
       [&](NdbImage& i) {
         // Only the low 32 bits of the stored value count as the NID. Both entries therefore read
         // as 0x21 and break the strictly ascending order, although the 64-bit values do ascend.
         return same(i.slblock({{0x21, 0x4}, {0x1'0000'0021ull, 0x8}}));
       },
       "NIDs not ascending: 0x21 then 0x21"},
      {"descending NIDs in an SIBLOCK",
       [&](NdbImage& i) {
         // Each SLBLOCK fits its own key here, so the order of the keys in the SIBLOCK is the one
         // thing wrong.
         return same(i.siblock({{0x80, i.slblock(run_of(1, 0x80))}, {0x40, i.slblock(run_of(1, 0x40))}}));
       },
       "NIDs not ascending: 0x80 then 0x40"},
      {"a NID below its SIENTRY's key",
       [&](NdbImage& i) {
         // 0x3F is one below the key 0x40 that leads to this block, while 0x50 is in range: one
         // stray NID is enough to refuse the block.
         auto second = i.slblock({{0x3F, 0x4}, {0x50, 0x8}});
         return std::pair{i.siblock({{0x20, i.slblock(run_of(1, 0x20))}, {0x40, second}}), second};
       },
       "NID 0x3F outside parent key range"},
      {"a NID equal to the next SIENTRY's key",
       [&](NdbImage& i) {
         // A key range includes its own key and excludes the next one, so 0x40 belongs to the
         // second SLBLOCK and is refused in the first.
         auto first = i.slblock({{0x20, 0x4}, {0x40, 0x8}});
         return std::pair{i.siblock({{0x20, first}, {0x40, i.slblock(run_of(1, 0x40))}}), first};
       },
       "NID 0x40 outside parent key range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh image and file for each case keep the findings of one case from answering for
    // another.
    NdbImage image;
    const auto [tree, named] = c.build(image);
    auto file = image.open();
    ASSERT_TRUE(file) << file.error();
    auto r = read_subnode_tree(*file, tree);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), text::cat("PST-N017: subnode block 0x", Hex{named}, ": ", c.detail));
  }
}

// Each case adds up to four subnodes against a limit of three, reached in a different way: in one
// block, across SLBLOCKs, through nesting, and through repetition.
TEST(Subnode, CountsAboveMaxSubnodesFail) {
  struct Case {
    const char* name;
    std::function<std::uint64_t(NdbImage&)> build;
  };
  const Case cases[] = {
      {"one block with more entries", [](NdbImage& i) { return i.slblock(run_of(4)); }},
      {"an SIBLOCK whose SLBLOCKs hold more together",
       [](NdbImage& i) {
         return i.siblock({{0x20, i.slblock(run_of(2, 0x20))}, {0x100, i.slblock(run_of(2, 0x100))}});
       }},
      {"a tree with its nested trees",
       [](NdbImage& i) {
         // Two entries at the top and two in the nested tree make four. The nested entries count
         // against the limit although they are not in the map.
         const auto nested = i.slblock(run_of(2));
         return i.slblock({{0x20, 0x4, nested}, {0x40, 0x8}});
       }},
      {"one nested tree named twice",
       [](NdbImage& i) {
         // The nested tree holds one entry but is named twice, so the sum is 2 + 1 + 1 = 4.
         // Counting each block once would give 3 and let the tree through.
         const auto nested = i.slblock(run_of(1));
         return i.slblock({{0x20, 0x4, nested}, {0x40, 0x8, nested}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NdbImage image;
    const auto tree = c.build(image);
    OpenOptions options = make_open_options();
    options.max_subnodes = 3;
    auto file = image.open(options);
    ASSERT_TRUE(file);
    auto r = read_subnode_tree(*file, tree);
    ASSERT_FALSE(r);
    // The text names no block, unlike the faults above: it is a limit that was passed, not a
    // damaged block.
    EXPECT_EQ(r.error().to_string(), "PST-N011: more than 3 subnodes");
  }
}

// A chain of `levels` trees, each naming the next as the bidSub of its entry.
std::uint64_t chain(NdbImage& image, std::size_t levels) {
  // A bidSub of 0 means no nested tree, so the block made first is the bottom of the chain and the
  // one returned is its top.
  std::uint64_t below = 0;
  for (std::size_t i = 0; i < levels; ++i) below = image.slblock({{0x20 + i, 0x9000, below}});
  return below;
}

// Covers the deepest tree that passes, one that is a level too deep, and a block that names
// itself.
TEST(Subnode, NestingIsBoundedAt32Levels) {
  NdbImage image;
  const auto deep32 = chain(image, 32);
  const auto deep33 = chain(image, 33);
  const auto self = image.internal({});  // filled in below, once its BID is known
  // The block must exist before it can name its own BID, hence the empty block first and its real
  // bytes put in afterwards.
  image.put(self, testing::slblock_bytes({{0x20, 0x9000, self}}));
  auto file = image.open();
  ASSERT_TRUE(file) << file.error();

  auto ok = read_subnode_tree(*file, deep32);
  ASSERT_TRUE(ok) << ok.error();
  // The recorded depth includes the tree itself, so a chain of 32 blocks has 32 levels and just
  // fits.
  EXPECT_EQ(file->subnode_state().validated.find(deep32)->levels, 32u);

  // The 33rd level is reached before the deepest tree is read.
  std::uint64_t level33 = deep33;
  // Starting at level 1, 32 steps along bid_sub end at level 33. read_subnode_map serves for this
  // because it gives one tree's map without refusing it for what is nested below.
  for (int i = 0; i < 32; ++i) level33 = read_subnode_map(*file, level33)->entries().front().bid_sub;
  auto too_deep = read_subnode_tree(*file, deep33);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().to_string(), text::cat("PST-N017: subnode block 0x", Hex{level33},
                                                    ": subnodes nested more than 32 levels deep (a cycle?)"));

  // Each level of this tree is the same block, so the one met at level 33 is `self` again. The
  // depth bound is what ends the walk, and the text is the same as for a chain that is merely too
  // long.
  auto cycle = read_subnode_tree(*file, self);
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().to_string(), text::cat("PST-N017: subnode block 0x", Hex{self},
                                                 ": subnodes nested more than 32 levels deep (a cycle?)"));
}

TEST(Subnode, AKnownTreeMetDeeperThanItFitsFails) {
  NdbImage image;
  const auto deep31 = chain(image, 31);
  // deep31 at depth 3: 3 + 31 - 1 = 33 levels.
  const auto outer = image.slblock({{0x20, 0x9000, image.slblock({{0x20, 0x9000, deep31}})}});
  auto file = image.open();
  ASSERT_TRUE(file);
  // Reading deep31 first puts its depth on record. The next read can then judge it by that number
  // without walking down it, which is why the error names deep31 and not the block at level 33.
  ASSERT_TRUE(read_subnode_tree(*file, deep31));
  auto r = read_subnode_tree(*file, outer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            text::cat("PST-N017: subnode block 0x", Hex{deep31}, ": subnodes nested more than 32 levels deep"));
}

TEST(Subnode, ValidationIsRememberedBothWays) {
  NdbImage image;
  const auto shared = image.slblock(run_of(2));
  const auto good = image.slblock({{0x20, 0x9000, shared}, {0x40, 0x9000, shared}});
  // The SLBLOCK without entries under 0x30 is what makes this tree fail; `shared` under 0x20 is
  // sound.
  const auto bad = image.slblock({{0x20, 0x9000, shared}, {0x30, 0x9000, image.slblock({})}});
  int reads = 0;
  // The file is opened through a source that counts its reads. Opening reads as well, so the
  // counter is set back to 0 before each step that is measured.
  auto file = PstFile::open(std::make_unique<testing::CountingSource>(image.bytes(), &reads), make_open_options());
  ASSERT_TRUE(file);

  // A nested tree named twice is read once and counted twice.
  reads = 0;
  ASSERT_TRUE(read_subnode_tree(*file, good));
  EXPECT_EQ(reads, 2);  // the top once (its map is kept from validation), the shared tree once
  // Two entries of its own and two for each of the two mentions of `shared`: 2 + 2 + 2 = 6.
  EXPECT_EQ(file->subnode_state().validated.find(good)->count, 6u);

  // A failure costs its reads once; nested trees that passed stay valid.
  reads = 0;
  auto first = read_subnode_tree(*file, bad);
  ASSERT_FALSE(first);
  const int failing_reads = reads;
  EXPECT_EQ(failing_reads, 2);  // the top and the empty tree; `shared` is known
  reads = 0;
  auto second = read_subnode_tree(*file, bad);
  ASSERT_FALSE(second);
  // The failure itself is on record, so the second attempt gives the same text without touching
  // the file.
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(second.error().to_string(), first.error().to_string());
  EXPECT_TRUE(file->subnode_state().validated.contains(shared));
}

TEST(Subnode, AForgottenTreeIsValidatedAgainToTheSameOutcome) {
  NdbImage image;
  const auto nested = image.slblock(run_of(2));
  const auto first = image.slblock({{0x20, 0x9000, nested}});
  const auto second = image.slblock(run_of(3));
  const auto third = image.slblock(run_of(4));
  int reads = 0;
  auto file = PstFile::open(std::make_unique<testing::CountingSource>(image.bytes(), &reads), make_open_options());
  ASSERT_TRUE(file);
  // With generations of one tree the record holds two trees at most, so reading two more trees is
  // enough to push out the first. No maps are kept either, so nothing else can answer for it.
  file->subnode_state().validated.set_generation(1);
  file->subnode_state().maps.set_capacity(0);

  auto before = read_subnode_tree(*file, first);
  ASSERT_TRUE(before) << before.error();
  ASSERT_TRUE(read_subnode_tree(*file, second));
  ASSERT_TRUE(read_subnode_tree(*file, third));
  EXPECT_LE(file->subnode_state().validated.size(), 2u);
  EXPECT_FALSE(file->subnode_state().validated.contains(first));

  reads = 0;
  auto again = read_subnode_tree(*file, first);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(reads, 2);  // its top and the nested tree, both validated again
  EXPECT_EQ(again->size(), before->size());
  // The count comes out as at first: one entry of its own and two nested.
  EXPECT_EQ(file->subnode_state().validated.find(first)->count, 3u);
}

// However many trees another record brings, and however long its own
// generations, a record keeps within two of its own; what it still holds
// holds what was recorded, and a record that had room forgets nothing.
TEST(Subnode, MergedRecordsKeepTheirBound) {
  struct Case {
    const char* name;
    std::size_t generation, own, other_generation, brought;
  };
  const Case cases[] = {
      {"fewer than a generation", 8, 3, 8, 4},
      {"a full record taking in a full one", 8, 16, 8, 16},
      {"a long record taken in by a short one", 8, 5, 1024, 1000},
      {"generations of one tree", 1, 3, 4, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs each case through both overloads of merge, the one that takes another record and the
    // one that takes a plain map of findings.
    for (const bool from_map : {false, true}) {
      ValidatedTrees own;
      own.set_generation(c.generation);
      for (std::uint64_t bid = 1; bid <= c.own; ++bid) own.insert(bid, {.count = 1, .levels = 1});
      ValidatedTrees other;
      other.set_generation(c.other_generation);
      std::unordered_map<std::uint64_t, SubnodeTreeSize> found;
      // These BIDs start far above the record's own and carry a count of 2 instead of 1, so a size
      // found later shows which side it came from.
      for (std::uint64_t bid = 10'001; bid <= 10'000 + c.brought; ++bid) {
        other.insert(bid, {.count = 2, .levels = 1});
        found.emplace(bid, SubnodeTreeSize{.count = 2, .levels = 1});
      }
      if (from_map) {
        own.merge(found);
      } else {
        own.merge(other);
      }
      EXPECT_LE(own.size(), 2 * c.generation);
      // If both sides together fit in one generation, nothing may be lost: 3 + 4 = 7 fits in 8. In
      // the other cases missing trees are allowed, but wrong sizes are not.
      const bool room = c.own + c.brought <= c.generation;
      // Visits the two ranges of BIDs and jumps over the gap: with `own` at 3 it goes 1, 2, 3,
      // 10'001 and on.
      for (std::uint64_t bid = 1; bid <= 10'000 + c.brought; bid = bid == c.own ? 10'001 : bid + 1) {
        const auto size = own.find(bid);
        EXPECT_TRUE(size || !room) << bid;
        if (size) {
          EXPECT_EQ(size->count, bid > 10'000 ? 2u : 1u) << bid;
        }
      }
    }
  }
}

// The budget is 64 entries a node with a floor of 100,000. 1,562 nodes give 99,968, still under
// the floor, and 1,563 give 100,032, the first value above it.
TEST(Subnode, TheBudgetGrowsWithTheFilesNodes) {
  EXPECT_EQ(subnode_budget(0), 100'000u);
  EXPECT_EQ(subnode_budget(1'000), 100'000u);
  EXPECT_EQ(subnode_budget(1'562), 100'000u);
  EXPECT_EQ(subnode_budget(1'563), 100'032u);
  EXPECT_EQ(subnode_budget(10'000), 640'000u);
}

TEST(Subnode, TreesReadFromTheFileRunTheBudgetDown) {
  // 2,000 entries a tree; a file of one node has a budget of 100,000.
  NdbImage image;
  image.node(0x21, 0x9000);
  std::vector<std::uint64_t> trees;
  // The trees have equal content but are separate blocks with BIDs of their own, so reading one
  // does not make another known.
  for (int i = 0; i < 51; ++i) trees.push_back(image.slblock(run_of(2'000)));
  auto file = image.open();
  ASSERT_TRUE(file) << file.error();
  // 50 trees of 2,000 entries come to exactly 100,000, which is still allowed.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(read_subnode_tree(*file, trees[i])) << i;
  EXPECT_EQ(file->subnode_state().entries_read, 100'000u);
  auto spent = read_subnode_tree(*file, trees[50]);
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().to_string(), "PST-N011: more than 100000 subnode entries read in this file");
  // The refused tree is not charged, so the total stays at the budget and does not run past it.
  EXPECT_EQ(file->subnode_state().entries_read, 100'000u);
  // Once spent, every tree that must be read from the file fails, even a valid one.
  file->subnode_state().maps.set_capacity(0);
  EXPECT_FALSE(read_subnode_tree(*file, trees[0]));
}

TEST(Subnode, MapsHandedOutAgainFromTheCacheCostNothing) {
  NdbImage image;
  image.node(0x21, 0x9000);
  const auto tree = image.slblock(run_of(2'000));
  // `tree` ends at NID 0xFA00, so the two maps have no NID in common and cannot be mistaken for
  // each other.
  const auto other = image.slblock(run_of(2'000, 0x100'000));
  int reads = 0;
  auto file = PstFile::open(std::make_unique<testing::CountingSource>(image.bytes(), &reads), make_open_options());
  ASSERT_TRUE(file);
  // A viewer showing the same message a thousand times: twenty times the budget.
  auto first = read_subnode_tree(*file, tree);
  ASSERT_TRUE(first);
  reads = 0;
  for (int i = 0; i < 1'000; ++i) {
    auto again = read_subnode_tree(*file, tree);
    ASSERT_TRUE(again) << i << ": " << again.error();
    ASSERT_EQ(*again, *first);
  }
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(file->subnode_state().entries_read, 2'000u);

  // A map pushed out of the cache is read, and charged, again.
  file->subnode_state().maps.set_capacity(2'000 * sizeof(SubnodeEntry) + 128);
  ASSERT_TRUE(read_subnode_tree(*file, other));
  EXPECT_EQ(file->subnode_state().entries_read, 4'000u);
  ASSERT_TRUE(read_subnode_tree(*file, tree));
  EXPECT_EQ(file->subnode_state().entries_read, 6'000u);
  EXPECT_EQ(reads, 2);  // `other` validated (its map kept), then `tree` read again
}

// Several threads reading trees of one file at once, some shared and one
// damaged, see what one thread alone sees, through the file's record or
// records of their own; a tree they share may be read by each of them, and
// every read is charged.
TEST(Subnode, ThreadsReadingOneFileAgreeWithOneThread) {
  NdbImage image;
  image.node(0x21, 0x9000);
  std::vector<std::uint64_t> trees;
  const auto nested = image.slblock(run_of(3, 0x40));
  for (int i = 0; i < 200; ++i) {
    // Each tree starts 0x1000 above the one before, so the first NID identifies the tree in the
    // texts compared below.
    std::vector<SlEntry> entries = run_of(20, 0x20 + 0x1000 * i);
    entries.back().bid_sub = i % 3 == 0 ? nested : 0;
    trees.push_back(image.slblock(entries));
  }
  trees.push_back(image.slblock({{0x20, 0x9000}, {0x20, 0x9004}}));  // NIDs not ascending
  // The expected texts come from a file of its own that one thread reads, so nothing it learns is
  // passed on to the file the threads share.
  const auto alone = image.open();
  ASSERT_TRUE(alone);
  std::vector<std::string> expected;
  for (const auto tree : trees) {
    auto map = read_subnode_tree(*alone, tree);
    expected.push_back(map ? std::to_string(map->size()) + " " + std::to_string(map->begin()->nid)
                           : map.error().to_string());
  }

  // A record that keeps one tree a generation and no map validates and
  // reads again what it forgot, to the same answers.
  enum class Record : std::uint8_t { file, own, own_keeping_little };
  for (const Record kind : {Record::file, Record::own, Record::own_keeping_little}) {
    SCOPED_TRACE(kind == Record::file  ? "the file's record"
                 : kind == Record::own ? "records of their own"
                                       : "records keeping little");
    auto shared = image.open();
    ASSERT_TRUE(shared);
    constexpr int kThreads = 4;
    // Sized before the threads start. Each thread writes only to its own element, so the results
    // need no lock, and they are looked at after the join.
    std::vector<std::vector<std::string>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Stays empty when the threads use the file's record. Otherwise it is made inside the
        // thread and lives until the thread's work is done.
        std::optional<OwnSubnodes> record;
        if (kind == Record::own) record.emplace(*shared);
        if (kind == Record::own_keeping_little) {
          record.emplace(*shared, OwnSubnodes::Keep{.trees_a_generation = 1, .map_bytes = 0});
        }
        for (int round = 0; round < 3; ++round) {
          // Keeps the texts of the last round only, the one in which a record may already have
          // answers or may have forgotten them.
          seen[t].clear();
          for (const auto tree : trees) {
            auto map = read_subnode_tree(*shared, tree);
            seen[t].push_back(map ? std::to_string(map->size()) + " " + std::to_string(map->begin()->nid)
                                  : map.error().to_string());
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], expected) << "thread " << t;
    EXPECT_GE(shared->subnode_state().entries_read, alone->subnode_state().entries_read);
    const int passes = kind == Record::own_keeping_little ? 3 : 1;  // each round reads again
    EXPECT_LE(shared->subnode_state().entries_read, passes * kThreads * alone->subnode_state().entries_read);
  }
}

// A thread's own record stands in for the file's while it lives: the
// budget is still the file's, and what the thread found, valid or not, is
// the file's once the record ends.
TEST(Subnode, AThreadsOwnRecordChargesTheFileAndHandsItsFindingsOver) {
  NdbImage image;
  image.node(0x21, 0x9000);
  std::vector<std::uint64_t> trees;
  for (int i = 0; i < 51; ++i) trees.push_back(image.slblock(run_of(2'000)));
  const auto damaged = image.slblock({{0x20, 0x9000}, {0x20, 0x9004}});
  int reads = 0;
  auto file = PstFile::open(std::make_unique<testing::CountingSource>(image.bytes(), &reads), make_open_options());
  ASSERT_TRUE(file);
  std::string damage;
  // Joined at once, so the two threads run one after the other and the counts below are exact.
  std::thread([&] {
    const OwnSubnodes own(*file);
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(read_subnode_tree(*file, trees[i])) << i;
    EXPECT_FALSE(file->subnode_state().validated.contains(trees[0]));  // not the file's yet
    auto failed = read_subnode_tree(*file, damaged);
    ASSERT_FALSE(failed);
    damage = failed.error().to_string();
  }).join();
  std::thread([&] {
    const OwnSubnodes own(*file);
    for (int i = 25; i < 50; ++i) ASSERT_TRUE(read_subnode_tree(*file, trees[i])) << i;
  }).join();
  // 25 trees from each thread make 50 * 2,000 = 100,000. The damaged tree was read too but added
  // nothing to the total.
  EXPECT_EQ(file->subnode_state().entries_read, 100'000u);
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(file->subnode_state().validated.contains(trees[i])) << i;

  reads = 0;
  auto again = read_subnode_tree(*file, damaged);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), damage);
  EXPECT_EQ(reads, 0);  // the thread's finding, not a read of its own
  auto spent = read_subnode_tree(*file, trees[50]);
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().to_string(), "PST-N011: more than 100000 subnode entries read in this file");
}

TEST(Subnode, ReadingASubnodesData) {
  NdbImage image;
  const auto data = image.data({1, 2, 3});
  const auto tree = image.xblock(1, 2, {image.data({4}), image.data({5})});
  // Three kinds of subnode data: one block, an XBLOCK over two blocks, and a BID that is not in
  // the file.
  const auto sl = image.slblock({{0x41, data}, {0x61, tree}, {0x81, 0x9000}});
  auto file = image.open();
  ASSERT_TRUE(file);
  auto map = read_subnode_tree(*file, sl);
  ASSERT_TRUE(map);
  auto value = read_subnode_value(*map, *file, 0x41);
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(*value, (Bytes{1, 2, 3}));
  auto blocks = read_subnode_blocks(*map, *file, 0x61);
  ASSERT_TRUE(blocks) << blocks.error();
  EXPECT_EQ(*blocks, (std::vector<Bytes>{{4}, {5}}));
  // The missing data block did not stop the tree from being read; it comes to light when the data
  // is asked for. A NID that is not in the map gives a different error, next.
  EXPECT_EQ(read_subnode_value(*map, *file, 0x81).error().to_string(), "PST-N012: block 0x9000 not in block B-tree");
  EXPECT_EQ(read_subnode_blocks(*map, *file, 0x42).error().to_string(),
            "PST-L006: value reference 0x42: no such subnode");
}

TEST(Subnode, EntryArraysDropAShortRemainder) {
  const Bytes bytes(50);
  // 50 bytes hold two entries of 24 with 2 bytes left, or three of 16 with 2 left; 15 bytes hold
  // no entry of 16.
  EXPECT_EQ(decode_entry_array(bytes, 24).size(), 2u);
  EXPECT_EQ(decode_entry_array(bytes, 16).size(), 3u);
  EXPECT_TRUE(decode_entry_array(std::span(bytes).first(15), 16).empty());
}

// Threads of one pass that read through states of their own share the
// file's budget all the same, and the file takes in what they found.
TEST(Subnode, TreesReadThroughAStateOfItsOwnRunTheFilesBudgetDown) {
  NdbImage image;
  image.node(0x21, 0x9000);
  std::vector<std::uint64_t> trees;
  for (int i = 0; i < 51; ++i) trees.push_back(image.slblock(run_of(2'000)));
  const auto bad = image.slblock({{0x20, 0x9000, 0}, {0x30, 0x9000, image.slblock({})}});
  auto file = image.open();
  ASSERT_TRUE(file) << file.error();
  SubnodeState first, second;
  // Odd trees go through `first` and even ones through `second`, 25 each, so neither state alone
  // accounts for the whole budget.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(read_subnode_tree(*file, trees[i], i % 2 ? first : second)) << i;
  EXPECT_EQ(file->subnode_state().entries_read, 100'000u);
  auto spent = read_subnode_tree(*file, trees[50], first);
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().to_string(), "PST-N011: more than 100000 subnode entries read in this file");
  EXPECT_FALSE(read_subnode_tree(*file, bad, second));

  // Entries read are charged to the file at once, but findings stay in the states until they are
  // adopted.
  EXPECT_EQ(file->subnode_state().validated.size(), 0u);
  adopt_subnode_findings(*file, first);
  adopt_subnode_findings(*file, second);
  EXPECT_EQ(file->subnode_state().validated.size(), 51u);  // the last one was valid, only over the budget
  // A damaged tree is recorded as failed, unlike trees[50], which was refused for the budget and
  // is counted among the valid ones above.
  EXPECT_TRUE(file->subnode_state().failed.contains(bad));
}

}  // namespace
}  // namespace pst
