// Every prefix of a sound LTP structure is refused with the code of the layer
// that reads it: a cut anywhere must surface as that layer's corruption, not
// as a crash, an overread or a quietly shorter result.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "images.h"
#include "pst/format/ltp/bth.h"
#include "pst/format/ltp/heap.h"
#include "pst/format/ltp/property_context.h"
#include "pst/format/ltp/table_context.h"

namespace pst {
namespace {

using fixtures::HeapWriter;
using fixtures::le_bytes;

constexpr std::uint64_t kNoLimit = 1'000'000;

template <class R>
std::string_view code_of(const R& result) {
  return result ? std::string_view("opens") : diagnostic_code(result.error());
}

// Calls `check(prefix)` for every proper prefix of `sound`, with the length in the trace.
void for_each_prefix(const Bytes& sound, const std::function<void(const Bytes&)>& check) {
  for (std::size_t n = 0; n < sound.size(); ++n) {
    SCOPED_TRACE(::testing::Message() << n << " of " << sound.size() << " bytes");
    check(Bytes(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(n)));
  }
}

TEST(Truncation, EveryPrefixOfAHeapBlockIsAHeapError) {
  HeapWriter writer(0xBC);
  writer.allocate(Bytes{1});
  writer.allocate(Bytes{2, 3});
  writer.next_block();
  writer.allocate(Bytes{4, 5, 6});
  const std::vector<Bytes> sound = writer.finish();
  ASSERT_TRUE(open_heap_on_node(sound, fixtures::kMaxBlockData512, false));
  for (std::size_t b = 0; b < sound.size(); ++b) {
    SCOPED_TRACE(::testing::Message() << "block " << b);
    for_each_prefix(sound[b], [&](const Bytes& prefix) {
      std::vector<Bytes> blocks = sound;
      blocks[b] = prefix;
      EXPECT_EQ(code_of(open_heap_on_node(blocks, fixtures::kMaxBlockData512, false)), "PST-L001");
    });
  }
}

// A tree of 2-byte keys and 2-byte data: the header and the leaf each cut short.
TEST(Truncation, EveryPrefixOfABthHeaderOrPartialRecordIsABthError) {
  const Bytes leaf{0x01, 0x00, 0xA1, 0xA2, 0x02, 0x00, 0xB1, 0xB2, 0x03, 0x00, 0xC1, 0xC2};
  auto open = [](const Bytes& leaf_bytes, const std::function<void(Bytes&)>& cut_header) {
    HeapWriter writer(0xBC);
    const std::uint32_t root = writer.allocate(leaf_bytes);
    Bytes header{0xB5, 2, 2, 0};
    const Bytes r = le_bytes(root, 4);
    header.insert(header.end(), r.begin(), r.end());
    cut_header(header);
    const std::uint32_t hid = writer.allocate(header);
    return open_bth(writer.open(), hid, kNoLimit);
  };
  ASSERT_TRUE(open(leaf, [](Bytes&) {}));
  for_each_prefix(Bytes(8, 0), [&](const Bytes& prefix) {
    EXPECT_EQ(code_of(open(leaf, [&](Bytes& h) { h.resize(prefix.size()); })), "PST-L003");
  });
  for_each_prefix(leaf, [&](const Bytes& prefix) {
    auto bth = open(prefix, [](Bytes&) {});
    if (prefix.size() % 4 != 0) {
      EXPECT_EQ(code_of(bth), "PST-L003");
    } else {
      // Whole records are a smaller sound tree, and hold exactly those records.
      ASSERT_TRUE(bth) << bth.error();
      EXPECT_EQ(bth->size(), prefix.size() / 4);
    }
  });
}

// The property records of a PC cut mid-record; whole records keep only those properties.
TEST(Truncation, EveryPrefixOfAPropertyContextRecordIsRefused) {
  Bytes records;
  for (const auto& [id, type, value] :
       {std::tuple{0x0E07, 0x0003, 0x11223344}, {0x360A, 0x000B, 1}, {0x3FDE, 0x0003, 65001}}) {
    for (const Bytes& field : {le_bytes(id, 2), le_bytes(type, 2), le_bytes(value, 4)})
      records.insert(records.end(), field.begin(), field.end());
  }
  auto open = [](const Bytes& leaf) {
    HeapWriter writer(0xBC);
    const Bytes root = le_bytes(writer.allocate(leaf), 4);
    Bytes header{0xB5, 2, 6, 0};
    header.insert(header.end(), root.begin(), root.end());
    writer.set_user_root(writer.allocate(header));
    return open_property_context(writer.open());
  };
  ASSERT_TRUE(open(records));
  for_each_prefix(records, [&](const Bytes& prefix) {
    auto pc = open(prefix);
    if (prefix.size() % 8 != 0) {
      EXPECT_EQ(code_of(pc), "PST-L003");
    } else {
      ASSERT_TRUE(pc) << pc.error();
      EXPECT_EQ(pc->size(), prefix.size() / 8);
    }
  });
}

TEST(Truncation, EveryPrefixOfATcinfoIsATableContextError) {
  const auto layout = fixtures::TableLayout::for_tags({kTagLtpRowId, 0x0E070003, 0x0E1B000B});
  auto open = [&](const std::function<void(Bytes&)>& cut) {
    HeapWriter writer(0x7C);
    const std::uint32_t index = fixtures::write_bth(writer, 4, 4, {{le_bytes(0x100, 4), le_bytes(0, 4)}});
    const std::uint32_t rows =
        writer.allocate(fixtures::encode_row(layout, 0x100, {le_bytes(7, 4), Bytes{1}, le_bytes(0x100, 4)}));
    Bytes tcinfo = fixtures::encode_tcinfo(layout, index, rows);
    cut(tcinfo);
    writer.set_user_root(writer.allocate(tcinfo));
    const SubnodeBlocksReader none = [](std::uint32_t nid) -> Result<std::vector<Bytes>> {
      return fail(err::ValueRefInvalid{nid, "no such subnode"});
    };
    return open_table_context(writer.open(), kNoLimit, none);
  };
  ASSERT_TRUE(open([](Bytes&) {}));
  for_each_prefix(fixtures::encode_tcinfo(layout, 0, 0), [&](const Bytes& prefix) {
    EXPECT_EQ(code_of(open([&](Bytes& t) { t.resize(prefix.size()); })), "PST-L005");
  });
}

}  // namespace
}  // namespace pst
