/*
 * Checks how a node's data is gathered from a data tree: a BID names either a data block, which is
 * then the whole data, or an internal block that lists data blocks (level 1) or level 1 blocks
 * (level 2). The tests put blocks into an NdbImage, children first because a parent lists their
 * BIDs, then open the image and read from the top BID. read_node_blocks gives the separate blocks,
 * read_node_data one joined buffer, and walk_node_data hands data BIDs to a callback that answers
 * with sizes. The fault table holds the three to the same error text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "images.h"
#include "pst/format/ndb/block.h"
#include "pst/format/ndb/data_tree.h"
#include "pst/format/text.h"
#include "zlib_stream.h"

namespace pst {
namespace {

using testing::Bytes;
using testing::NdbImage;

// Bytes count up from `first` and wrap after 255, so swapped, shifted or shortened blocks show up
// in a comparison.
Bytes filled(std::size_t n, std::uint8_t first) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

Bytes joined(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(DataTree, AnExternalBlockIsTheWholeData) {
  NdbImage image;
  const auto bid = image.data(filled(3000, 1));
  auto file = image.open();
  ASSERT_TRUE(file) << file.error();
  auto blocks = read_node_blocks(*file, bid);
  ASSERT_TRUE(blocks) << blocks.error();
  ASSERT_EQ(blocks->size(), 1u);
  EXPECT_EQ(blocks->front(), filled(3000, 1));
  auto data = read_node_data(*file, bid);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, filled(3000, 1));
}

TEST(DataTree, BothDepthsInBothLayoutsAndEveryEncoding) {
  // Sizes and first bytes all differ, so a block out of order cannot pass; together they hold 8172
  // bytes.
  const std::vector<Bytes> parts = {filled(100, 0), filled(7, 50), filled(8000, 9), filled(1, 200), filled(64, 3)};
  for (std::uint16_t version : {23, 36}) {
    for (std::uint8_t crypt : {kCryptNone, kCryptPermute, kCryptCyclic}) {
      SCOPED_TRACE(::testing::Message() << "version " << version << ", crypt " << int(crypt));
      NdbImage image(version, crypt);
      std::vector<std::uint64_t> bids;
      for (const auto& p : parts) bids.push_back(image.data(p));
      // Each XBLOCK declares its own total, 8107 here and 65 in the next, and the XXBLOCK declares
      // their sum, 8172.
      const auto x1 = image.xblock(1, 100 + 7 + 8000, {bids[0], bids[1], bids[2]});
      const auto x2 = image.xblock(1, 1 + 64, {bids[3], bids[4]});
      const auto xx = image.xblock(2, 8172, {x1, x2});
      // Lists the same data blocks as the deeper tree. A block may appear once per tree read, not
      // once per file, so both tops must read.
      const auto flat = image.xblock(1, 8172, bids);
      auto file = image.open();
      ASSERT_TRUE(file) << file.error();
      for (std::uint64_t top : {xx, flat}) {
        auto blocks = read_node_blocks(*file, top);
        ASSERT_TRUE(blocks) << blocks.error();
        // Compares block by block, so the boundaries must survive as well as the decoded bytes.
        EXPECT_EQ(*blocks, parts);
        auto data = read_node_data(*file, top);
        ASSERT_TRUE(data);
        EXPECT_EQ(*data, joined(parts));
        // Room made once, at both depths: a value that grew would have been
        // held twice while it moved.
        EXPECT_EQ(data->capacity(), data->size());
      }
    }
  }
}

TEST(DataTree, CompressedBlocksCountWithTheirInflatedSize) {
  NdbImage image(36);
  const Bytes plain(40'000, 'q');
  const auto stream = testing_zlib::deflate_stream(plain);
  // Chosen by hand because put takes the BID. Bit 1 is clear, which marks a data block and not an
  // internal one.
  const std::uint64_t compressed = 0x104;
  // The last argument is the inflated size; 40,000 fits in 16 bits, so the cast loses nothing.
  image.put(compressed, stream, static_cast<std::uint16_t>(plain.size()));
  const auto small = image.data(filled(10, 0));
  // 40,000 inflated bytes plus 10. Counting the length of the compressed stream instead would miss
  // this total.
  const auto top = image.xblock(1, 40'010, {compressed, small});
  auto file = image.open();
  ASSERT_TRUE(file) << file.error();
  auto data = read_node_data(*file, top);
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(data->size(), 40'010u);
}

TEST(DataTree, TheSizeLimitIsTestedBeforeAnyChildIsRead) {
  NdbImage image;
  // Children that do not exist: reading one would fail with PST-N012.
  const auto at_limit = image.xblock(1, 1000, {0x9000, 0x9004});
  // One byte past the limit set below, while at_limit meets it exactly.
  const auto past_limit = image.xblock(1, 1001, {0x9000, 0x9004});
  OpenOptions options = make_open_options();
  options.max_node_data = 1000;
  auto file = image.open(options);
  ASSERT_TRUE(file) << file.error();
  // Getting as far as the missing child shows that a size equal to the limit is let through.
  EXPECT_EQ(diagnostic_code(read_node_blocks(*file, at_limit).error()), "PST-N012");
  EXPECT_EQ(read_node_blocks(*file, past_limit).error().to_string(),
            "PST-N018: node data of 1001 bytes exceeds limit 1000");

  NdbImage defaults;
  // One byte past the default limit of 512 MiB. The declared size alone decides, so the image need
  // not hold that much data.
  const auto huge = defaults.xblock(1, 536'870'913, {0x9000});
  auto file2 = defaults.open();
  ASSERT_TRUE(file2);
  EXPECT_EQ(read_node_blocks(*file2, huge).error().to_string(),
            "PST-N018: node data of 536870913 bytes exceeds limit 536870912");
}

// One broken tree and the error it must give. The two BIDs differ when the fault lies in a block
// below the top.
struct FaultCase {
  const char* name;
  // Builds the tree and returns {the BID to read, the BID the error names}.
  std::function<std::pair<std::uint64_t, std::uint64_t>(NdbImage&)> build;
  std::string detail;  // "{bid}" stands for the hex BID the error names; "{x}" for a second BID
};

TEST(DataTree, EveryFaultIsNamed) {
  using text::Hex;
  // The builders set this while they run, so a detail can have its {x} filled in only after build
  // has returned.
  std::uint64_t other = 0;  // a second BID some details name
  const FaultCase cases[] = {
      {"too short",
       [](NdbImage& i) {
         // One byte short of the 8-byte header.
         auto b = i.internal({1, 1, 1, 0, 0, 0, 0});
         return std::pair{b, b};
       },
       "7 bytes is too short"},
      {"an SLBLOCK given as a data tree",
       [](NdbImage& i) {
         auto b = i.slblock({{0x21, 0x4}});
         return std::pair{b, b};
       },
       "block type 0x02, expected 0x01"},
      {"level 3 at the top",
       [](NdbImage& i) {
         auto b = i.internal(testing::xblock_bytes(3, 1, {i.data({1})}));
         return std::pair{b, b};
       },
       "level 3 not allowed here"},
      {"an XXBLOCK under an XXBLOCK",
       [](NdbImage& i) {
         // Level 2 is allowed at the top but not below it, so the error names the inner block.
         auto inner = i.xblock(2, 1, {i.xblock(1, 1, {i.data({1})})});
         return std::pair{i.xblock(2, 1, {inner}), inner};
       },
       "level 2 not allowed here"},
      {"no entries",
       [](NdbImage& i) {
         // A bare 8-byte header does agree with a count of zero; the empty list itself is what is
         // refused.
         auto b = i.xblock(1, 0, {});
         return std::pair{b, b};
       },
       "0 entries do not match block size 8"},
      {"more BIDs than entries",
       [](NdbImage& i) {
         auto bytes = testing::xblock_bytes(1, 2, {i.data({1}), i.data({2}), i.data({3})});
         // Lowers the entry count from 3 to 2 and leaves the three BIDs: 8 + 2 * 8 = 24, but the
         // block has 32 bytes.
         bytes[2] = 2;
         auto b = i.internal(bytes);
         return std::pair{b, b};
       },
       "2 entries do not match block size 32"},
      {"a data block listed twice",
       [&](NdbImage& i) {
         other = i.data({1, 2});
         // The declared 4 equals 2 + 2, so the totals agree and only the test for repeats can
         // refuse this tree.
         auto b = i.xblock(1, 4, {other, other});
         return std::pair{b, b};
       },
       "block 0x{x} listed twice"},
      {"a data block listed twice, once with bit 0 set",
       [&](NdbImage& i) {
         auto d = i.data({1, 2});
         // Bit 0 is no part of a block's identity, so repeats must be compared without it; the
         // error still prints the BID as listed.
         other = d | 1;
         auto b = i.xblock(1, 4, {d, other});
         return std::pair{b, b};
       },
       "block 0x{x} listed twice"},
      {"an XXBLOCK naming one XBLOCK twice",
       [&](NdbImage& i) {
         other = i.xblock(1, 1, {i.data({1})});
         auto b = i.xblock(2, 2, {other, other});
         return std::pair{b, b};
       },
       "block 0x{x} listed twice"},
      {"two XBLOCKs naming one data block",
       [&](NdbImage& i) {
         other = i.data({1});
         // Each XBLOCK is sound alone. Repeats are tracked across the whole tree, and the error
         // names the top.
         auto b = i.xblock(2, 2, {i.xblock(1, 1, {other}), i.xblock(1, 1, {other})});
         return std::pair{b, b};
       },
       "block 0x{x} listed twice"},
      {"an internal block where data is required",
       [&](NdbImage& i) {
         other = i.xblock(1, 1, {i.data({1})});
         auto b = i.xblock(1, 1, {other});
         return std::pair{b, b};
       },
       "child 0x{x} is internal where a data block is required"},
      {"an XXBLOCK entry that is a data block",
       [&](NdbImage& i) {
         other = i.data({1});
         // Here the error names the child, unlike the case before, where the parent is named.
         return std::pair{i.xblock(2, 1, {other}), other};
       },
       "expected an internal block"},
      {"blocks hold more than the top says, caught at the first that passes it",
       [](NdbImage& i) {
         // 3 + 3 = 6 passes 5 at the second block. The third does not exist, so reading on would
         // give PST-N012 instead.
         auto b = i.xblock(1, 5, {i.data(filled(3, 0)), i.data(filled(3, 0)), 0x9000});
         return std::pair{b, b};
       },
       "children exceed declared size 5"},
      {"blocks hold fewer than the top says",
       [](NdbImage& i) {
         auto b = i.xblock(1, 10, {i.data(filled(3, 0)), i.data(filled(3, 0))});
         return std::pair{b, b};
       },
       "children hold 6 bytes, header says 10"},
      {"an XBLOCK under an XXBLOCK off its own total, the top's total met",
       [](NdbImage& i) {
         auto x1 = i.xblock(1, 4, {i.data(filled(3, 0))});
         auto x2 = i.xblock(1, 2, {i.data(filled(3, 0))});
         // x1 holds 3 and declares 4, x2 holds 3 and declares 2: both sums are 6, so only a test
         // of each XBLOCK finds the fault.
         return std::pair{i.xblock(2, 6, {x1, x2}), x1};
       },
       "children hold 3 bytes, header says 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NdbImage image;
    const auto [top, named] = c.build(image);
    auto file = image.open();
    ASSERT_TRUE(file) << file.error();
    auto r = read_node_blocks(*file, top);
    ASSERT_FALSE(r);
    std::string detail = c.detail;
    if (auto at = detail.find("{x}"); at != std::string::npos) detail.replace(at, 3, text::cat(Hex{other}));
    EXPECT_EQ(r.error().to_string(), text::cat("PST-N016: data tree block 0x", Hex{named}, ": ", detail));
    // The walk that leaves the data blocks to its caller meets the same fault.
    auto walked = walk_node_data(*file, top, [&](std::uint64_t bid) -> Result<std::uint64_t> {
      auto block = read_block(*file, bid);
      if (!block) return tl::unexpected(block.error());
      // The walk adds these sizes up itself, so the cases with wrong totals depend on this answer.
      return block->size();
    });
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().to_string(), r.error().to_string());
    // Nothing is remembered: the same read fails the same way again.
    auto again = read_node_data(*file, top);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), r.error().to_string());
  }
}

// The check walks a tree without reading its data blocks: it is handed each
// one in data order and answers with the size it knows.
TEST(DataTree, AWalkHandsOverEveryDataBlockInOrder) {
  NdbImage image;
  const std::vector<std::uint64_t> data = {image.data(filled(3, 0)), image.data(filled(4, 0)),
                                           image.data(filled(5, 0))};
  // The totals are 3 + 4 = 7 and 5, then 7 + 5 = 12 at the top.
  const auto top = image.xblock(2, 12, {image.xblock(1, 7, {data[0], data[1]}), image.xblock(1, 5, {data[2]})});
  auto file = image.open();
  ASSERT_TRUE(file) << file.error();
  std::vector<std::uint64_t> asked;
  const std::uint64_t sizes[] = {3, 4, 5};
  auto known = [&](std::uint64_t bid) -> Result<std::uint64_t> {
    asked.push_back(bid);
    // The BID is already pushed, so the first call answers sizes[0]. Clear `asked` before using
    // this callback again, or the index carries on from the last walk.
    return sizes[asked.size() - 1];
  };
  ASSERT_TRUE(walk_node_data(*file, top, known));
  EXPECT_EQ(asked, data);
  // A size the caller knows wrongly is caught as the tree's own fault.
  asked.clear();
  auto wrong = walk_node_data(*file, top, [&](std::uint64_t bid) -> Result<std::uint64_t> {
    asked.push_back(bid);
    // The first XBLOCK then adds up to 2 where its header says 7.
    return 1;
  });
  ASSERT_FALSE(wrong);
  EXPECT_EQ(diagnostic_code(wrong.error()), "PST-N016");
  asked.clear();
  // A lone data block has no header total to meet: `known` answers 3 for this block of 4 bytes,
  // and the walk still succeeds.
  ASSERT_TRUE(walk_node_data(*file, data[1], known));
  EXPECT_EQ(asked, std::vector<std::uint64_t>{data[1]});
}

TEST(DataTree, ReadXblockRefusesAnExternalBid) {
  NdbImage image;
  const auto data = image.data({1, 2, 3});
  auto file = image.open();
  ASSERT_TRUE(file);
  // read_node_blocks would take this BID as the whole data; read_xblock accepts only an internal
  // block.
  auto r = read_xblock(*file, data, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            text::cat("PST-N016: data tree block 0x", text::Hex{data}, ": expected an internal block"));
}

TEST(DataTree, BlockFailuresPassThroughNamingTheBlockThatFailed) {
  NdbImage image;
  const auto good = image.data(filled(10, 0));
  // The declared 20 leaves room after the first 10 bytes, so the walk goes on to the missing
  // child. Its error keeps its own code and BID and is not turned into PST-N016 for the top.
  const auto top = image.xblock(1, 20, {good, 0x9000});
  auto file = image.open();
  ASSERT_TRUE(file);
  EXPECT_EQ(read_node_blocks(*file, top).error().to_string(), "PST-N012: block 0x9000 not in block B-tree");
  EXPECT_EQ(read_node_data(*file, 0x7000).error().to_string(), "PST-N012: block 0x7000 not in block B-tree");
}

}  // namespace
}  // namespace pst
