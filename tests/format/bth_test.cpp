/*
 * Checks the B-trees that are stored inside a heap. The helpers build headers, leaf records and
 * index records as raw bytes, a HeapWriter places them as allocations, and open_error turns the
 * outcome into one string, either "opens" or the error text. Children must be allocated before the
 * index records that name them, and the header comes after its root, because heap IDs are known
 * only once an allocation is made. Further tests cover deep trees, unsorted records, the record
 * limit and key comparison.
 */
#include <gtest/gtest.h>

#include <limits>

#include "images.h"
#include "pst/format/ltp/bth.h"

namespace pst {
namespace {

using fixtures::HeapWriter;
using fixtures::le_bytes;

// The largest possible limit, so that a case cannot fail on the number of records unless it sets
// its own.
constexpr auto kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Eight bytes in all: four single-byte fields, then the root's heap ID in little-endian order.
// Nothing is validated here, so cases can write sizes and levels that the reader must refuse.
Bytes header(std::uint8_t type, std::uint8_t cb_key, std::uint8_t cb_ent, std::uint8_t levels, std::uint32_t root) {
  Bytes h{type, cb_key, cb_ent, levels};
  auto r = le_bytes(root, 4);
  h.insert(h.end(), r.begin(), r.end());
  return h;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A leaf record of a tree with 2-byte keys and 2-byte data.
Bytes leaf(std::uint16_t key, std::uint16_t data) { return cat({le_bytes(key, 2), le_bytes(data, 2)}); }
// The key is followed by a 4-byte heap ID, so the record takes 6 bytes where a leaf record takes
// 4. The walk's size check differs between the levels for this reason.
Bytes index_record(std::uint16_t key, std::uint32_t child) { return cat({le_bytes(key, 2), le_bytes(child, 4)}); }

// Success is folded into the string "opens", so a table can list good and bad cases side by side
// and compare one value.
std::string open_error(const HeapWriter& writer, std::uint32_t hid, std::uint64_t limit = kNoLimit) {
  auto heap = writer.open();
  auto bth = open_bth(heap, hid, limit);
  return bth ? "opens" : bth.error().to_string();
}

TEST(Bth, HeaderChecks) {
  struct Case {
    Bytes header;
    const char* text;
  };
  // The limits are tested from both sides: 9 levels are refused, while key size 16, entry size 32
  // and 8 levels open together. The root is 0 in the cases that reach it, which stands for an
  // empty tree.
  const std::vector<Case> cases = {
      {cat({header(0xB5, 2, 2, 0, 0), Bytes(4)}), "PST-L003: invalid heap B-tree: header is 12 bytes, expected 8"},
      {Bytes(7), "PST-L003: invalid heap B-tree: header is 7 bytes, expected 8"},
      {header(0xB6, 2, 2, 0, 0), "PST-L003: invalid heap B-tree: type 0xB6, expected 0xB5"},
      {header(0xB5, 3, 2, 0, 0), "PST-L003: invalid heap B-tree: key size 3 / entry size 2 not allowed"},
      {header(0xB5, 0, 2, 0, 0), "PST-L003: invalid heap B-tree: key size 0 / entry size 2 not allowed"},
      {header(0xB5, 2, 0, 0, 0), "PST-L003: invalid heap B-tree: key size 2 / entry size 0 not allowed"},
      {header(0xB5, 2, 33, 0, 0), "PST-L003: invalid heap B-tree: key size 2 / entry size 33 not allowed"},
      {header(0xB5, 2, 2, 9, 0), "PST-L003: invalid heap B-tree: 9 index levels exceed 8"},
      {header(0xB5, 16, 32, 8, 0), "opens"},
      // An empty tree touches no other allocation, however bad its root would be.
      {header(0xB5, 4, 4, 0, 0), "opens"},
  };
  for (const auto& c : cases) {
    HeapWriter writer(0xBC);
    const std::uint32_t hid = writer.allocate(c.header);
    EXPECT_EQ(open_error(writer, hid), c.text);
  }
  HeapWriter writer(0xBC);
  writer.allocate(header(0xB5, 2, 2, 0, 0));
  // The low five bits of a heap ID are its type and must be 0. 0x41 & 0x1F is 1, so the ID is
  // refused before any allocation is looked up.
  EXPECT_EQ(open_error(writer, 0x41), "PST-L002: heap ID 0x41: type 1 is not a heap ID");
}

// A tree of 2-byte keys and 2-byte data whose allocations a case lays out by
// hand: `build` allocates them and answers the header's root and levels.
struct TreeCase {
  const char* name;
  // Must allocate children first and return the root's heap ID with the number of index levels
  // above the leaves, where 0 means that the root is itself a leaf.
  std::function<std::pair<std::uint32_t, std::uint8_t>(HeapWriter&)> build;
  const char* text;
};

TEST(Bth, WalkChecks) {
  const std::vector<TreeCase> cases = {
      // An empty root is an empty tree, as hidRoot 0 would be; real files have them.
      {"empty root leaf",
       [](HeapWriter& h) {
         return std::pair{h.allocate(Bytes{}), std::uint8_t{0}};
       },
       "opens"},
      {"empty root index",
       [](HeapWriter& h) {
         return std::pair{h.allocate(Bytes{}), std::uint8_t{2}};
       },
       "opens"},
      {"empty leaf below an index",
       [](HeapWriter& h) {
         // Being empty is allowed for the root alone. Below an index record the same empty
         // allocation is an error.
         auto a = h.allocate(Bytes{});
         return std::pair{h.allocate(index_record(10, a)), std::uint8_t{1}};
       },
       "PST-L003: invalid heap B-tree: 0 bytes is not a whole number of 4-byte records"},
      {"partial record",
       [](HeapWriter& h) {
         return std::pair{h.allocate(Bytes(5)), std::uint8_t{0}};
       },
       "PST-L003: invalid heap B-tree: 5 bytes is not a whole number of 4-byte records"},
      {"index records are key + HID",
       [](HeapWriter& h) {
         // Eight bytes would be two whole leaf records, but with one index level the root is
         // measured in 6-byte records and does not fit.
         return std::pair{h.allocate(Bytes(8)), std::uint8_t{1}};
       },
       "PST-L003: invalid heap B-tree: 8 bytes is not a whole number of 6-byte records"},
      // Keys are little-endian: FF 00 (0x00FF) comes before 00 01 (0x0100).
      {"little-endian order",
       [](HeapWriter& h) {
         return std::pair{h.allocate(cat({leaf(0x00FF, 1), leaf(0x0100, 2)})), std::uint8_t{0}};
       },
       "opens"},
      // Records out of order are read sorted (Bth.ReadsRecordsOutOfOrderSorted);
      // a key stored twice reads only when its copies agree.
      {"descending keys",
       [](HeapWriter& h) {
         return std::pair{h.allocate(cat({leaf(0x0100, 1), leaf(0x00FF, 2)})), std::uint8_t{0}};
       },
       "opens"},
      {"equal keys, equal data",
       [](HeapWriter& h) {
         return std::pair{h.allocate(cat({leaf(7, 1), leaf(7, 1)})), std::uint8_t{0}};
       },
       "opens"},
      {"equal keys",
       [](HeapWriter& h) {
         return std::pair{h.allocate(cat({leaf(7, 1), leaf(7, 2)})), std::uint8_t{0}};
       },
       "PST-L003: invalid heap B-tree: keys not strictly ascending: a key repeated with different data"},
      {"equal keys apart",
       [](HeapWriter& h) {
         // The two copies of key 7 are not neighbours as stored. They meet once the records are
         // sorted, so the conflict must be looked for after sorting.
         return std::pair{h.allocate(cat({leaf(7, 1), leaf(3, 0), leaf(7, 2)})), std::uint8_t{0}};
       },
       "PST-L003: invalid heap B-tree: keys not strictly ascending: a key repeated with different data"},
      {"index records out of order, a child outside its sorted range",
       [](HeapWriter& h) {
         // Sorted, the index reads 10 -> a, 20 -> b, so a may hold keys from 10 up to but not
         // including 20. Its key 25 breaks that.
         auto a = h.allocate(cat({leaf(10, 1), leaf(25, 2)}));
         auto b = h.allocate(cat({leaf(20, 3)}));
         return std::pair{h.allocate(cat({index_record(20, b), index_record(10, a)})), std::uint8_t{1}};
       },
       "PST-L003: invalid heap B-tree: key outside parent index range"},
      {"child key equal to the next index key",
       [](HeapWriter& h) {
         // The upper bound is exclusive: key 20 belongs to b, whose index key is 20, and not to a.
         auto a = h.allocate(cat({leaf(10, 1), leaf(20, 2)}));
         auto b = h.allocate(cat({leaf(30, 3)}));
         return std::pair{h.allocate(cat({index_record(10, a), index_record(20, b)})), std::uint8_t{1}};
       },
       "PST-L003: invalid heap B-tree: key outside parent index range"},
      {"child key below its own index key",
       [](HeapWriter& h) {
         auto a = h.allocate(cat({leaf(10, 1)}));
         // The index key is a lower bound for its child: 25 lies above the first child's key 10
         // but below this child's own 30.
         auto b = h.allocate(cat({leaf(25, 3)}));
         return std::pair{h.allocate(cat({index_record(10, a), index_record(30, b)})), std::uint8_t{1}};
       },
       "PST-L003: invalid heap B-tree: key outside parent index range"},
      {"right edge has no upper bound",
       [](HeapWriter& h) {
         auto a = h.allocate(cat({leaf(10, 1)}));
         // The last child has no following index key to limit it, so even the largest 2-byte key
         // is accepted.
         auto b = h.allocate(cat({leaf(30, 3), leaf(0xFFFF, 4)}));
         return std::pair{h.allocate(cat({index_record(10, a), index_record(30, b)})), std::uint8_t{1}};
       },
       "opens"},
      {"index record pointing at itself",
       [](HeapWriter& h) {
         // The first allocation of a heap gets index 1, which as a heap ID is 0x20. The ID can
         // therefore be written into the record before the record is allocated, but only while
         // this stays the first allocation of the case.
         const auto self = fixtures::make_hid(0, 1, false);
         return std::pair{h.allocate(index_record(10, self)), std::uint8_t{1}};
       },
       "PST-L003: invalid heap B-tree: heap item 0x20 referenced twice"},
      {"two index records sharing a child",
       [](HeapWriter& h) {
         auto a = h.allocate(cat({leaf(10, 1)}));
         return std::pair{h.allocate(cat({index_record(10, a), index_record(20, a)})), std::uint8_t{1}};
       },
       "PST-L003: invalid heap B-tree: heap item 0x20 referenced twice"},
      {"child HID that does not resolve",
       [](HeapWriter& h) {
         // The upper 16 bits name the block, here 5, while this heap has just block 0. The error
         // comes from resolving the heap ID, so it carries another code than the tree errors.
         return std::pair{h.allocate(index_record(10, 0x00050020)), std::uint8_t{1}};
       },
       "PST-L002: heap ID 0x50020: block 5 does not exist (1 blocks)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeapWriter writer(0xBC);
    // The header is allocated after the tree, which keeps the heap IDs expected in the case texts,
    // such as 0x20 for the first child, independent of it.
    auto [root, levels] = c.build(writer);
    const std::uint32_t hid = writer.allocate(header(0xB5, 2, 2, levels, root));
    EXPECT_EQ(open_error(writer, hid), c.text);
  }
}

TEST(Bth, WalksIndexLevelsInKeyOrder) {
  // 2,000 records, 3 per allocation: 667 leaves under six index levels, over two blocks.
  std::vector<std::pair<Bytes, Bytes>> records;
  // Keys are 7 apart and start at 0x10000, so they use more than two bytes and their order depends
  // on the whole little-endian value.
  for (std::uint32_t k = 0; k < 2000; ++k) records.emplace_back(le_bytes(k * 7 + 0x10000, 4), le_bytes(k, 3));
  HeapWriter writer(0x7C);
  const std::uint32_t hid = fixtures::write_bth(writer, 4, 3, records, 3);
  auto heap = writer.open();
  EXPECT_GT(heap.blocks().size(), 1u);
  // Three records per allocation give 667 leaves, then 223, 75, 25, 9, 3 and 1 index allocations,
  // which makes six levels.
  EXPECT_EQ(resolve_hid(heap, hid).value()[3], 6);  // bIdxLevels

  auto bth = open_bth(heap, hid, kNoLimit);
  ASSERT_TRUE(bth.has_value()) << bth.error();
  EXPECT_EQ(bth->key_size(), 4);
  EXPECT_EQ(bth->entry_size(), 3);
  ASSERT_EQ(bth->size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(Bytes((*bth)[i].key.begin(), (*bth)[i].key.end()), records[i].first);
    EXPECT_EQ(Bytes((*bth)[i].data.begin(), (*bth)[i].data.end()), records[i].second);
  }
}

// An allocation's records out of order, in leaves and in the index above
// them, read as the sorted tree; a key stored twice with the same data
// reads once. The tree says it was read so; a sorted one does not.
TEST(Bth, ReadsRecordsOutOfOrderSorted) {
  HeapWriter writer(0xBC);
  // Stored unsorted and with key 12 twice. The copies agree, so they merge: the five leaf records
  // below read as four.
  const auto a = writer.allocate(cat({leaf(12, 2), leaf(10, 1), leaf(12, 2)}));
  const auto b = writer.allocate(cat({leaf(30, 4), leaf(20, 3)}));
  const auto root = writer.allocate(cat({index_record(20, b), index_record(10, a)}));
  const std::uint32_t shuffled = writer.allocate(header(0xB5, 2, 2, 1, root));
  // The inner allocate runs first and supplies the root for this header. Both trees share one
  // heap, so the flag has to belong to the tree and not to the heap.
  const std::uint32_t sorted = writer.allocate(header(0xB5, 2, 2, 0, writer.allocate(cat({leaf(1, 1), leaf(2, 2)}))));
  auto heap = writer.open();

  auto bth = open_bth(heap, shuffled, kNoLimit);
  ASSERT_TRUE(bth) << bth.error();
  EXPECT_TRUE(bth->out_of_order());
  ASSERT_EQ(bth->size(), 4u);
  const std::uint16_t keys[] = {10, 12, 20, 30}, data[] = {1, 2, 3, 4};
  // The index lists b before a, so this order comes out only if the index records are sorted as
  // well as the leaves.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(Bytes((*bth)[i].key.begin(), (*bth)[i].key.end()), le_bytes(keys[i], 2));
    EXPECT_EQ(Bytes((*bth)[i].data.begin(), (*bth)[i].data.end()), le_bytes(data[i], 2));
  }
  auto in_order = open_bth(heap, sorted, kNoLimit);
  ASSERT_TRUE(in_order) << in_order.error();
  EXPECT_FALSE(in_order->out_of_order());
}

TEST(Bth, RecordLimitCountsTheWholeTree) {
  std::vector<std::pair<Bytes, Bytes>> records;
  for (std::uint16_t k = 1; k <= 3; ++k) records.emplace_back(le_bytes(k, 2), le_bytes(k, 2));
  for (std::size_t count : {2, 3}) {
    HeapWriter writer(0xBC);
    const std::uint32_t hid =
        fixtures::write_bth(writer, 2, 2, {records.begin(), records.begin() + static_cast<long>(count)}, 1);
    EXPECT_EQ(open_error(writer, hid, 2), count == 2 ? "opens" : "PST-N011: more than 2 heap B-tree records");
  }
}

TEST(Bth, KeysCompareAsLittleEndianIntegers) {
  // As integers these are 0x010000FF, 0x01000100 and 0x02000000. Comparing bytes from the front
  // would put a behind b, because 0xFF is greater than 0x00.
  const Bytes a{0xFF, 0x00, 0x00, 0x01}, b{0x00, 0x01, 0x00, 0x01}, c{0x00, 0x00, 0x00, 0x02};
  EXPECT_LT(compare_bth_keys(a, b), 0);
  EXPECT_LT(compare_bth_keys(b, c), 0);
  EXPECT_GT(compare_bth_keys(c, a), 0);
  EXPECT_EQ(compare_bth_keys(a, a), 0);
}

}  // namespace
}  // namespace pst
