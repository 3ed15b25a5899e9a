/*
 * Checks opening a property context, a heap whose user root is a B-tree of 2-byte property IDs and
 * 6-byte entries, and turning an entry's 32-bit value into bytes. HeapWriter builds each heap in
 * memory, open_property_context checks the client signature and the tree's sizes, and
 * read_value_reference or inline_value_bytes then yields the value. Values kept in subnodes come
 * through a reader that the caller supplies, so these tests need no whole file.
 */
#include <gtest/gtest.h>

#include "images.h"
#include "pst/format/ltp/property_context.h"

namespace pst {
namespace {

using fixtures::HeapWriter;
using fixtures::le_bytes;

// For calls that should not get as far as a subnode: a lookup that does shows up as a different
// error text.
SubnodeValueReader no_subnodes() {
  return [](std::uint32_t nid) -> Result<Bytes> { return fail(err::ValueRefInvalid{nid, "no such subnode"}); };
}

TEST(PropertyContext, OpensTheEntriesInIdOrder) {
  HeapWriter writer(0xBC);
  const std::uint32_t blob = writer.allocate(Bytes{1, 2, 3});
  fixtures::write_pc(writer, {{0x0E07, 0x0003, 0x11223344}, {0x3001, 0x001F, blob}, {0x360A, 0x000B, 1}});
  auto pc = open_property_context(writer.open());
  ASSERT_TRUE(pc.has_value()) << pc.error();
  ASSERT_EQ(pc->size(), 3u);
  const PcEntry* name = pc->find(0x3001);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->prop_type, 0x001F);
  // The entry keeps the raw heap ID; opening the context does not fetch the string behind it.
  EXPECT_EQ(name->value, blob);
  EXPECT_EQ(pc->find(0x0E07)->value, 0x11223344u);
  // 0x3000 lies between two existing IDs, so a search that settled for the next entry would fail
  // here.
  EXPECT_EQ(pc->find(0x3000), nullptr);
  EXPECT_EQ(pc->entries().front().prop_id, 0x0E07);
  EXPECT_EQ(pc->entries().back().prop_id, 0x360A);
}

TEST(PropertyContext, RefusesWhatIsNotAPropertyContext) {
  struct Case {
    const char* name;
    // Must set the heap's user root, either itself or through write_pc, before the heap is opened.
    std::function<void(HeapWriter&)> build;
    std::uint8_t signature;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"table heap", [](HeapWriter& h) { fixtures::write_pc(h, {}); }, 0x7C,
       "PST-L004: invalid property context: heap client signature 0x7C, expected 0xBC"},
      {"4-byte keys",
       [](HeapWriter& h) {
         h.set_user_root(fixtures::write_bth(h, 4, 6, {{le_bytes(1, 4), Bytes(6)}}));
       },
       0xBC, "PST-L004: invalid property context: BTH key/entry sizes 4/6, expected 2/6"},
      {"8-byte data",
       [](HeapWriter& h) {
         h.set_user_root(fixtures::write_bth(h, 2, 8, {{le_bytes(1, 2), Bytes(8)}}));
       },
       0xBC, "PST-L004: invalid property context: BTH key/entry sizes 2/8, expected 2/6"},
      {"BTH faults pass unchanged",
       [](HeapWriter& h) {
         // Just the first three bytes of a B-tree header. The error keeps its own code, L003, and
         // is not wrapped as L004.
         h.set_user_root(h.allocate(Bytes{0xB5, 2, 6}));
       },
       0xBC, "PST-L003: invalid heap B-tree: header is 3 bytes, expected 8"},
      {"user root that does not resolve", [](HeapWriter& h) { h.set_user_root(0x00030020); }, 0xBC,
       "PST-L002: heap ID 0x30020: block 3 does not exist (1 blocks)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeapWriter writer(c.signature);
    c.build(writer);
    auto pc = open_property_context(writer.open());
    ASSERT_FALSE(pc.has_value());
    EXPECT_EQ(pc.error().to_string(), c.text);
  }
}

TEST(PropertyContext, EmptyTreeOpensEmpty) {
  HeapWriter writer(0xBC);
  fixtures::write_pc(writer, {});
  auto pc = open_property_context(writer.open());
  ASSERT_TRUE(pc.has_value()) << pc.error();
  EXPECT_EQ(pc->size(), 0u);
}

// The low five bits decide the kind: 0 marks a heap ID, anything else a subnode. 0x41 and 0x61
// both end in 1 and go to the reader, while 0x40 ends in 0 and is heap index 2 (0x40 >> 5), which
// a heap with one allocation does not have.
TEST(ValueReference, ResolvesEachKindOfHnid) {
  HeapWriter writer(0xBC);
  const std::uint32_t hid = writer.allocate(Bytes{9, 8, 7});
  const HeapOnNode heap = writer.open();
  std::vector<std::uint32_t> asked;
  const SubnodeValueReader reader = [&](std::uint32_t nid) -> Result<Bytes> {
    asked.push_back(nid);
    if (nid == 0x41) return Bytes{0xAA, 0xBB};
    return fail(err::ValueRefInvalid{nid, "no such subnode"});
  };

  // A reference of 0 is a success without a value, distinct from an empty value and from an error.
  EXPECT_EQ(read_value_reference(heap, 0, reader).value(), std::nullopt);
  EXPECT_EQ(read_value_reference(heap, hid, reader).value(), (Bytes{9, 8, 7}));
  EXPECT_EQ(read_value_reference(heap, 0x41, reader).value(), (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(read_value_reference(heap, 0x61, reader).error().to_string(),
            "PST-L006: value reference 0x61: no such subnode");
  EXPECT_EQ(read_value_reference(heap, 0x00000040, no_subnodes()).error().to_string(),
            "PST-L002: heap ID 0x40: index 2 outside 1..1");
  // Neither 0 nor the heap ID may have reached the reader.
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{0x41, 0x61}));
}

TEST(ValueReference, InlineValuesAreTheLowBytesOfTheValue) {
  EXPECT_EQ(inline_value_width(0x0002), 2u);
  EXPECT_EQ(inline_value_width(0x0003), 4u);
  EXPECT_EQ(inline_value_width(0x0004), 4u);
  EXPECT_EQ(inline_value_width(0x000A), 4u);
  EXPECT_EQ(inline_value_width(0x000B), 1u);
  // A width of 0 means that the value is not stored inline.
  EXPECT_EQ(inline_value_width(0x0014), 0u);  // PtypInteger64 is stored by reference
  EXPECT_EQ(inline_value_width(0x001F), 0u);
  // Bytes above the width are ignored, so 0x0101 read as a one-byte value gives 0x01.
  EXPECT_EQ(inline_value_bytes(0x00000101, 1), (Bytes{0x01}));
  // The low two bytes of 0xFFFF1234 come out in little-endian order, 34 then 12.
  EXPECT_EQ(inline_value_bytes(0xFFFF1234, 2), (Bytes{0x34, 0x12}));
}

}  // namespace
}  // namespace pst
