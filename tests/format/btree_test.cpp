#include "pst/ndb/btree.h"

#include <gtest/gtest.h>

#include <functional>

#include "hand_built.h"
#include "pst/ndb/pst_file.h"

namespace pst {
namespace {

using testing::block;
using testing::child;
using testing::Image;
using testing::node;
using testing::PageSpec;
using testing::put_u16;
using testing::put_u64;

// Page offsets of the sound small-page image.
constexpr std::uint64_t kNbtRoot = 0x5000;
constexpr std::uint64_t kBbtRoot = 0x5200;
constexpr std::uint64_t kLeafA = 0x5400;
constexpr std::uint64_t kLeafB = 0x5600;

// A two-level node B-tree (a root over two leaves) and a one-page block
// B-tree, in a file of 0x8000 bytes.
Image sound_image() {
  Image image;
  image.put_page(kNbtRoot, {.type = kNodeBTreePage, .level = 1, .bid = 0x10,
                            .entries = {child(0x21, {0x18, kLeafA}), child(0x61, {0x1C, kLeafB})}});
  image.put_page(kLeafA, {.bid = 0x18, .entries = {node(0x21, 0x4), node(0x22, 0x8, 0, 0x21)}});
  image.put_page(kLeafB, {.bid = 0x1C, .entries = {node(0x61, 0xC), node(0x8022, 0x24, 0x2A, 0x122)}});
  image.put_page(kBbtRoot, {.type = kBlockBTreePage, .bid = 0x14,
                            .entries = {block(0x4, 0x6000, 100), block(0x8, 0x6080, 200), block(0xC, 0x6200, 8),
                                        block(0x24, 0x6240, 300), block(0x2A, 0x6400, 40)}});
  return image;
}

Result<PstFile> open_image(Image& image, const OpenOptions& options = {}) {
  return PstFile::open(std::make_unique<MemorySource>(image.bytes()), options);
}

// Lays one field of a small page's counts and reseals the page.
void set_count(Image& image, std::uint64_t page, std::size_t field, std::uint8_t value) {
  image.bytes()[page + image.layout().btree_entry_area + field] = value;
  image.reseal_page(page);
}

void set_entry_u64(Image& image, std::uint64_t page, std::size_t entry_offset, std::uint64_t value) {
  put_u64(image.bytes(), page + entry_offset, value);
  image.reseal_page(page);
}

TEST(BTree, OpensASoundImageIntoBothIndexes) {
  Image image = sound_image();
  auto file = open_image(image);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->nodes().size(), 4u);
  EXPECT_EQ(file->blocks().size(), 5u);
  const NodeEntry* entry = file->nodes().find(0x8022);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(*entry, (NodeEntry{.bid_data = 0x24, .bid_sub = 0x2A, .nid = 0x8022, .nid_parent = 0x122}));
  EXPECT_EQ(file->nodes().find(0x23), nullptr);
  const BlockEntry* b = file->blocks().find(0x25);  // bit 0 is ignored on lookup
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(*b, (BlockEntry{.bid = 0x24, .ib = 0x6240, .cb = 300, .ref_count = 2}));
  EXPECT_EQ(std::vector<std::uint64_t>(file->btree_pages().begin(), file->btree_pages().end()),
            (std::vector<std::uint64_t>{kNbtRoot, kBbtRoot, kLeafA, kLeafB}));
}

struct Mutation {
  const char* name;
  std::function<void(Image&)> mutate;
  std::string_view text;
};

// Each case is the sound image with one mutation; the open must fail with
// exactly the case's text.
void expect_each_fails(std::span<const Mutation> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image image = sound_image();
    c.mutate(image);
    auto file = open_image(image);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().to_string(), c.text);
  }
}

TEST(BTree, PageAndTreeFaults) {
  const Mutation cases[] = {
      {"page CRC", [](Image& i) { i.bytes()[kLeafA + 3] ^= 1; }, "PST-N002: page at 21504: CRC mismatch"},
      {"page type", [](Image& i) { i.bytes()[kNbtRoot + 496] = 0x80; },
       "PST-N003: page at 20480: type 0x80/0x81, expected 0x81"},
      {"page type repeat", [](Image& i) { i.bytes()[kBbtRoot + 497] = 0x81; },
       "PST-N003: page at 20992: type 0x80/0x81, expected 0x80"},
      {"BID referenced", [](Image& i) { set_entry_u64(i, kNbtRoot, 24 + 8, 0x1D); },
       "PST-N005: page at 22016: BID 0x1C, referenced as 0x1D"},
      {"BID in the trailer, signature wrong too", [](Image& i) { put_u64(i.bytes(), kLeafA + 504, 0x19); },
       "PST-N005: page at 21504: BID 0x19, referenced as 0x18"},
      {"signature", [](Image& i) { put_u16(i.bytes(), kLeafB + 498, 0x1234); },
       "PST-N004: page at 22016: signature mismatch"},
      {"node leaf entry size", [](Image& i) { set_count(i, kLeafA, 2, 24); },
       "PST-N006: B-tree page at 21504: entry size 24 < 32"},
      {"intermediate entry size", [](Image& i) { set_count(i, kNbtRoot, 2, 16); },
       "PST-N006: B-tree page at 20480: entry size 16 < 24"},
      {"more entries than room", [](Image& i) { set_count(i, kLeafA, 0, 16); },
       "PST-N006: B-tree page at 21504: 16 of max 15 entries of 32 bytes do not fit"},
      {"room past the entry area", [](Image& i) { set_count(i, kBbtRoot, 1, 21); },
       "PST-N006: B-tree page at 20992: 5 of max 21 entries of 24 bytes do not fit"},
      {"empty intermediate page", [](Image& i) { set_count(i, kNbtRoot, 0, 0); },
       "PST-N006: B-tree page at 20480: intermediate page has no entries"},
      {"leaf where level 1 was expected", [](Image& i) { set_count(i, kNbtRoot, 3, 2); },
       "PST-N007: B-tree page at 21504: level 0, expected 1"},
      {"root too deep", [](Image& i) { set_count(i, kNbtRoot, 3, 17); }, "PST-N010: B-tree depth 17 exceeds limit 16"},
      {"equal keys", [](Image& i) { i.put_page(kLeafA, {.bid = 0x18, .entries = {node(0x21, 4), node(0x21, 8)}}); },
       "PST-N008: B-tree page at 21504: key order violated: key 0x21 after 0x21"},
      {"key below the parent's", [](Image& i) { i.put_page(kLeafB, {.bid = 0x1C, .entries = {node(0x60, 4)}}); },
       "PST-N008: B-tree page at 22016: key order violated: key 0x60 outside parent range"},
      {"key at the next parent key", [](Image& i) { i.put_page(kLeafA, {.bid = 0x18, .entries = {node(0x21, 4), node(0x61, 8)}}); },
       "PST-N008: B-tree page at 21504: key order violated: key 0x61 outside parent range"},
      {"descending intermediate keys",
       [](Image& i) {
         i.put_page(kNbtRoot, {.type = kNodeBTreePage, .level = 1, .bid = 0x10,
                               .entries = {child(0x61, {0x18, kLeafA}), child(0x21, {0x1C, kLeafB})}});
       },
       "PST-N008: B-tree page at 20480: key order violated: key 0x21 after 0x61"},
      {"two entries name one page", [](Image& i) { set_entry_u64(i, kNbtRoot, 24 + 16, kLeafA); },
       "PST-N009: B-tree page at 21504 is referenced more than once"},
      {"an entry names its own page",
       [](Image& i) {
         i.put_page(kNbtRoot, {.type = kNodeBTreePage, .level = 1, .bid = 0x10,
                               .entries = {child(0x21, {0x10, kNbtRoot})}});
       },
       "PST-N009: B-tree page at 20480 is referenced more than once"},
      {"child not page-aligned", [](Image& i) { set_entry_u64(i, kNbtRoot, 16, kLeafA + 64); },
       "PST-H011: B-tree page at offset 21568 is not page-aligned"},
      {"child outside the file", [](Image& i) { set_entry_u64(i, kNbtRoot, 16, 0x10000); },
       "PST-N001: read of 512 bytes at offset 65536 is outside the file (32768 bytes)"},
  };
  expect_each_fails(cases);
}

TEST(BTree, BlockEntryFaults) {
  auto with_blocks = [](std::vector<testing::Entry> entries) {
    return [entries](Image& i) { i.put_page(kBbtRoot, {.type = kBlockBTreePage, .bid = 0x14, .entries = entries}); };
  };
  const Mutation cases[] = {
      {"BIDs differing in bit 0", with_blocks({block(0x24, 0x6000, 8), block(0x25, 0x6040, 8)}),
       "PST-N008: B-tree page at 20992: key order violated: BID 0x25 duplicated (reserved bit ignored)"},
      {"block too large", with_blocks({block(0x4, 0x6000, 8177)}), "PST-N015: block 0x4: size 8177 exceeds 8176"},
      {"block unaligned", with_blocks({block(0x4, 0x6020, 8)}), "PST-N015: block 0x4: offset 24608 is not 64-byte aligned"},
      // 8 bytes + a 16-byte trailer round up to one 64-byte unit.
      {"one unit past the end", with_blocks({block(0x4, 0x8000, 8)}),
       "PST-N015: block 0x4: offset 32768 + size runs past end of file 32768"},
      {"end wraps around", with_blocks({block(0x4, ~std::uint64_t{63}, 8)}),
       "PST-N015: block 0x4: offset 18446744073709551552 + size runs past end of file 32768"},
  };
  expect_each_fails(cases);
}

TEST(BTree, BlockInTrailingBytesPastTheDeclaredEndIsRefused) {
  Image image = sound_image();
  image.fields().file_eof = 0x7000;  // 0x1000 trailing bytes
  image.seal_header();
  image.put_page(kBbtRoot, {.type = kBlockBTreePage, .bid = 0x14, .entries = {block(0x4, 0x7000 - 64, 48)}});
  auto file = open_image(image);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->header().trailing_bytes, 0x1000u);

  image.put_page(kBbtRoot, {.type = kBlockBTreePage, .bid = 0x14, .entries = {block(0x4, 0x7000, 8)}});
  auto refused = open_image(image);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "PST-N015: block 0x4: offset 28672 + size runs past end of file 28672");
}

TEST(BTree, NodeKeysCountOnlyTheirLow32Bits) {
  Image image = sound_image();
  image.put_page(kLeafA, {.bid = 0x18, .entries = {node(0x21, 4)}});
  set_entry_u64(image, kLeafA, 0, 0x1'0000'0021);
  auto file = open_image(image);
  ASSERT_TRUE(file) << file.error();
  EXPECT_NE(file->nodes().find(0x21), nullptr);
}

TEST(BTree, AnEmptyLeafRootGivesAnEmptyIndex) {
  Image image = sound_image();
  image.put_page(kNbtRoot, {.type = kNodeBTreePage, .level = 0, .bid = 0x10});
  auto file = open_image(image);
  ASSERT_TRUE(file) << file.error();
  EXPECT_TRUE(file->nodes().empty());
  EXPECT_EQ(file->blocks().size(), 5u);
}

// A chain of pages from a root of `root_level` down to one leaf.
Image chain(std::uint8_t root_level) {
  Image image;
  for (int level = root_level; level >= 0; --level) {
    const std::uint64_t offset = kNbtRoot + 0x200 * static_cast<std::uint64_t>(root_level - level);
    const std::uint64_t bid = 0x10 + 4 * static_cast<std::uint64_t>(root_level - level);
    if (level == 0) {
      image.put_page(offset, {.bid = bid, .entries = {node(0x21, 4)}});
    } else {
      image.put_page(offset, {.type = kNodeBTreePage, .level = static_cast<std::uint8_t>(level), .bid = bid,
                              .entries = {child(0x21, {bid + 4, offset + 0x200})}});
    }
  }
  image.fields().bbt = {0x200, 0x7E00};
  image.seal_header();
  image.put_page(0x7E00, {.type = kBlockBTreePage, .bid = 0x200});
  return image;
}

TEST(BTree, DepthLimitAcceptsARootOfLevel16AndRefuses17) {
  Image deepest = chain(16);  // 17 levels of pages
  auto file = open_image(deepest);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->btree_pages().size(), 18u);

  Image too_deep = chain(17);
  auto refused = open_image(too_deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "PST-N010: B-tree depth 17 exceeds limit 16");
}

TEST(BTree, EntryLimitCountsTheWholeTree) {
  OpenOptions options;
  options.max_btree_entries = 5;  // the block tree holds exactly 5
  Image image = sound_image();
  EXPECT_TRUE(open_image(image, options));
  options.max_btree_entries = 3;  // the node tree's second leaf passes it
  auto refused = open_image(image, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "PST-N011: more than 3 B-tree entries");
}

TEST(BTree, WalkReturnsEveryPageAndVisitsLeavesInOrder) {
  Image image = sound_image();
  MemorySource source(image.bytes());
  std::vector<std::uint32_t> seen;
  auto pages = walk_btree(source, {0x10, kNbtRoot}, kNodeBTreePage, image.layout(), OpenOptions{},
                          [&](const BTreePage& page, std::size_t i) -> Result<void> {
                            seen.push_back(parse_node_entry(page.entry(i)).nid);
                            return {};
                          });
  ASSERT_TRUE(pages) << pages.error();
  EXPECT_EQ(pages->size(), 3u);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0x21, 0x22, 0x61, 0x8022}));
}

TEST(BTree, ARootOutsideTheSourceIsAShortRead) {
  Image image = sound_image();
  MemorySource source(image.bytes());
  auto pages = walk_btree(source, {0x10, 0x8000}, kNodeBTreePage, image.layout(), OpenOptions{},
                          [](const BTreePage&, std::size_t) -> Result<void> { return {}; });
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().to_string(), "PST-N001: read of 512 bytes at offset 32768 is outside the file (32768 bytes)");
}

TEST(BTree, OpensALargePageImage) {
  Image image(36, 0x40000);
  image.put_page(0x23000, {.type = kNodeBTreePage, .level = 1, .bid = 0x10,
                           .entries = {child(0x21, {0x18, 0x25000})}});
  image.put_page(0x25000, {.bid = 0x18, .entries = {node(0x21, 0x4), node(0x61, 0x8)}});
  image.put_page(0x24000, {.type = kBlockBTreePage, .bid = 0x14,
                           .entries = {block(0x4, 0x26000, 65512), block(0x8, 0x26000 + 65536, 10)}});
  auto file = open_image(image);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->header().version, 36);
  EXPECT_EQ(file->nodes().size(), 2u);
  EXPECT_EQ(file->blocks().size(), 2u);

  // Wide counts: a cEnt above 255 must be read as u16.
  put_u16(image.bytes(), 0x25000 + 4056, 300);
  image.reseal_page(0x25000);
  auto refused = open_image(image);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "PST-N006: B-tree page at 151552: 300 of max 126 entries of 32 bytes do not fit");
}

}  // namespace
}  // namespace pst
