// The NDB level of builder files, checked byte by byte against the format:
// header, B-tree pages, blocks and their trees, allocation maps, mutations.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <set>

#include "pstb/file.h"
#include "walk.h"

namespace pstb {
namespace {

using testing::walk_tree;

// Builds whole files from small specs and compares the bytes with the format's fixed offsets and
// with the map of pages, blocks and nodes that build returns. Content comes from a seeded
// generator, so a test can recompute what a node should hold from its size and seed. walk_tree and
// node_bytes follow the pointers in the file as a reader would, while used_units works from the
// map, so an error on either side shows as a mismatch. The later tests damage copies of a sound
// file and check that a mutation changes what it names and repairs the right checksums.
Bytes pattern(std::size_t n, std::uint32_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps at 32 bits, so the sequence is the same on every platform. The
    // output is taken from bits 16 to 23, as the low bits of such a generator repeat quickly.
    seed = seed * 1103515245u + 12345u;
    b[i] = static_cast<std::uint8_t>(seed >> 16);
  }
  return b;
}

// Makes nodes of type 4 with consecutive indexes from 0x10000, so the NIDs are 0x200004, 0x200024
// and so on, already in order. Each is seeded with its own index, which gives nodes different
// content.
FileSpec spec_of_nodes(std::size_t count, std::size_t data_size = 100) {
  FileSpec spec;
  for (std::uint32_t i = 0; i < count; ++i)
    spec.nodes.push_back(
        Node{.nid = (0x10000 + i) << 5 | 0x04, .parent = 0x122, .data = NodeData::of(pattern(data_size, i))});
  return spec;
}

// The data blocks under a node's data tree, in order, as a reader would join them.
Bytes node_bytes(const BuiltFile& f, std::uint64_t bid) {
  // Same rule as in any data tree: bit 1 of the BID marks a block that lists other blocks.
  if (!(bid & 2)) return f.plain(bid);
  Bytes x = f.plain(bid), out;
  for (std::uint16_t i = 0; i < get_u16(x, 2); ++i) append(out, node_bytes(f, get_u64(x, 8 + 8 * i)));
  return out;
}

struct Variant {
  Layout layout;
  Client client;
  Crypt crypt;
};

// GoogleTest calls this to describe the parameter when a test fails; without it the struct would
// print as raw bytes.
void PrintTo(const Variant& v, std::ostream* os) {
  *os << (v.layout == Layout::Unicode4K ? "4K " : "512 ") << (v.client == Client::Ost ? "OST " : "PST ") << "crypt "
      << static_cast<int>(v.crypt);
}

class EveryVariant : public ::testing::TestWithParam<Variant> {};

// Both layouts meet all three encodings. The client type varies along with them and is not crossed
// with everything.
INSTANTIATE_TEST_SUITE_P(Builder, EveryVariant,
                         ::testing::Values(Variant{Layout::Unicode512, Client::Pst, Crypt::None},
                                           Variant{Layout::Unicode512, Client::Ost, Crypt::Permute},
                                           Variant{Layout::Unicode512, Client::Pst, Crypt::Cyclic},
                                           Variant{Layout::Unicode4K, Client::Pst, Crypt::None},
                                           Variant{Layout::Unicode4K, Client::Ost, Crypt::Permute},
                                           Variant{Layout::Unicode4K, Client::Pst, Crypt::Cyclic}));

TEST_P(EveryVariant, HeaderFieldsAndCrcsAreSound) {
  // 40 nodes of 3000 bytes give both B-trees several entries while each node still fits in one
  // block.
  FileSpec spec = spec_of_nodes(40, 3000);
  spec.client = GetParam().client;
  spec.crypt = GetParam().crypt;
  const BuiltFile f = build(spec, GetParam().layout);
  const auto& L = f.info();

  EXPECT_EQ(f.u32(0), 0x4E444221u);
  EXPECT_EQ(f.u16(8), static_cast<std::uint16_t>(GetParam().client));
  EXPECT_EQ(f.u16(10), L.version);
  EXPECT_EQ(f.u16(12), 19);
  // The two checksums start at the same byte but end differently: the partial one covers 8 to 478,
  // the full one 8 to 523, right up to the field that stores it. A change to the early fields
  // therefore makes both stale.
  EXPECT_EQ(f.u32(4), pst_crc(ByteView(f.bytes).subspan(8, 471)));
  EXPECT_EQ(f.u32(524), pst_crc(ByteView(f.bytes).subspan(8, 516)));
  EXPECT_EQ(f.u8(512), 0x80);
  EXPECT_EQ(f.u8(513), static_cast<std::uint8_t>(GetParam().crypt));
  EXPECT_EQ(f.u8(248), 2);

  EXPECT_EQ(f.u64(184), f.bytes.size());
  EXPECT_EQ(f.map.file_eof, f.bytes.size());
  // The header names each root by BID and file offset; both have to agree with the map.
  EXPECT_EQ(f.u64(216), f.map.nbt_root().bid);
  EXPECT_EQ(f.u64(224), f.map.nbt_root().offset);
  EXPECT_EQ(f.u64(232), f.map.bbt_root().bid);
  EXPECT_EQ(f.u64(240), f.map.bbt_root().offset);
  // The two tree roots and the last allocation map are whole pages: aligned to the page size and
  // ending inside the file.
  for (std::uint64_t at : {f.u64(224), f.u64(240), f.u64(192)}) {
    EXPECT_EQ(at % L.page_size, 0u);
    EXPECT_LE(at + L.page_size, f.bytes.size());
  }
  EXPECT_EQ(f.u64(192), f.map.amaps().back());

  // The next-BID counters must lie above those in use, or a writer continuing from this file would
  // hand out a BID twice. Blocks use the counter at 516, pages a separate one at 32.
  const std::uint64_t next_block = f.u64(516);
  for (const auto& b : f.map.blocks) EXPECT_LT(b.bid, next_block);
  for (const auto& level : f.map.nbt)
    for (const auto& p : level) EXPECT_LT(p.bid, f.u64(32));
  // The array at 44 has one 4-byte slot per node type. The 40 nodes of type 4 use indexes 0x10000
  // to 0x10000 + 39.
  EXPECT_EQ(f.u32(44 + 4 * 4), 0x10000u + 39) << "rgnid of normal messages: last index used";
  EXPECT_EQ(f.u32(44 + 4 * 3), 0x4000u) << "rgnid defaults where no NID was used";
}

TEST_P(EveryVariant, BTreePagesHoldEveryEntryInOrderWithSoundTrailers) {
  // 300 nodes overflow one leaf page in both layouts, so index pages are checked as well as
  // leaves.
  FileSpec spec = spec_of_nodes(300);
  spec.crypt = GetParam().crypt;
  const BuiltFile f = build(spec, GetParam().layout);
  const auto& L = f.info();

  // Node tree leaves hold 32-byte entries, block tree leaves 24-byte ones. Index entries are 24
  // bytes in both trees.
  for (auto [tree, ptype, leaf_size] : {std::tuple{&f.map.nbt, 0x81, 32}, std::tuple{&f.map.bbt, 0x80, 24}}) {
    for (const auto& level : *tree) {
      for (const PageRef& p : level) {
        const std::uint64_t t = f.page_trailer(p.offset);
        EXPECT_EQ(f.u8(t), ptype);
        EXPECT_EQ(f.u8(t + 1), ptype);
        // The signature mixes the page's offset and BID, so a page with sound contents at the
        // wrong place would still be found out.
        EXPECT_EQ(f.u16(t + 2), pst_signature(p.offset, p.bid));
        EXPECT_EQ(f.u32(t + 4), pst_crc(ByteView(f.bytes).subspan(p.offset, L.page_data_size)));
        EXPECT_EQ(f.u64(t + 8), p.bid);
        EXPECT_EQ(f.page_level(p.offset), p.level);
        // After the entries come the entry count, the capacity and the entry size. The wide form
        // has a 16-bit count and capacity with the size at byte 4; the narrow form uses single
        // bytes with the size at byte 2.
        const std::uint64_t c = f.page_counts(p.offset);
        const int entry = p.level ? 24 : leaf_size;
        EXPECT_EQ(L.wide_btree_counts ? f.u8(c + 4) : f.u8(c + 2), entry);
        EXPECT_EQ(L.wide_btree_counts ? f.u16(c + 2) : f.u8(c + 1), L.btree_entry_area / entry);
      }
    }
  }

  // Compares a walk from the root with the map, entry by entry, so a leaf that no index page
  // points to would be missed here and fail the count.
  auto nodes = walk_tree(f, f.map.nbt_root().offset);
  ASSERT_EQ(nodes.leaves.size(), f.map.nodes.size());
  for (std::size_t i = 0; i < nodes.leaves.size(); ++i) {
    EXPECT_EQ(nodes.leaves[i].key, f.map.nodes[i].nid);
    EXPECT_EQ(nodes.leaves[i].entry, f.map.nodes[i].entry);
    EXPECT_EQ(f.u64(nodes.leaves[i].entry + 8), f.map.nodes[i].bid_data);
    EXPECT_EQ(f.u32(nodes.leaves[i].entry + 24), 0x122u);
  }
  auto blocks = walk_tree(f, f.map.bbt_root().offset);
  ASSERT_EQ(blocks.leaves.size(), f.map.blocks.size());
  for (std::size_t i = 0; i < blocks.leaves.size(); ++i) {
    if (i) {
      // Strict order also rules out a BID listed twice.
      EXPECT_LT(blocks.leaves[i - 1].key, blocks.leaves[i].key);
    }
    EXPECT_EQ(blocks.leaves[i].entry, f.map.blocks[i].entry);
    EXPECT_EQ(f.u64(blocks.leaves[i].entry + 8), f.map.blocks[i].offset);
    EXPECT_EQ(f.u16(blocks.leaves[i].entry + 16), f.map.blocks[i].cb);
  }
  // Intermediate keys are their child's first key, so every range holds.
  for (const auto& level : f.map.nbt) {
    for (const PageRef& p : level) {
      // Leaves have level 0 and stop the loop at once. In an index entry the child's file offset
      // is at byte 16.
      for (std::size_t i = 0; p.level && i < p.entries; ++i) {
        const std::uint64_t e = f.btree_entry(p.offset, i);
        EXPECT_EQ(f.u64(e), f.u64(f.btree_entry(f.u64(e + 16), 0)));
      }
    }
  }
}

// One case of tree building: the layout, how many nodes go in, the shape asked for, and the number
// of levels expected, the leaf level included.
struct Shape {
  Layout layout;
  std::size_t nodes;
  BTreeShape shape;
  int depth;
};

void PrintTo(const Shape& s, std::ostream* os) {
  *os << s.nodes << " nodes, max " << s.shape.max_entries << ", root level " << s.shape.root_level;
}

class TreeShapes : public ::testing::TestWithParam<Shape> {};

// 15 entries fill a 512-byte leaf and 126 a 4K one; one more node adds a level. No nodes still
// leaves one empty leaf page. With at most 2 entries, 20 nodes take 10, 5, 3, 2 and 1 pages: five
// levels. A forced root level of 16 gives 17 levels however few nodes there are.
INSTANTIATE_TEST_SUITE_P(Builder, TreeShapes,
                         ::testing::Values(Shape{Layout::Unicode512, 0, {}, 1}, Shape{Layout::Unicode512, 15, {}, 1},
                                           Shape{Layout::Unicode512, 16, {}, 2}, Shape{Layout::Unicode4K, 126, {}, 1},
                                           Shape{Layout::Unicode4K, 127, {}, 2},
                                           Shape{Layout::Unicode512, 20, {.max_entries = 2}, 5},
                                           Shape{Layout::Unicode512, 3, {.root_level = 16}, 17},
                                           Shape{Layout::Unicode4K, 3, {.root_level = 17}, 18}));

TEST_P(TreeShapes, LevelsFollowCountsOrTheForcedShape) {
  FileSpec spec = spec_of_nodes(GetParam().nodes);
  spec.nbt = GetParam().shape;
  const BuiltFile f = build(spec, GetParam().layout);
  auto w = walk_tree(f, f.map.nbt_root().offset);
  EXPECT_EQ(w.depth, GetParam().depth);
  EXPECT_EQ(static_cast<int>(f.map.nbt.size()), GetParam().depth);
  // Levels count from 0 at the leaves, so the root's level is one less than the depth.
  EXPECT_EQ(f.page_level(f.map.nbt_root().offset), GetParam().depth - 1);
  EXPECT_EQ(w.leaves.size(), GetParam().nodes);
  for (const auto& p : w.pages) {
    // A max_entries of 0 leaves the limit to the layout, so there is nothing to compare.
    if (GetParam().shape.max_entries) {
      EXPECT_LE(p.entries, GetParam().shape.max_entries);
    }
  }
}

TEST_P(EveryVariant, BlocksCarryTrailersThatMatchTheirIndexEntries) {
  FileSpec spec;
  spec.crypt = GetParam().crypt;
  const auto& L = layout_info(GetParam().layout);
  // Takes in the empty block, the largest block of the 512-byte layout and the largest of the
  // layout under test; for Unicode512 the last two are the same.
  const std::vector<std::size_t> sizes = {0, 1, 100, 8176, L.max_block_data};
  for (std::uint32_t i = 0; i < sizes.size(); ++i)
    spec.nodes.push_back(Node{.nid = 0x24 + (i << 5), .data = NodeData::of(pattern(sizes[i], i + 7))});
  const BuiltFile f = build(spec, GetParam().layout);

  for (const BlockRef& b : f.map.blocks) {
    EXPECT_EQ(b.offset % L.block_alignment, 0u);
    // A block is its data, padding and a trailer, rounded up to the alignment. In the 512-byte
    // layout 100 bytes and a 16-byte trailer make 116, rounded to 128, and the trailer starts at
    // 112, not right after the data.
    EXPECT_EQ(b.size, align_up(b.cb + L.block_trailer, L.block_alignment));
    EXPECT_EQ(b.trailer, b.offset + b.size - L.block_trailer);
    EXPECT_EQ(f.u16(b.trailer), b.cb);
    EXPECT_EQ(f.u16(b.trailer + 2), pst_signature(b.offset, b.bid));
    // The CRC covers the bytes as stored, after any encoding, and leaves out the padding.
    EXPECT_EQ(f.u32(b.trailer + 4), pst_crc(ByteView(f.bytes).subspan(b.offset, b.cb)));
    EXPECT_EQ(f.u64(b.trailer + 8), b.bid);
    // The 4K trailer also gives the inflated size. These blocks are not compressed, so it equals
    // the stored size.
    if (L.compressible) {
      EXPECT_EQ(f.u16(b.trailer + 18), b.cb);
    }
    EXPECT_EQ(f.u64(b.entry), b.bid);
    EXPECT_EQ(f.u64(b.entry + 8), b.offset);
  }
  for (std::uint32_t i = 0; i < sizes.size(); ++i) {
    const NodeRef& n = f.map.node(0x24 + (i << 5));
    EXPECT_EQ(node_bytes(f, n.bid_data), pattern(sizes[i], i + 7));
    // No size here exceeds the layout's largest block, so each node points straight at a data
    // block.
    EXPECT_EQ(n.bid_data & 2, sizes[i] > L.max_block_data ? 2u : 0u);
    // An empty block compares equal whatever the encoding, so just the larger sizes can show that
    // the stored bytes differ from the plain ones.
    if (GetParam().crypt != Crypt::None && sizes[i] >= 100 && !(n.bid_data & 2)) {
      const BlockRef& b = f.map.block(n.bid_data);
      EXPECT_NE(Bytes(f.bytes.begin() + b.offset, f.bytes.begin() + b.offset + b.cb), pattern(sizes[i], i + 7));
    }
  }
}

TEST(Blocks, InternalBlocksAreNeverEncoded) {
  FileSpec spec;
  spec.crypt = Crypt::Cyclic;
  // 20,000 bytes at 8,176 to a block need three data blocks (8,176, 8,176 and 3,648) and so an
  // XBLOCK above them.
  spec.nodes.push_back(Node{.nid = 0x24, .data = NodeData::of(pattern(20000))});
  BuiltFile f = build(spec, Layout::Unicode512);
  const std::uint64_t top = f.map.node(0x24).bid_data;
  ASSERT_TRUE(top & 2);
  // stored gives the bytes as they lie in the file and plain the decoded ones, so a readable
  // header here proves that the XBLOCK was left alone.
  auto stored = f.stored(top);
  EXPECT_EQ(stored[0], 0x01);  // btype of an XBLOCK, as stored
  EXPECT_EQ(stored[1], 0x01);
  EXPECT_EQ(get_u16(stored, 2), 3);
  EXPECT_EQ(get_u32(stored, 4), 20000u);
  const std::uint64_t first = get_u64(stored, 8);
  // The data block beneath it is encoded, which shows that the encoding was really in force.
  EXPECT_NE(Bytes(f.stored(first).begin(), f.stored(first).end()), f.plain(first));
}

struct DataCase {
  std::size_t blocks;
  TreeShape shape;
  int top_level;  // 0 external block, 1 XBLOCK, 2 XXBLOCK
  std::size_t top_entries;
};

void PrintTo(const DataCase& c, std::ostream* os) {
  *os << c.blocks << " blocks, levels " << c.shape.levels << ", fanout " << c.shape.fanout;
}

class DataTrees : public ::testing::TestWithParam<DataCase> {};

// Five blocks at a fanout of 2 make three XBLOCKs, all listed by one XXBLOCK: the fanout limits
// the XBLOCKs, not the top. Four blocks get a second level from the fanout alone, while forced
// levels add a tree even over a single block.
INSTANTIATE_TEST_SUITE_P(Builder, DataTrees,
                         ::testing::Values(DataCase{1, {}, 0, 0}, DataCase{3, {}, 1, 3},
                                           DataCase{1, {.levels = 1}, 1, 1},
                                           DataCase{5, {.levels = 2, .fanout = 2}, 2, 3},
                                           DataCase{4, {.fanout = 2}, 2, 2}, DataCase{2, {.levels = 2}, 2, 1}));

TEST_P(DataTrees, ShapeTotalsAndOrderFollowTheSpec) {
  std::vector<Bytes> blocks;
  Bytes all;
  for (std::size_t i = 0; i < GetParam().blocks; ++i) {
    // Lengths grow by 10 and seeds differ, so a swapped, lost or repeated block changes the joined
    // bytes.
    blocks.push_back(pattern(100 + 10 * i, static_cast<std::uint32_t>(i)));
    append(all, blocks.back());
  }
  FileSpec spec;
  spec.crypt = Crypt::Permute;
  spec.nodes.push_back(Node{.nid = 0x24, .data = NodeData{.blocks = blocks, .tree = GetParam().shape}});
  const BuiltFile f = build(spec, Layout::Unicode512);
  const std::uint64_t top = f.map.node(0x24).bid_data;
  EXPECT_EQ(node_bytes(f, top), all);
  // A lone data block has no tree header to check.
  if (GetParam().top_level == 0) {
    EXPECT_FALSE(top & 2);
    return;
  }
  const Bytes x = f.plain(top);
  EXPECT_EQ(x[0], 0x01);
  EXPECT_EQ(x[1], GetParam().top_level);
  EXPECT_EQ(get_u16(x, 2), GetParam().top_entries);
  // An internal block records the total number of data bytes below it, not the size of its own
  // list.
  EXPECT_EQ(get_u32(x, 4), all.size());
  EXPECT_EQ(x.size(), 8 + 8 * GetParam().top_entries);
  std::uint64_t sum = 0;
  // Runs just for an XXBLOCK: its children must be XBLOCKs, and their totals must add up to the
  // one at the top.
  for (std::size_t i = 0; GetParam().top_level == 2 && i < get_u16(x, 2); ++i) {
    const Bytes child = f.plain(get_u64(x, 8 + 8 * i));
    EXPECT_EQ(child[1], 1);
    if (GetParam().shape.fanout) {
      EXPECT_LE(get_u16(child, 2), GetParam().shape.fanout);
    }
    sum += get_u32(child, 4);
  }
  if (GetParam().top_level == 2) {
    EXPECT_EQ(sum, all.size());
  }
}

TEST(SubnodeTrees, SlAndSiBlocksListSortedEntriesAndNest) {
  Node node{.nid = 0x24};
  // The NIDs are given out of order, so sorted output has to come from the builder. Each one seeds
  // its own data, which ties every entry to the right block.
  for (std::uint32_t nid : {0x8A5u, 0x45u, 0x65u, 0x3Fu, 0x671u})
    node.subnodes.push_back(Node{.nid = nid, .data = NodeData::of(pattern(10, nid))});
  // Index 1 is NID 0x45, so exactly one subnode has a subnode tree of its own.
  node.subnodes[1].subnodes.push_back(Node{.nid = 0x7Fu, .data = NodeData::of(Bytes(5, 1))});

  for (SubtreeShape shape : {SubtreeShape{}, SubtreeShape{.fanout = 2}}) {
    node.subtree = shape;
    const BuiltFile f = build(FileSpec{.nodes = {node}}, Layout::Unicode512);
    const Bytes top = f.plain(f.map.node(0x24).bid_sub);
    ASSERT_EQ(top[0], 0x02);
    std::vector<std::uint32_t> nids;
    std::vector<std::uint64_t> nested;
    // Appends to the outer lists, so entries of several SLBLOCKs collect in file order. An entry's
    // third field is 0 unless the subnode has its own subnodes.
    auto read_sl = [&](const Bytes& sl) {
      EXPECT_EQ(sl[1], 0);
      EXPECT_EQ(sl.size(), 8 + 24u * get_u16(sl, 2));
      for (std::uint16_t i = 0; i < get_u16(sl, 2); ++i) {
        nids.push_back(static_cast<std::uint32_t>(get_u64(sl, 8 + 24 * i)));
        if (get_u64(sl, 24 + 24 * i)) nested.push_back(get_u64(sl, 24 + 24 * i));
        EXPECT_EQ(f.plain(get_u64(sl, 16 + 24 * i)), pattern(10, nids.back()));
      }
    };
    if (shape.fanout == 0) {
      read_sl(top);
    } else {
      ASSERT_EQ(top[1], 1);
      // Five entries at two to a block make three SLBLOCKs of 2, 2 and 1 under an SIBLOCK.
      ASSERT_EQ(get_u16(top, 2), 3);
      for (std::uint16_t i = 0; i < 3; ++i) {
        const Bytes sl = f.plain(get_u64(top, 16 + 16 * i));
        EXPECT_EQ(get_u64(top, 8 + 16 * i), get_u64(sl, 8)) << "SIENTRY key is its SLBLOCK's first NID";
        read_sl(sl);
      }
    }
    EXPECT_EQ(nids, (std::vector<std::uint32_t>{0x3F, 0x45, 0x65, 0x671, 0x8A5}));
    ASSERT_EQ(nested.size(), 1u);
    const Bytes inner = f.plain(nested[0]);
    // The nested tree is found through 0x45's entry; 0x7F does not appear among the outer NIDs.
    EXPECT_EQ(get_u64(inner, 8), 0x7Fu);
  }
}

TEST(Compression, FourKBlocksAreZlibStreamsWithTheirInflatedSize) {
  // Repeated letters shrink well and pseudo-random bytes do not, which separates the two policies:
  // Always compresses both, WhenSmaller leaves the noise as it is.
  const Bytes text(60000, 'a');
  const Bytes noise = pattern(5000);
  for (Compression policy : {Compression::Always, Compression::WhenSmaller}) {
    FileSpec spec;
    spec.compression = policy;
    spec.nodes.push_back(Node{.nid = 0x24, .data = NodeData::of(text)});
    spec.nodes.push_back(Node{.nid = 0x44, .data = NodeData::of(noise)});
    const BuiltFile f = build(spec, Layout::Unicode4K);
    const BlockRef& z = f.map.block(f.map.node(0x24).bid_data);
    ASSERT_TRUE(z.compressed);
    EXPECT_LT(z.cb, text.size());
    EXPECT_EQ(z.inflated, text.size());
    // The size at the start of the trailer is the compressed one, the one at byte 18 the inflated
    // one. A reader needs both: the first to find the stream's end, the second to size its buffer.
    EXPECT_EQ(f.u16(z.trailer), z.cb);
    EXPECT_EQ(f.u16(z.trailer + 18), text.size());
    // OST 2013 files also give the inflated size in the BBT entry (libpst reads it there).
    EXPECT_EQ(f.u16(z.entry + 16), z.cb);
    EXPECT_EQ(f.u16(z.entry + 18), text.size());
    EXPECT_EQ(f.u16(z.entry + 20), 2);
    Bytes out(text.size());
    // uncompress takes the buffer's capacity in n and writes back the length produced. Calling
    // zlib directly checks the stream without the builder's own decoding.
    uLongf n = out.size();
    ASSERT_EQ(uncompress(out.data(), &n, f.bytes.data() + z.offset, z.cb), Z_OK);
    EXPECT_EQ(out, text);
    EXPECT_EQ(f.plain(z.bid), text);
    const BlockRef& plain = f.map.block(f.map.node(0x44).bid_data);
    EXPECT_EQ(plain.compressed, policy == Compression::Always);
  }
  // The 512-byte layout has no compressed blocks, so even Always has no effect there.
  FileSpec spec512{.compression = Compression::Always, .nodes = {Node{.nid = 0x24, .data = NodeData::of(text)}}};
  for (const BlockRef& b : build(spec512, Layout::Unicode512).map.blocks) EXPECT_FALSE(b.compressed);
  FileSpec encoded{.crypt = Crypt::Permute,
                   .compression = Compression::Always,
                   .nodes = {Node{.nid = 0x24, .data = NodeData::of(text)}}};
  for (const BlockRef& b : build(encoded, Layout::Unicode4K).map.blocks)
    EXPECT_FALSE(b.compressed) << "not by default in an encoded file";
}

TEST(RawBlocks, AreWrittenAsGivenAndKeepTheirBids) {
  FileSpec spec;
  spec.compression = Compression::Never;
  // A block's own compression setting wins over the file's, which is Never here.
  spec.blocks.push_back(RawBlock{.bid = 0x8, .data = Bytes(3000, 'x'), .compression = Compression::Always});
  // With stored bytes given, nothing is encoded or compressed, and the stated inflated size of 99
  // is written although it doesn't match the three bytes.
  spec.blocks.push_back(RawBlock{.bid = 0x10, .stored = Bytes{1, 2, 3}, .inflated_size = 99});
  spec.nodes = spec_of_nodes(5).nodes;
  const BuiltFile f = build(spec, Layout::Unicode4K);
  EXPECT_TRUE(f.map.block(0x8).compressed);
  const BlockRef& raw = f.map.block(0x10);
  EXPECT_EQ(raw.cb, 3);
  EXPECT_EQ(f.u16(raw.trailer + 18), 99);
  std::set<std::uint64_t> bids;
  // The two low bits of a BID are not part of its number, so they are shifted out: BIDs that
  // differ just there would still collide. The five nodes' blocks must avoid the numbers taken by
  // 0x8 and 0x10.
  for (const auto& b : f.map.blocks) EXPECT_TRUE(bids.insert(b.bid >> 2).second) << "BIDs stay distinct";
}

// Every unit an allocation map says is in use, recomputed from the map.
std::set<std::uint64_t> used_units(const BuiltFile& f) {
  const std::uint64_t unit = f.info().block_alignment;
  std::set<std::uint64_t> used;
  auto add = [&](std::uint64_t at, std::uint64_t size) {
    // Marks each allocation unit once. A unit already in the set means that two things occupy the
    // same space, which fails the test even before any map is compared.
    for (std::uint64_t u = at / unit; u < (at + size) / unit; ++u)
      EXPECT_TRUE(used.insert(u).second) << "overlap at " << u * unit;
  };
  for (const auto& b : f.map.blocks) add(b.offset, b.size);
  for (const auto* tree : {&f.map.nbt, &f.map.bbt})
    for (const auto& level : *tree)
      for (const auto& p : level) add(p.offset, f.info().page_size);
  for (const auto& m : f.map.maps) add(m.offset, f.info().page_size);
  return used;
}

TEST_P(EveryVariant, AllocationMapsMarkExactlyWhatIsInUse) {
  const auto& L = layout_info(GetParam().layout);
  FileSpec spec = spec_of_nodes(3, 0);
  // Enough data for three allocation maps.
  spec.nodes.push_back(Node{.nid = 0x24, .data = NodeData::of(pattern(2 * L.amap_span + 1000))});
  spec.crypt = GetParam().crypt;
  const BuiltFile f = build(spec, GetParam().layout);

  const auto amaps = f.map.amaps();
  ASSERT_EQ(amaps.size(), 3u);
  const auto used = used_units(f);
  std::uint64_t free_units = 0;
  for (std::size_t k = 0; k < amaps.size(); ++k) {
    const std::uint64_t at = amaps[k];
    // Maps stand at fixed distances, so a reader computes their places and does not look them up.
    EXPECT_EQ(at, L.first_amap + k * L.amap_span);
    const std::uint64_t t = f.page_trailer(at);
    EXPECT_EQ(f.u8(t), 0x84);
    EXPECT_EQ(f.u8(t + 1), 0x84);
    // An allocation map has signature 0 and its own file offset in place of a BID.
    EXPECT_EQ(f.u16(t + 2), 0);
    EXPECT_EQ(f.u64(t + 8), at);
    EXPECT_EQ(f.u32(t + 4), pst_crc(ByteView(f.bytes).subspan(at, L.page_data_size)));
    // A map covers the span that starts with itself, so its first bits mark its own page as used.
    EXPECT_EQ(f.u8(at), 0xFF);
    for (std::uint64_t i = 0; i < L.page_data_size * 8; ++i) {
      // The top bit of each byte comes first: bit 0 is mask 0x80 and bit 9 is mask 0x40 in the
      // second byte.
      const bool bit = f.u8(at + i / 8) & (0x80 >> (i % 8));
      const std::uint64_t unit = at / L.block_alignment + i;
      // Checks both directions: a used unit must be marked and an unused one must be clear. ASSERT
      // stops at the first mismatch, as one slip could otherwise report thousands.
      ASSERT_EQ(bit, used.count(unit) == 1) << "AMap " << k << " bit " << i;
      free_units += !bit;
    }
  }
  // The header keeps the free space in bytes, so the clear bits are multiplied by the unit size.
  EXPECT_EQ(f.u64(200), free_units * L.block_alignment);
  std::vector<std::uint64_t> legacy;
  for (const auto& m : f.map.maps)
    if (m.type != 0x84) legacy.push_back(m.offset);
  // The 512-byte layout also has a page map right after the first allocation map, at 0x4400 + 512
  // = 0x4600. The 4K layout has none.
  if (L.legacy_maps) {
    EXPECT_EQ(legacy, std::vector<std::uint64_t>{0x4600});
    EXPECT_EQ(f.u8(f.page_trailer(0x4600)), 0x83);
    EXPECT_EQ(f.u64(f.page_trailer(0x4600) + 8), 0x4600u);
    EXPECT_EQ(f.u8(0x4600), 0xFF);
  } else {
    EXPECT_TRUE(legacy.empty());
  }
}

TEST(AllocationMaps, LegacyMapsStandWhereMsPstPutsThem) {
  // 129 allocation maps: PMaps after every eighth, an FMap after the 128th.
  const auto& L = layout_info(Layout::Unicode512);
  FileSpec spec;
  spec.nodes.push_back(Node{.nid = 0x24, .data = NodeData::of(Bytes(128 * L.amap_span + 100, 0))});
  const BuiltFile f = build(spec, Layout::Unicode512);
  std::vector<std::pair<std::uint64_t, std::uint8_t>> legacy;
  for (const auto& m : f.map.maps)
    if (m.type != 0x84) legacy.emplace_back(m.offset, m.type);
  // Page maps follow allocation maps 0, 8, 16 up to 128, which makes 17, and there is one FMap.
  ASSERT_EQ(legacy.size(), 17u + 1);
  for (std::size_t n = 0; n < 17; ++n)
    EXPECT_EQ(legacy[n], std::pair(0x4600 + n * 8 * L.amap_span, std::uint8_t{0x83}));
  // Map 128 starts the last span. Its own page and the page map after it take 512 bytes each,
  // which puts the FMap 1024 bytes in.
  const std::uint64_t fmap = 0x4400 + 128 * L.amap_span + 1024;
  EXPECT_EQ(legacy[17], std::pair(fmap, std::uint8_t{0x82}));
  EXPECT_EQ(f.u8(f.page_trailer(fmap)), 0x82);
  EXPECT_EQ(f.u16(f.page_trailer(fmap) + 2), 0);
  EXPECT_EQ(f.u64(f.page_trailer(fmap) + 8), fmap);
  EXPECT_EQ(f.u32(f.page_trailer(fmap) + 4), pst_crc(ByteView(f.bytes).subspan(fmap, 496)));
  // Two ranges overlap when each starts before the other ends; no data block may run across the
  // FMap.
  for (const auto& b : f.map.blocks) EXPECT_FALSE(b.offset < fmap + 512 && fmap < b.offset + b.size);
}

TEST(AllocationMaps, FullSpansEndTheFileWhereAMapSpanEnds) {
  FileSpec spec = spec_of_nodes(10);
  spec.full_amap_spans = true;
  for (Layout layout : {Layout::Unicode512, Layout::Unicode4K}) {
    const BuiltFile f = build(spec, layout);
    // Ten small nodes fit within one span, so the file is the header area plus exactly that span.
    EXPECT_EQ(f.bytes.size(), f.info().first_amap + f.info().amap_span);
    EXPECT_EQ(f.u64(184), f.bytes.size());
  }
}

TEST(Mutations, ChangeOneThingAndMendOnlyWhatIsAsked) {
  BuiltFile f = build(spec_of_nodes(40), Layout::Unicode512);
  // An untouched copy; assigning it back undoes one mutation before the next.
  const BuiltFile sound = f;

  // Setting a header field leaves both checksums stale until fix_header_crcs is called.
  f.set_u16(10, 36).fix_header_crcs();
  EXPECT_EQ(f.u32(4), pst_crc(ByteView(f.bytes).subspan(8, 471)));
  EXPECT_EQ(f.u32(524), pst_crc(ByteView(f.bytes).subspan(8, 516)));

  f = sound;
  // Copies, not references, so they stay valid while f is reassigned below.
  const PageRef root = f.map.nbt_root();
  // 40 nodes at 15 to a leaf need three leaves, so the root is an index page with a second entry
  // to redirect.
  ASSERT_EQ(root.level, 1);
  const PageRef leaf = f.map.nbt[0][0];
  // Points the second entry at the first leaf, so two entries lead to one page. The page's CRC is
  // mended along with it, which leaves the tree's structure as the sole defect.
  f.set_btree_child(root.offset, 1, leaf.bid, leaf.offset);
  EXPECT_EQ(f.u64(f.btree_entry(root.offset, 1) + 16), leaf.offset);
  EXPECT_EQ(f.u32(f.page_trailer(root.offset) + 4), pst_crc(ByteView(f.bytes).subspan(root.offset, 496)));

  f = sound;
  f.set_page_level(root.offset, 17);
  EXPECT_EQ(f.page_level(root.offset), 17);
  f.set_page_type(leaf.offset, 0x80);
  // The type is stored twice in the trailer; this is the second copy.
  EXPECT_EQ(f.u8(f.page_trailer(leaf.offset) + 1), 0x80);

  f = sound;
  const std::uint64_t bid = f.map.nodes.front().bid_data;
  Bytes changed = f.plain(bid);
  // The length stays the same, so the new contents fit the block's place in the file.
  changed[0] ^= 0x55;
  f.rewrite_block(bid, changed);
  EXPECT_EQ(f.plain(bid), changed);
  const BlockRef& b = f.map.block(bid);
  EXPECT_EQ(f.u32(b.trailer + 4), pst_crc(ByteView(f.bytes).subspan(b.offset, b.cb)));

  f = sound;
  // 1000 bytes kept and 24 added give 1024. The flipped byte at 600 lies before the cut and
  // survives it.
  f.flip(600, 0x01).truncate(1000).append(24, 0xAA);
  EXPECT_EQ(f.bytes.size(), 1024u);
  EXPECT_EQ(f.u8(600), sound.u8(600) ^ 0x01);
  EXPECT_EQ(f.u8(1023), 0xAA);
}

TEST(Misuse, IsRefusedLoudly) {
  // Two nodes with one NID could not both be found in the node tree.
  EXPECT_THROW(build(FileSpec{.nodes = {Node{.nid = 0x21}, Node{.nid = 0x21}}}, Layout::Unicode512),
               std::invalid_argument);
  // 9,000 bytes given as a single block exceed the layout's 8,176; the builder does not split
  // blocks that the caller laid out.
  EXPECT_THROW(
      build(FileSpec{.nodes = {Node{.nid = 0x21, .data = NodeData{.blocks = {Bytes(9000)}}}}}, Layout::Unicode512),
      std::invalid_argument);
  // Zero levels means the node points straight at its data block, which cannot work for two
  // blocks.
  EXPECT_THROW(build(FileSpec{.nodes = {Node{.nid = 0x21,
                                             .data = NodeData{.blocks = {Bytes(1), Bytes(1)}, .tree = {.levels = 0}}}}},
                     Layout::Unicode512),
               std::invalid_argument);
}

}  // namespace
}  // namespace pstb
