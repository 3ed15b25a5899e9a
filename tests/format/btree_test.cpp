/*
 * Checks how the node and block B-trees of a file are walked and which faults make opening fail.
 * Most tests start from a sound built file whose map tells where its pages and entries lie, change
 * one thing, mend the page CRC where needed, and compare the error text. expect_each_fails runs a
 * table of such changes for both the plain and the paged form of the indexes. Later tests cover
 * depth and entry limits, trailing bytes, calling the walk directly, and the wider count fields of
 * large pages.
 */
#include <gtest/gtest.h>

#include <functional>

#include "built_files.h"
#include "pst/format/byte_source.h"
#include "pst/format/ndb/btree.h"
#include "pst/format/text.h"

namespace pst {
namespace {

using pstb::BuiltFile;
using pstb::PageRef;
using testing::open_built;
using testing::sound_file;

// Level 0 of the map holds the leaves. at() throws if the built file has fewer pages than a case
// assumes, instead of reading some other page.
const PageRef& nbt_leaf(const BuiltFile& f, std::size_t i) { return f.map.nbt.at(0).at(i); }
const PageRef& bbt_leaf(const BuiltFile& f, std::size_t i) { return f.map.bbt.at(0).at(i); }
std::uint64_t key(const BuiltFile& f, const PageRef& page, std::size_t i) {
  // The key is the first 8 bytes of an entry, in leaves and intermediate pages alike.
  return f.u64(f.btree_entry(page.offset, i));
}

BuiltFile& set_key(BuiltFile& f, const PageRef& page, std::size_t i, std::uint64_t value) {
  // The CRC is mended after the change. Otherwise the page would be refused for its CRC and the
  // key checks would not be reached.
  return f.set_u64(f.btree_entry(page.offset, i), value).fix_page_crc(page.offset);
}
BuiltFile& set_count(BuiltFile& f, const PageRef& page, std::size_t field, std::uint8_t value) {
  // In the small layout the counts are single bytes: field 0 is the number of entries, 1 the most
  // that fit and 2 the entry size. Large pages use 16-bit counts for the first two, so this helper
  // does not suit them.
  return f.set_u8(f.page_counts(page.offset) + field, value).fix_page_crc(page.offset);
}

TEST(BTree, OpensASoundFileIntoBothIndexes) {
  const BuiltFile f = sound_file();
  // Pins the shape that the fault cases rely on: one root over three leaves. Cases index leaf 2
  // and root entry 1 directly.
  ASSERT_EQ(f.map.nbt.size(), 2u);
  ASSERT_EQ(f.map.nbt[0].size(), 3u);
  auto file = open_built(f);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->nodes().size(), f.map.nodes.size());
  EXPECT_EQ(file->blocks().size(), f.map.blocks.size());
  for (const auto& n : f.map.nodes) {
    const std::optional<NodeEntry> entry = file->nodes().find(n.nid);
    ASSERT_TRUE(entry);
    // Compares the whole entry, so a swap of the data and subnode BIDs or a wrong parent fails
    // here too.
    EXPECT_EQ(*entry, (NodeEntry{.bid_data = n.bid_data, .bid_sub = n.bid_sub, .nid = n.nid, .nid_parent = n.parent}));
  }
  for (const auto& b : f.map.blocks) {
    const std::optional<BlockEntry> entry = file->blocks().find(b.bid | 1);  // bit 0 is ignored on lookup
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->ib, b.offset);
    EXPECT_EQ(entry->cb, b.cb);
  }
  EXPECT_FALSE(file->nodes().find(0x23));
}

// One named mutation of the sound file and the error it must give, built
// from where the sound file's structures lie.
struct Mutation {
  const char* name;
  std::function<void(BuiltFile&)> mutate;
  // Gets the sound file, not the changed one, so the offsets and keys it reads are those from
  // before the mutation. Values that the mutation wrote must be worked out again, such as bid + 4.
  std::function<PstError(const BuiltFile&)> error;
};

// Both forms of the indexes come from the same walk, with the same findings.
void expect_each_fails(std::span<const Mutation> cases, pstb::Layout layout = pstb::Layout::Unicode512) {
  const BuiltFile sound = sound_file(layout);
  // Runs the complete table once per index form, so a check missing from either form shows up
  // under its own trace text.
  for (const bool paged : {false, true}) {
    OpenOptions options;
    options.paged_indexes = paged;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (paged ? ", paged" : ""));
      // A fresh copy per case, because mutate changes the bytes in place and the next case must
      // start sound.
      BuiltFile f = sound;
      c.mutate(f);
      auto file = open_built(f, options);
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().to_string(), c.error(sound).to_string());
    }
  }
}

TEST(BTree, PageAndTreeFaults) {
  const Mutation cases[] = {
      {"page CRC", [](BuiltFile& f) { f.flip(nbt_leaf(f, 0).offset + 3); },
       [](const BuiltFile& f) { return PstError(err::PageCrcMismatch{nbt_leaf(f, 0).offset}); }},
      {"page type", [](BuiltFile& f) { f.set_page_type(f.map.nbt_root().offset, 0x80); },
       [](const BuiltFile& f) {
         // set_page_type changes the type and its repeat together, so the two agree with each
         // other and just the expected type differs.
         return PstError(err::PageTypeMismatch{
             .expected = 0x81, .ptype = 0x80, .ptype_repeat = 0x80, .offset = f.map.nbt_root().offset});
       }},
      {"page type repeat", [](BuiltFile& f) { f.set_u8(f.page_trailer(bbt_leaf(f, 1).offset) + 1, 0x81); },
       [](const BuiltFile& f) {
         return PstError(err::PageTypeMismatch{
             .expected = 0x80, .ptype = 0x80, .ptype_repeat = 0x81, .offset = bbt_leaf(f, 1).offset});
       }},
      {"BID referenced",
       [](BuiltFile& f) {
         // The page itself stays untouched. The parent names a BID 4 higher, so referenced holds
         // the changed value and found the original.
         f.set_btree_child(f.map.nbt_root().offset, 1, nbt_leaf(f, 1).bid + 4, nbt_leaf(f, 1).offset);
       },
       [](const BuiltFile& f) {
         const PageRef& p = nbt_leaf(f, 1);
         return PstError(err::PageBidMismatch{.offset = p.offset, .referenced = p.bid + 4, .found = p.bid});
       }},
      {"BID in the trailer, signature wrong too",
       [](BuiltFile& f) { f.set_u64(f.page_trailer(nbt_leaf(f, 0).offset) + 8, nbt_leaf(f, 0).bid + 4); },
       [](const BuiltFile& f) {
         // Here the trailer changes instead, so found is the higher value. The signature depends
         // on the BID and no longer fits either, which shows that the BID is compared first.
         const PageRef& p = nbt_leaf(f, 0);
         return PstError(err::PageBidMismatch{.offset = p.offset, .referenced = p.bid, .found = p.bid + 4});
       }},
      {"signature", [](BuiltFile& f) { f.set_u16(f.page_trailer(nbt_leaf(f, 2).offset) + 2, 0x1234); },
       [](const BuiltFile& f) { return PstError(err::PageSignatureMismatch{nbt_leaf(f, 2).offset}); }},
      {"node leaf entry size", [](BuiltFile& f) { set_count(f, nbt_leaf(f, 0), 2, 24); },
       [](const BuiltFile& f) {
         // Node leaf entries need 32 bytes, and 24 is the size a block leaf entry has. The
         // required minimum therefore depends on the tree as well as on the level.
         return PstError(err::BTreePageInvalid{nbt_leaf(f, 0).offset, "entry size 24 < 32"});
       }},
      {"intermediate entry size", [](BuiltFile& f) { set_count(f, f.map.nbt_root(), 2, 16); },
       [](const BuiltFile& f) {
         return PstError(err::BTreePageInvalid{f.map.nbt_root().offset, "entry size 16 < 24"});
       }},
      {"more entries than room", [](BuiltFile& f) { set_count(f, nbt_leaf(f, 0), 0, 16); },
       [](const BuiltFile& f) {
         // 16 entries of 32 bytes would take 512 bytes, the whole page including its trailer. The
         // maximum in the text is unchanged, so it is read from the sound file.
         return PstError(err::BTreePageInvalid{
             nbt_leaf(f, 0).offset, "16 of max " + std::to_string(f.u8(f.page_counts(nbt_leaf(f, 0).offset) + 1)) +
                                        " entries of 32 bytes do not fit"});
       }},
      {"room past the entry area", [](BuiltFile& f) { set_count(f, bbt_leaf(f, 0), 1, 21); },
       [](const BuiltFile& f) {
         // The three entries fit, but the claimed maximum does not: 21 * 24 = 504 bytes is more
         // than the 496 data bytes of a small page.
         return PstError(err::BTreePageInvalid{bbt_leaf(f, 0).offset, "3 of max 21 entries of 24 bytes do not fit"});
       }},
      {"empty intermediate page", [](BuiltFile& f) { set_count(f, f.map.nbt_root(), 0, 0); },
       [](const BuiltFile& f) {
         return PstError(err::BTreePageInvalid{f.map.nbt_root().offset, "intermediate page has no entries"});
       }},
      {"leaf where level 1 was expected", [](BuiltFile& f) { f.set_page_level(f.map.nbt_root().offset, 2); },
       [](const BuiltFile& f) {
         // The root now claims level 2, so its children must be at level 1. The first child is a
         // leaf, and the error names that child and not the root that was changed.
         return PstError(err::BTreeLevelMismatch{.expected = 1, .level = 0, .offset = nbt_leaf(f, 0).offset});
       }},
      {"root too deep", [](BuiltFile& f) { f.set_page_level(f.map.bbt_root().offset, 17); },
       [](const BuiltFile&) {
         return PstError(err::BTreeTooDeep{17, 16});
       }},
      {"equal keys", [](BuiltFile& f) { set_key(f, nbt_leaf(f, 0), 1, key(f, nbt_leaf(f, 0), 0)); },
       [](const BuiltFile& f) {
         // Strict order is required here: a key that repeats its predecessor is refused.
         const auto k = key(f, nbt_leaf(f, 0), 0);
         return PstError(
             err::BTreeKeyOrder{nbt_leaf(f, 0).offset, text::cat("key 0x", text::Hex{k}, " after 0x", text::Hex{k})});
       }},
      {"key below the parent's", [](BuiltFile& f) { set_key(f, nbt_leaf(f, 1), 0, key(f, f.map.nbt_root(), 1) - 1); },
       [](const BuiltFile& f) {
         // A leaf's keys start at the key its parent entry holds, so one less already lies
         // outside. The error names the leaf, not the parent.
         return PstError(err::BTreeKeyOrder{
             nbt_leaf(f, 1).offset,
             text::cat("key 0x", text::Hex{key(f, f.map.nbt_root(), 1) - 1}, " outside parent range")});
       }},
      {"key at the next parent key", [](BuiltFile& f) { set_key(f, nbt_leaf(f, 0), 2, key(f, f.map.nbt_root(), 1)); },
       [](const BuiltFile& f) {
         // The upper bound is the next parent key and is exclusive. Entry 2 is the last of this
         // leaf, so the order within the leaf still holds and the range check alone can fail.
         return PstError(
             err::BTreeKeyOrder{nbt_leaf(f, 0).offset,
                                text::cat("key 0x", text::Hex{key(f, f.map.nbt_root(), 1)}, " outside parent range")});
       }},
      {"descending intermediate keys",
       [](BuiltFile& f) { set_key(f, f.map.nbt_root(), 1, key(f, f.map.nbt_root(), 0) - 1); },
       [](const BuiltFile& f) {
         // The mutation writes first - 1 behind first, so the error carries both numbers and the
         // offset of the root, where the order breaks.
         const auto first = key(f, f.map.nbt_root(), 0);
         return PstError(err::BTreeKeyOrder{f.map.nbt_root().offset,
                                            text::cat("key 0x", text::Hex{first - 1}, " after 0x", text::Hex{first})});
       }},
      {"two entries name one page",
       [](BuiltFile& f) { f.set_btree_child(f.map.nbt_root().offset, 1, nbt_leaf(f, 0).bid, nbt_leaf(f, 0).offset); },
       [](const BuiltFile& f) { return PstError(err::BTreePageReused{nbt_leaf(f, 0).offset}); }},
      {"an entry names its own page",
       [](BuiltFile& f) {
         // BID and offset are those of the root itself, so the reference looks correct in both.
         // The walk has to remember the pages it has visited, including the one it is on, or it
         // would go round in a circle.
         f.set_btree_child(f.map.nbt_root().offset, 0, f.map.nbt_root().bid, f.map.nbt_root().offset);
       },
       [](const BuiltFile& f) { return PstError(err::BTreePageReused{f.map.nbt_root().offset}); }},
      {"child not page-aligned",
       [](BuiltFile& f) {
         // 64 bytes further on is aligned for a block but not for a 512-byte page. The error must
         // come from the alignment, not from whatever would be read at that place.
         f.set_btree_child(f.map.nbt_root().offset, 0, nbt_leaf(f, 0).bid, nbt_leaf(f, 0).offset + 64);
       },
       [](const BuiltFile& f) {
         return PstError(err::NotPageAligned{nbt_leaf(f, 0).offset + 64, "B-tree page"});
       }},
      {"child outside the file",
       [](BuiltFile& f) { f.set_btree_child(f.map.bbt_root().offset, 2, bbt_leaf(f, 2).bid, f.bytes.size()); },
       [](const BuiltFile& f) { return read_out_of_bounds(f.bytes.size(), 512, f.bytes.size()); }},
  };
  expect_each_fails(cases);
}

// A block's aligned allocation in the small layout: cb and a 16-byte trailer
// rounded up to 64 bytes.
std::uint64_t allocation(std::uint64_t cb) { return (cb + 16 + 63) / 64 * 64; }

TEST(BTree, BlockEntryFaults) {
  // Entry i of the first block leaf. Its BID is at +0, the offset at +8 and the size at +16, as
  // the cases below use them.
  auto entry = [](const BuiltFile& f, std::size_t i) { return f.btree_entry(bbt_leaf(f, 0).offset, i); };
  auto bid = [entry](const BuiltFile& f, std::size_t i) { return f.u64(entry(f, i)); };
  auto set_ib = [entry](BuiltFile& f, std::uint64_t ib) {
    // Writes the offset of entry 0 and mends the page CRC, so the entry itself is what gets
    // refused.
    f.set_u64(entry(f, 0) + 8, ib).fix_page_crc(bbt_leaf(f, 0).offset);
  };
  auto invalid = [bid](const BuiltFile& f, std::string detail) {
    return PstError(err::BlockInvalid{bid(f, 0), detail});
  };
  const Mutation cases[] = {
      {"BIDs differing in bit 0", [=](BuiltFile& f) { set_key(f, bbt_leaf(f, 0), 1, bid(f, 0) | 1); },
       [=](const BuiltFile& f) {
         // As plain numbers the two keys ascend, since bid | 1 is greater than bid. Look-ups
         // ignore bit 0, so they would be the same block and the pair has to be refused.
         return PstError(err::BTreeKeyOrder{bbt_leaf(f, 0).offset, text::cat("BID 0x", text::Hex{bid(f, 0) | 1},
                                                                             " duplicated (reserved bit ignored)")});
       }},
      {"block too large", [=](BuiltFile& f) { f.set_u16(entry(f, 0) + 16, 8177).fix_page_crc(bbt_leaf(f, 0).offset); },
       [=](const BuiltFile& f) { return invalid(f, "size 8177 exceeds 8176"); }},
      {"block unaligned", [=](BuiltFile& f) { set_ib(f, f.u64(entry(f, 0) + 8) + 32); },
       [=](const BuiltFile& f) {
         // Adding 32 to a multiple of 64 leaves it off the 64-byte grid.
         return invalid(f, text::cat("offset ", f.u64(entry(f, 0) + 8) + 32, " is not 64-byte aligned"));
       }},
      {"one unit past the end", [=](BuiltFile& f) { set_ib(f, f.map.file_eof - allocation(100) + 64); },
       [=](const BuiltFile& f) {
         // 100 bytes of data take 128 with the trailer, so eof - 128 would just fit. Adding 64
         // keeps the alignment and leaves the last unit behind the end.
         return invalid(f, text::cat("offset ", f.map.file_eof - allocation(100) + 64, " + size runs past end of file ",
                                     f.map.file_eof));
       }},
      {"end wraps around", [=](BuiltFile& f) { set_ib(f, ~std::uint64_t{63}); },
       [=](const BuiltFile& f) {
         // The offset is 2^64 - 64, which is aligned. Adding the allocation of 128 wraps round to
         // 64, a small number that would pass a plain comparison with the file size.
         return invalid(f, text::cat("offset ", ~std::uint64_t{63}, " + size runs past end of file ", f.map.file_eof));
       }},
  };
  expect_each_fails(cases);

  // The allocation may end exactly at the declared end.
  BuiltFile f = sound_file();
  // The boundary below is worked out for 100 bytes of data, so the test stops here if the built
  // file's first block has another size.
  ASSERT_EQ(f.u16(entry(f, 0) + 16), 100);
  set_ib(f, f.map.file_eof - allocation(100));
  auto file = open_built(f);
  EXPECT_TRUE(file) << file.error();
}

TEST(BTree, ABlockInTheTrailingBytesIsPastTheDeclaredEnd) {
  BuiltFile f = sound_file();
  // The file becomes longer than its header declares. Opening still succeeds and reports the
  // surplus.
  f.append(4096);
  auto file = open_built(f);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->header().trailing_bytes, 4096u);

  const std::uint64_t entry = f.btree_entry(bbt_leaf(f, 0).offset, 0);
  // The 4096 appended bytes are really there and would hold the allocation, so a check against the
  // actual file length would let this entry pass. The declared end is what counts.
  f.set_u64(entry + 8, f.map.file_eof).fix_page_crc(bbt_leaf(f, 0).offset);
  auto refused = open_built(f);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            PstError(err::BlockInvalid{f.u64(entry), text::cat("offset ", f.map.file_eof,
                                                               " + size runs past end of file ", f.map.file_eof)})
                .to_string());
}

TEST(BTree, NodeKeysCountOnlyTheirLow32Bits) {
  BuiltFile f = sound_file();
  const std::uint32_t nid = f.map.nodes[0].nid;
  // Sets bit 32 of the first key, the shift binding tighter than the OR. Taken as a 64-bit number
  // the key would be greater than its successor, so opening succeeds only if the upper half is
  // dropped before the order check.
  set_key(f, nbt_leaf(f, 0), 0, std::uint64_t{nid} | std::uint64_t{1} << 32);
  auto file = open_built(f);
  ASSERT_TRUE(file) << file.error();
  EXPECT_TRUE(file->nodes().find(nid));
}

TEST(BTree, AFileWithoutNodesHasEmptyLeafRoots) {
  const BuiltFile f = pstb::build(pstb::FileSpec{}, pstb::Layout::Unicode512);
  auto file = open_built(f);
  ASSERT_TRUE(file) << file.error();
  EXPECT_TRUE(file->nodes().empty());
  EXPECT_TRUE(file->blocks().empty());
  // One empty leaf for each of the two trees, which serves as root.
  EXPECT_EQ(file->btree_pages().size(), 2u);
}

TEST(BTree, DepthLimitAcceptsARootOfLevel16AndRefuses17) {
  for (pstb::Layout layout : {pstb::Layout::Unicode512, pstb::Layout::Unicode4K}) {
    // The same nodes are built in both layouts, so the limit is shown not to depend on the page
    // size.
    pstb::FileSpec spec = testing::nine_nodes();
    spec.nbt = {.root_level = 16};  // 17 levels of pages
    auto file = open_built(pstb::build(spec, layout));
    ASSERT_TRUE(file) << file.error();

    // One level more than the limit. The limit is on the level number of the root, not on the
    // number of pages along a path, which is one greater.
    spec.nbt = {.root_level = 17};
    auto refused = open_built(pstb::build(spec, layout));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "PST-N010: B-tree depth 17 exceeds limit 16");
  }
}

TEST(BTree, EntryLimitCountsTheWholeTree) {
  const BuiltFile f = sound_file();
  OpenOptions options;
  // The limit is inclusive: a tree with exactly this many entries still opens. It applies to each
  // tree by itself, as both together hold 18.
  options.max_btree_entries = 9;  // each tree holds exactly 9
  EXPECT_TRUE(open_built(f, options));
  options.max_btree_entries = 8;  // passed on the node tree's third leaf
  auto refused = open_built(f, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "PST-N011: more than 8 B-tree entries");
}

TEST(BTree, WalkReturnsEveryPageAndVisitsLeavesInOrder) {
  const BuiltFile f = sound_file();
  MemorySource source(f.bytes);
  std::vector<std::uint32_t> seen;
  const auto& root = f.map.nbt_root();
  // Calls the walk without opening the file, so the root reference, page type and layout are
  // passed in by hand. The callback runs once per leaf entry and has to return a result; here it
  // just records the NID.
  auto pages = walk_btree(source, {root.bid, root.offset}, kNodeBTreePage, kSmallPageLayout, OpenOptions{},
                          [&](const BTreePage& page, std::size_t i, const BTreePage*) -> Result<void> {
                            seen.push_back(parse_node_entry(page.entry(i)).nid);
                            return {};
                          });
  ASSERT_TRUE(pages) << pages.error();
  // The root and its three leaves.
  EXPECT_EQ(pages->size(), 4u);
  std::vector<std::uint32_t> nids;
  for (const auto& n : f.map.nodes) nids.push_back(n.nid);
  // The map lists nodes in key order, so equality shows that the entries came in ascending order,
  // without gaps or repeats.
  EXPECT_EQ(seen, nids);
}

TEST(BTree, ARootOutsideTheSourceIsAShortRead) {
  const BuiltFile f = sound_file();
  MemorySource source(f.bytes);
  // The offset equals the file length, the first position outside. The BID is arbitrary, since the
  // read fails before it could be compared.
  auto pages = walk_btree(source, {0x10, f.bytes.size()}, kNodeBTreePage, kSmallPageLayout, OpenOptions{},
                          [](const BTreePage&, std::size_t, const BTreePage*) -> Result<void> { return {}; });
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().to_string(), read_out_of_bounds(f.bytes.size(), 512, f.bytes.size()).to_string());
}

TEST(BTree, LargePagesHaveWideCounts) {
  BuiltFile f = sound_file(pstb::Layout::Unicode4K);
  auto file = open_built(f);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->header().version, 36);
  EXPECT_EQ(file->nodes().size(), 9u);
  EXPECT_EQ(file->blocks().size(), 9u);

  // A cEnt above 255 must be read as u16.
  const PageRef& leaf = nbt_leaf(f, 0);
  // 300 is 0x012C, so a reader taking one byte would see 44 entries. 300 * 32 = 9,600 bytes cannot
  // fit into a 4096-byte page, and the text must show the full number.
  f.set_u16(f.page_counts(leaf.offset), 300).fix_page_crc(leaf.offset);
  auto refused = open_built(f);
  ASSERT_FALSE(refused);
  // The maximum follows the 16-bit count, hence + 2. It can be read from the changed file, because
  // the mutation left that field alone.
  EXPECT_EQ(refused.error().to_string(),
            PstError(err::BTreePageInvalid{leaf.offset, text::cat("300 of max ", f.u16(f.page_counts(leaf.offset) + 2),
                                                                  " entries of 32 bytes do not fit")})
                .to_string());
}

}  // namespace
}  // namespace pst
