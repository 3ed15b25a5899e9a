/*
 * Tests opening a heap from its data blocks and looking up allocations by heap ID. A HeapWriter
 * produces sound blocks, which the tests open as they are or damage first to see which check
 * answers. Opening validates each block's header and page map, and resolve_hid then uses those
 * maps to find the bytes of an ID. The expected texts carry exact sizes and offsets, so they
 * depend on how blocks_of fills its blocks.
 */
#include <gtest/gtest.h>

#include <functional>

#include "images.h"
#include "pst/format/ltp/heap.h"

namespace pst {
namespace {

using fixtures::HeapWriter;
using fixtures::make_hid;

Bytes filled(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

// A sound heap of `count` blocks, each with the allocations {1 byte, 2 bytes}.
std::vector<Bytes> blocks_of(std::size_t count) {
  HeapWriter heap(0xBC);
  for (std::size_t n = 0; n < count; ++n) {
    // Moves on before every block but the first, so no empty block is left at the end.
    if (n > 0) heap.next_block();
    heap.allocate(filled(1, 0xA0));
    heap.allocate(filled(2, 0xB0));
  }
  heap.set_user_root(make_hid(0, 1, false));
  return heap.finish();
}

void set_u16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// A block starts with the little-endian offset of its page map, in block 0 and in later ones
// alike.
std::uint16_t page_map_at(const Bytes& b) { return static_cast<std::uint16_t>(b[0] | b[1] << 8); }

struct OpenCase {
  const char* name;
  std::size_t blocks;
  std::function<void(std::vector<Bytes>&)> damage;
  const char* text;  // empty: opens
};

TEST(HeapOnNode, OpenChecksEveryBlockInOrder) {
  // The numbers follow from blocks_of. Block 0 has a 12-byte header and 3 allocated bytes, so its
  // page map starts at 16, the next even offset, and takes 10 bytes, 26 in all. The map holds the
  // allocation count at +0, the free count at +2, and the offsets 12, 13 and 15 from +4 on. Later
  // blocks with a 2-byte header come to 16 bytes with the map at 6. A map at 24 fails because two
  // bytes remain and the counts need four; 7 allocations would need 20 bytes of map.
  const std::vector<OpenCase> cases = {
      {"no blocks", 1, [](auto& b) { b.clear(); }, "PST-L001: invalid heap: no data blocks"},
      {"short first block", 1, [](auto& b) { b[0].resize(11); },
       "PST-L001: invalid heap: first block is only 11 bytes"},
      {"bad signature", 1, [](auto& b) { b[0][2] = 0xEB; }, "PST-L001: invalid heap: signature 0xEB, expected 0xEC"},
      {"any client signature", 1, [](auto& b) { b[0][3] = 0x00; }, ""},
      {"bitmap header of block 8", 9, [](auto& b) { b[8] = filled(40, 0); },
       "PST-L001: invalid heap: block 8: 40 bytes, header needs 66"},
      {"odd page map offset", 1, [](auto& b) { set_u16(b[0], 0, 13); },
       "PST-L001: invalid heap: block 0: page map offset 13 invalid for 26 bytes"},
      {"page map offset inside the header", 2, [](auto& b) { set_u16(b[1], 0, 0); },
       "PST-L001: invalid heap: block 1: page map offset 0 invalid for 16 bytes"},
      {"page map without room for its counts", 1, [](auto& b) { set_u16(b[0], 0, 24); },
       "PST-L001: invalid heap: block 0: page map offset 24 invalid for 26 bytes"},
      {"allocations overrun", 4, [](auto& b) { set_u16(b[3], page_map_at(b[3]), 7); },
       "PST-L001: invalid heap: block 3: 7 allocations overrun the block"},
      {"more free than allocated", 1, [](auto& b) { set_u16(b[0], page_map_at(b[0]) + 2, 3); },
       "PST-L001: invalid heap: block 0: 3 free of 2 allocations"},
      {"first offset inside the header", 1, [](auto& b) { set_u16(b[0], page_map_at(b[0]) + 4, 8); },
       "PST-L001: invalid heap: block 0: allocation offsets out of order or overlap header/page map"},
      {"equal neighbouring offsets", 1, [](auto& b) { set_u16(b[0], page_map_at(b[0]) + 6, 12); }, ""},
      {"offset below its predecessor", 1, [](auto& b) { set_u16(b[0], page_map_at(b[0]) + 8, 12); },
       "PST-L001: invalid heap: block 0: allocation offsets out of order or overlap header/page map"},
      {"last offset past the page map", 1,
       [](auto& b) { set_u16(b[0], page_map_at(b[0]) + 8, static_cast<std::uint16_t>(page_map_at(b[0]) + 2)); },
       "PST-L001: invalid heap: block 0: allocation offsets out of order or overlap header/page map"},
      {"first failing block wins", 4,
       [](auto& b) {
         // Turns the page map offset from 6 into 1, which is odd and inside the header.
         b[2][0] = 1;
         // Block 3 is now too short even for its header, so an error naming block 2 proves that
         // checking stops at the first bad block.
         b[3].resize(1);
       },
       "PST-L001: invalid heap: block 2: page map offset 1 invalid for 16 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since the blocks are damaged and then moved into the heap.
    auto blocks = blocks_of(c.blocks);
    c.damage(blocks);
    auto heap = open_heap_on_node(std::move(blocks), fixtures::kMaxBlockData512, false);
    if (*c.text == '\0') {
      EXPECT_TRUE(heap.has_value()) << heap.error();
    } else {
      ASSERT_FALSE(heap.has_value());
      EXPECT_EQ(heap.error().to_string(), c.text);
    }
  }
}

TEST(HeapOnNode, EqualOffsetsMakeAnEmptyAllocation) {
  HeapWriter writer(0x7C);
  writer.allocate(filled(3, 1));
  writer.allocate(Bytes{});
  writer.allocate(filled(2, 2));
  auto heap = writer.open();
  // An allocation's size is the gap between its offset and the next. Here the offsets are 12, 15,
  // 15 and 17, giving 3, 0 and 2 bytes. Allocation indexes count from 1.
  EXPECT_EQ(resolve_hid(heap, make_hid(0, 1, false))->size(), 3u);
  EXPECT_EQ(resolve_hid(heap, make_hid(0, 2, false))->size(), 0u);
  EXPECT_EQ(resolve_hid(heap, make_hid(0, 3, false))->size(), 2u);
}

TEST(HeapOnNode, HeaderSizeDependsOnTheBlockNumber) {
  // A one-byte block is refused with the header size the block needs.
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {
      {0, 12}, {1, 2}, {7, 2}, {8, 66}, {9, 2}, {127, 2}, {128, 2}, {136, 66}, {264, 66}, {265, 2}, {392, 66}};
  for (auto [n, h] : cases) {
    // One byte is less than any header, so the refusal always names the size needed. The sizes are
    // 12 for block 0, 66 for block 8 and every 128th block after it, and 2 otherwise.
    auto map = read_heap_page_map(Bytes(1), n);
    ASSERT_FALSE(map.has_value());
    EXPECT_EQ(map.error().to_string(),
              "PST-L001: invalid heap: block " + std::to_string(n) + ": 1 bytes, header needs " + std::to_string(h));
  }
  // The writer lays blocks 128 and 136 out with their own header sizes.
  auto heap = open_heap_on_node(blocks_of(137), fixtures::kMaxBlockData512, false);
  ASSERT_TRUE(heap.has_value()) << heap.error();
  // The first entry of a page map is the offset of the first allocation, which starts right after
  // the header and so equals the header's size.
  EXPECT_EQ(heap->page_maps()[128].front(), 2u);
  EXPECT_EQ(heap->page_maps()[136].front(), 66u);
}

TEST(HeapOnNode, KeepsTheValuesOfBlockZeroAndTheLayout) {
  HeapWriter writer(0x7C, true, fixtures::kMaxBlockData4k);
  // The low five bits of this value are 24, so it is no valid heap ID, yet the heap opens: the
  // user root is kept as read and not resolved.
  writer.set_user_root(0x12345678);
  writer.allocate(filled(1, 1));
  auto heap = writer.open();
  EXPECT_EQ(heap.client_signature(), 0x7C);
  EXPECT_EQ(heap.user_root(), 0x12345678u);
  EXPECT_EQ(heap.max_block_data(), fixtures::kMaxBlockData4k);
  EXPECT_TRUE(heap.wide_hids());
}

TEST(ResolveHid, RefusesBadIdsAndLeavesTheHeapUsable) {
  auto heap = open_heap_on_node(blocks_of(2), fixtures::kMaxBlockData512, false);
  ASSERT_TRUE(heap.has_value());
  // With 512-byte pages an ID has the type in its low 5 bits, the index in the next 11 and the
  // block in the top 16. So 0x10060 is type 0, index 3, block 1, one past the two allocations
  // there.
  const std::vector<std::pair<std::uint32_t, const char*>> cases = {
      {0x00000021, "PST-L002: heap ID 0x21: type 1 is not a heap ID"},
      {0x0000001F, "PST-L002: heap ID 0x1F: type 31 is not a heap ID"},
      {0x00000000, "PST-L002: heap ID 0x0: index 0 outside 1..2"},
      {make_hid(1, 3, false), "PST-L002: heap ID 0x10060: index 3 outside 1..2"},
      {make_hid(2, 1, false), "PST-L002: heap ID 0x20020: block 2 does not exist (2 blocks)"},
      {make_hid(0xFFFF, 1, false), "PST-L002: heap ID 0xFFFF0020: block 65535 does not exist (2 blocks)"},
  };
  for (auto [hid, text] : cases) {
    auto bytes = resolve_hid(*heap, hid);
    ASSERT_FALSE(bytes.has_value()) << text;
    EXPECT_EQ(bytes.error().to_string(), text);
  }
  // The last valid allocation still resolves after all the refusals.
  auto last = resolve_hid(*heap, make_hid(1, 2, false));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(Bytes(last->begin(), last->end()), filled(2, 0xB0));
}

TEST(ResolveHid, SplitsTheIdByTheLayout) {
  // 0x00080020 is block 8, allocation 1 with 512-byte pages and block 1,
  // allocation 1 with 4 KiB pages.
  for (bool wide : {false, true}) {
    HeapWriter writer(0xBC, wide, wide ? fixtures::kMaxBlockData4k : fixtures::kMaxBlockData512);
    // Nine blocks, so that block 8 exists; each is filled with its own number, which lets the
    // bytes tell which block was reached.
    for (std::uint8_t n = 0; n < 9; ++n) {
      if (n > 0) writer.next_block();
      writer.allocate(filled(4, n));
    }
    auto heap = writer.open();
    auto bytes = resolve_hid(heap, 0x00080020);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), filled(4, wide ? 1 : 8));
  }
  // With 4 KiB pages the allocation index has 14 bits.
  HeapWriter writer(0xBC, true, fixtures::kMaxBlockData4k);
  // 2100 is more than the 2047 that 11 index bits can hold, so the lookup works only if the wider
  // index is used.
  for (int i = 0; i < 2100; ++i) writer.allocate(filled(1, static_cast<std::uint8_t>(i)));
  auto heap = writer.open();
  auto bytes = resolve_hid(heap, make_hid(0, 2100, true));
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  // Index 2100 is the allocation written when i was 2099, whose low byte is 51.
  EXPECT_EQ((*bytes)[0], static_cast<std::uint8_t>(2099));
}

}  // namespace
}  // namespace pst
