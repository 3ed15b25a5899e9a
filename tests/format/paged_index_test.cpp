// The paged form of the node and block indexes against the packed form of
// the same file: every lookup, position and read in order must agree, and a
// leaf page that no longer reads as it did at open must answer "absent",
// never something else and never a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "built_files.h"
#include "pst/format/byte_source.h"
#include "pst/format/ndb/pst_file.h"

namespace pst {
namespace {

// A source over bytes the test may change after the open, or cut short.
class ChangingSource final : public ReadAt {
 public:
  explicit ChangingSource(std::shared_ptr<std::vector<std::uint8_t>> bytes)
      : bytes_(std::move(bytes)), length_(bytes_->size()) {}

  // The range is checked against the bytes as they are now, so a read past a cut fails instead of
  // running off the vector. len() keeps the length from construction, as if the file had shrunk
  // unnoticed.
  Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
    if (auto range = check_read_range(offset, buffer.size(), bytes_->size()); !range)
      return tl::unexpected(read_out_of_bounds(offset, buffer.size(), length_));
    std::copy_n(bytes_->begin() + static_cast<std::ptrdiff_t>(offset), buffer.size(), buffer.begin());
    return {};
  }
  std::uint64_t len() const noexcept override { return length_; }

 private:
  // Shared with the test, which assigns new content through its own pointer while the file is
  // open. It must stay declared before length_: members are initialised in this order, and length_
  // is computed from bytes_ after the parameter has been moved from.
  std::shared_ptr<std::vector<std::uint8_t>> bytes_;
  std::uint64_t length_;
};

// Without this option a file opens in the packed form, where pages() is null.
OpenOptions paged_options() {
  OpenOptions options;
  options.paged_indexes = true;
  return options;
}

// Node IDs run 0x2004, 0x2024, 0x2044 and so on, 32 apart, which leaves room for lookups between
// two neighbours. Data sizes cycle through 20 to 69 bytes, small enough for one block per node, so
// the node tree and the block tree grow together.
pstb::FileSpec nodes_of_one_block(std::uint32_t count, std::size_t nbt_entries, std::size_t bbt_entries) {
  pstb::FileSpec spec;
  for (std::uint32_t i = 0; i < count; ++i) {
    spec.nodes.push_back(
        pstb::Node{.nid = (0x100 + i) << 5 | 0x04,
                   .parent = 0x122,
                   .data = pstb::NodeData::of(pstb::Bytes(20 + i % 50, static_cast<std::uint8_t>(i)))});
  }
  spec.nbt = {.max_entries = nbt_entries};
  spec.bbt = {.max_entries = bbt_entries};
  return spec;
}

struct Shape {
  const char* name;
  std::uint32_t nodes;
  std::size_t nbt_entries;  // per page, 0 for as many as fit
  std::size_t bbt_entries;
  pstb::Layout layout;
};

// Past 2,048 leaves a tree has more than its cache holds; past 4,096 the
// directory of leaves is packed itself.
const Shape kShapes[] = {
    {"one leaf each", 5, 0, 0, pstb::Layout::Unicode512},
    {"three leaves of three", 9, 3, 3, pstb::Layout::Unicode512},
    {"leaves of seven and five", 200, 7, 5, pstb::Layout::Unicode512},
    {"full leaves", 2000, 0, 0, pstb::Layout::Unicode512},
    {"4 KiB pages, partly filled", 700, 10, 13, pstb::Layout::Unicode4K},
    {"4 KiB pages, full", 2000, 0, 0, pstb::Layout::Unicode4K},
    {"more leaves than the cache and a packed directory", 9000, 2, 2, pstb::Layout::Unicode512},
};

class PagedShape : public ::testing::TestWithParam<Shape> {};

TEST_P(PagedShape, AgreesWithThePackedForm) {
  const Shape& s = GetParam();
  const pstb::BuiltFile f = pstb::build(nodes_of_one_block(s.nodes, s.nbt_entries, s.bbt_entries), s.layout);
  auto packed = testing::open_built(f);
  auto paged = testing::open_built(f, paged_options());
  ASSERT_TRUE(packed) << packed.error();
  ASSERT_TRUE(paged) << paged.error();
  // Makes sure that two different forms are compared; if the option were ignored, everything below
  // would compare the packed form with itself.
  ASSERT_NE(paged->nodes().pages(), nullptr);
  EXPECT_EQ(packed->nodes().pages(), nullptr);
  EXPECT_EQ(paged->btree_pages(), packed->btree_pages());

  const NodeIndex& nodes = paged->nodes();
  ASSERT_EQ(nodes.size(), packed->nodes().size());
  ASSERT_EQ(nodes.size(), f.map.nodes.size());
  // The iterator moves in step with the index, so reading in order is checked against at(i) for
  // every entry, including the steps from one leaf to the next.
  auto next_node = nodes.begin();
  for (std::size_t i = 0; i < nodes.size(); ++i, ++next_node) {
    const NodeEntry e = packed->nodes().at(i);
    EXPECT_EQ(nodes.at(i), e);
    EXPECT_EQ(*next_node, e);
    EXPECT_EQ(nodes.find(e.nid), e);
    EXPECT_EQ(nodes.position(e.nid), i);
    // Misses next to a present key have to find the right leaf and then reject it. For the first
    // entry of a leaf, e.nid - 1 falls in the gap between two leaves.
    EXPECT_FALSE(nodes.find(e.nid + 1)) << "a NID between two present ones";
    EXPECT_FALSE(nodes.position(e.nid - 1));
  }
  EXPECT_EQ(next_node, nodes.end());

  const BlockIndex& blocks = paged->blocks();
  ASSERT_EQ(blocks.size(), packed->blocks().size());
  auto next_block = blocks.begin();
  for (std::size_t i = 0; i < blocks.size(); ++i, ++next_block) {
    const BlockEntry e = packed->blocks().at(i);
    EXPECT_EQ(blocks.at(i), e);
    EXPECT_EQ(*next_block, e);
    // The key is found with bit 0 set and, on the next line, with it clear. Adding 2 instead
    // changes a bit that does count.
    EXPECT_EQ(blocks.find(e.bid | 1), e) << "bit 0 is not part of the key";
    EXPECT_EQ(blocks.position(e.bid & ~std::uint64_t{1}), i);
    EXPECT_FALSE(blocks.find(e.bid + 2)) << "a BID between two present ones";
  }
  EXPECT_EQ(next_block, blocks.end());

  // Keys below the first entry and above the last, where a search for the leaf could run off
  // either end.
  EXPECT_FALSE(nodes.find(0));
  EXPECT_FALSE(nodes.find(0xFFFF'FFFFu));
  EXPECT_FALSE(blocks.find(0));
  EXPECT_FALSE(blocks.find(~std::uint64_t{0}));
}

INSTANTIATE_TEST_SUITE_P(Shapes, PagedShape, ::testing::ValuesIn(kShapes), [](const auto& info) {
  // Test names may not hold spaces or punctuation, so these become underscores: "4 KiB pages,
  // full" turns into 4_KiB_pages__full. Two shapes must not end up with the same name.
  std::string name = info.param.name;
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
  return name;
});

// What is done to a leaf page's bytes after the open.
struct Change {
  const char* name;
  // Picks the tree whose page is changed, and with it which index is checked afterwards.
  bool block_tree;
  std::function<void(pstb::BuiltFile&, const pstb::PageRef&)> change;
  bool last_in_file = false;  // changes the leaf the file holds last, not the middle one
  bool above = false;         // changes the page above the leaves instead
};

TEST(PagedIndex, ALeafThatNoLongerReadsAsAtTheOpenAnswersAbsent) {
  const pstb::BuiltFile sound = testing::sound_file();
  // The file offset of a page's first entry. In a node leaf the data BID is at +8; in a block leaf
  // the block's offset is at +8 and its size at +16.
  const auto first_entry = [](const pstb::BuiltFile& f, const pstb::PageRef& page) {
    return f.btree_entry(page.offset, 0);
  };
  const Change changes[] = {
      {"a byte flipped", false, [](pstb::BuiltFile& f, const pstb::PageRef& p) { f.flip(p.offset + 9); }},
      {"an entry changed and the CRC mended", false,
       [&](pstb::BuiltFile& f, const pstb::PageRef& p) {
         // With the CRC mended the page is valid in itself, so only a comparison with what was
         // there at the open can tell that it changed.
         f.set_u64(first_entry(f, p) + 8, 0x4444).fix_page_crc(p.offset);
       }},
      {"a block moved past the end and the CRC mended", true,
       [&](pstb::BuiltFile& f, const pstb::PageRef& p) {
         f.set_u64(first_entry(f, p) + 8, f.bytes.size() + 4096).fix_page_crc(p.offset);
       }},
      {"a block's size changed and the CRC mended", true,
       [&](pstb::BuiltFile& f, const pstb::PageRef& p) {
         f.set_u16(first_entry(f, p) + 16, 7).fix_page_crc(p.offset);
       }},
      {"the page zeroed", true,
       [](pstb::BuiltFile& f, const pstb::PageRef& p) {
         std::fill_n(f.bytes.begin() + static_cast<std::ptrdiff_t>(p.offset), f.info().page_size, 0);
       }},
      {"the page's level raised and the CRC mended", false,
       [](pstb::BuiltFile& f, const pstb::PageRef& p) {
         // The byte three past the entry count is the page's level. With 1 there, a leaf claims to
         // be a page above the leaves.
         f.set_u8(f.page_counts(p.offset) + 3, 1).fix_page_crc(p.offset);
       }},
      {"an entry fewer and the CRC mended", true,
       [](pstb::BuiltFile& f, const pstb::PageRef& p) { f.set_u8(f.page_counts(p.offset), 2).fix_page_crc(p.offset); }},
      {"the file cut inside the page", false,
       [](pstb::BuiltFile& f, const pstb::PageRef& p) { f.truncate(p.offset + 100); }, true},
      // Where the leaves lie is read from the page above them.
      {"a leaf's offset above it made its neighbour's and the CRC mended", true,
       [&](pstb::BuiltFile& f, const pstb::PageRef& p) {
         // In an entry above the leaves the child's offset is at +16. The second entry now points
         // to the first leaf, which is a sound page but holds the wrong keys.
         f.set_u64(f.btree_entry(p.offset, 1) + 16, f.u64(f.btree_entry(p.offset, 0) + 16)).fix_page_crc(p.offset);
       },
       false, true},
      {"a byte flipped above the leaves", false,
       [](pstb::BuiltFile& f, const pstb::PageRef& p) { f.flip(p.offset + 3); }, false, true},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, so no change carries over into the next.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(sound.bytes);
    // The open sees the sound bytes. No lookup is made before the change, so none can have put a
    // leaf in the cache that would then answer from memory.
    auto file = PstFile::open(std::make_unique<ChangingSource>(bytes), paged_options());
    ASSERT_TRUE(file) << file.error();
    const auto& tree = c.block_tree ? sound.map.bbt : sound.map.nbt;
    const auto& leaves = tree.at(0);
    ASSERT_EQ(leaves.size(), 3u);
    ASSERT_EQ(tree.size(), 2u);
    const pstb::PageRef& above = tree.at(1).at(0);
    // The middle leaf by default, so that there are entries on both sides that must still be
    // found.
    std::size_t leaf = 1;
    if (c.last_in_file) {
      // A cut takes away everything after it. Choosing the leaf with the highest offset keeps the
      // other leaves whole.
      leaf = static_cast<std::size_t>(
          std::max_element(leaves.begin(), leaves.end(), [](auto& a, auto& b) { return a.offset < b.offset; }) -
          leaves.begin());
    }
    pstb::BuiltFile changed = sound;
    c.change(changed, c.above ? above : leaves[leaf]);
    *bytes = changed.bytes;
    // A page above the leaves that is changed, or cut off with the leaf,
    // takes every entry below it away.
    const bool all_gone = c.above || (c.last_in_file && above.offset > leaves[leaf].offset);

    // Three leaves of three entries each.
    for (std::size_t i = 0; i < 9; ++i) {
      SCOPED_TRACE(i);
      // Entry i lies in leaf i / 3: with leaf 1 changed, entries 3, 4 and 5 are gone and the other
      // six must still answer.
      const bool gone = all_gone || i / 3 == leaf;
      if (c.block_tree) {
        const pstb::BlockRef& b = sound.map.blocks.at(i);
        EXPECT_EQ(file->blocks().find(b.bid).has_value(), !gone);
        EXPECT_EQ(file->blocks().position(b.bid).has_value(), !gone);
        if (gone) {
          // at() has no way to say "absent", so it gives a default entry where find() and
          // position() give an empty optional.
          EXPECT_EQ(file->blocks().at(i), BlockEntry{});
        } else {
          EXPECT_EQ(file->blocks().at(i).ib, b.offset);
        }
      } else {
        const pstb::NodeRef& n = sound.map.nodes.at(i);
        EXPECT_EQ(file->nodes().find(n.nid).has_value(), !gone);
        EXPECT_EQ(file->nodes().position(n.nid).has_value(), !gone);
        if (gone) {
          EXPECT_EQ(file->nodes().at(i), NodeEntry{});
        } else {
          EXPECT_EQ(file->nodes().at(i).bid_data, n.bid_data);
        }
      }
    }
    EXPECT_EQ(file->nodes().size(), 9u) << "the sizes are those of the open";
    EXPECT_EQ(file->blocks().size(), 9u);

    // A page that reads as it did again answers again: a failed read is
    // not remembered.
    *bytes = sound.bytes;
    if (c.block_tree) {
      // The middle entry of the changed leaf, entry 4 for leaf 1. It was asked for and missed in
      // the loop above, so a remembered failure would show here. value_or turns a miss into a
      // failed comparison instead of a read of an empty optional.
      const pstb::BlockRef& b = sound.map.blocks.at(3 * leaf + 1);
      EXPECT_EQ(file->blocks().find(b.bid).value_or(BlockEntry{}).ib, b.offset);
    } else {
      const pstb::NodeRef& n = sound.map.nodes.at(3 * leaf + 1);
      EXPECT_EQ(file->nodes().find(n.nid).value_or(NodeEntry{}).bid_data, n.bid_data);
    }
  }
}

TEST(PagedIndex, ThreadsLookingUpAtOnceAllGetTheirEntries) {
  // More leaves than either cache holds, so that the threads evict each
  // other's pages as they go.
  const pstb::BuiltFile f = pstb::build(nodes_of_one_block(9000, 2, 2), pstb::Layout::Unicode512);
  auto file = testing::open_built(f, paged_options());
  ASSERT_TRUE(file) << file.error();
  std::atomic<std::size_t> wrong{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run. It also seeds the
    // generator, so each thread takes the same order on every run.
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      std::vector<std::size_t> order(f.map.nodes.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      // Half the threads go in order, half at random.
      if (t % 2 == 1) std::shuffle(order.begin(), order.end(), random);
      // Threads only count mismatches; the one assertion on them follows the joins. Index i serves
      // both maps because each node has one block.
      for (std::size_t i : order) {
        const pstb::NodeRef& n = f.map.nodes[i];
        const auto node = file->nodes().find(n.nid);
        if (!node || node->bid_data != n.bid_data || file->nodes().at(i).nid != n.nid) ++wrong;
        const pstb::BlockRef& b = f.map.blocks.at(i);
        const auto block = file->blocks().find(b.bid);
        // Comparing the optional position with i also counts an empty one as wrong.
        if (!block || block->ib != b.offset || file->blocks().position(b.bid) != i) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0u);
}

TEST(PagedIndex, HoldsLessThanAByteAnEntryBeyondItsCache) {
  // The file with one node measures what an index costs whatever its size; subtracting it leaves
  // the part that grows with the entries.
  const pstb::BuiltFile small = pstb::build(nodes_of_one_block(1, 0, 0), pstb::Layout::Unicode512);
  const pstb::BuiltFile big = pstb::build(nodes_of_one_block(20'000, 0, 0), pstb::Layout::Unicode512);
  auto a = testing::open_built(small, paged_options());
  auto b = testing::open_built(big, paged_options());
  ASSERT_TRUE(a && b);
  // The big file's figures are added first so that the unsigned sum does not pass below zero on
  // the way.
  const std::size_t grown =
      b->nodes().memory_bytes() + b->blocks().memory_bytes() - a->nodes().memory_bytes() - a->blocks().memory_bytes();
  // About 40,000 entries in the two indexes together, so the growth must stay under about 40,000
  // bytes.
  EXPECT_LT(grown, b->nodes().size() + b->blocks().size()) << grown << " bytes more for 20,000 nodes and blocks";
  auto packed = testing::open_built(big);
  ASSERT_TRUE(packed);
  EXPECT_GT(packed->nodes().memory_bytes() + packed->blocks().memory_bytes(), 3 * grown);
}

TEST(PagedIndex, TakesNoEntriesByHand) {
  auto file = testing::open_built(testing::sound_file(), paged_options());
  ASSERT_TRUE(file);
  // The insert is tried on a copy, which leaves the file's own index alone. A refused insert must
  // change neither the size nor what find() answers.
  NodeIndex copy = file->nodes();
  EXPECT_FALSE(copy.insert({.nid = 0x7FFF'FFE4}));
  EXPECT_EQ(copy.size(), 9u);
  EXPECT_FALSE(copy.find(0x7FFF'FFE4));
}

}  // namespace
}  // namespace pst
