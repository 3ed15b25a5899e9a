// The check's compact records of what it found: the order it visits blocks
// and nodes in, and the verdict on each block, kept in less than the plain
// form, must say what the plain form says.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <thread>

#include "check/blocks.h"
#include "check/steps.h"
#include "check_support.h"
#include "pst/format/ndb/pst_file.h"

namespace pst {
namespace {

std::vector<std::uint32_t> stable_order(const std::vector<std::uint64_t>& offsets) {
  std::vector<std::uint32_t> order(offsets.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return offsets[a] < offsets[b]; });
  return order;
}

TEST(CheckMemory, OffsetOrdersAreThoseOfTheWholeOffsets) {
  constexpr std::uint64_t kFar = std::uint64_t{1} << 40;  // past what four bytes of 64-byte units hold
  const struct {
    const char* name;
    std::vector<std::uint64_t> offsets;
  } cases[] = {
      {"none", {}},
      {"on block boundaries, some equal", {4096, 0, 640, 64, 640, 0, 128}},
      {"one off a boundary, last", {4096, 0, 640, 64, 640, 0, 100}},
      {"off boundaries within one unit", {130, 129, 128, 191}},
      {"one too far for units", {kFar, 64, kFar - 64, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t reads = 0;
    const auto order = check::order_by_offset(c.offsets.size(), [&](std::size_t i) {
      ++reads;
      return c.offsets[i];
    });
    EXPECT_EQ(order, stable_order(c.offsets));
    EXPECT_LE(reads, 2 * c.offsets.size());
  }
}

// Every block of a built file given a verdict, the neighbours of each pair
// by two threads at once; each one reads back as set.
TEST(CheckMemory, BlockVerdictsKeepWhatEachBlockWasGiven) {
  const pstb::BuiltStore built = pstb::build(testing::small_store(), pstb::Layout::Unicode512);
  auto file = PstFile::open(std::make_unique<MemorySource>(built.bytes), make_open_options());
  ASSERT_TRUE(file);
  const BlockIndex& index = file->blocks();
  const auto entries = index.begin();
  const std::size_t n = index.size();
  ASSERT_GE(n, 8u);
  constexpr ColumnOrder kOrders[] = {ColumnOrder::NotATable, ColumnOrder::InOrder, ColumnOrder::OutOfOrder,
                                     ColumnOrder::Elsewhere};
  // Every third block fails; the others cycle through the column orders.
  const auto failed = [](std::size_t i) { return i % 3 == 2; };
  const auto columns = [&](std::size_t i) { return kOrders[(i / 3) % 4]; };
  const auto size = [](std::size_t i) { return static_cast<std::uint16_t>(1000 + i); };
  for (bool own_sizes : {false, true}) {
    SCOPED_TRACE(own_sizes);
    check::BlockVerdicts verdicts(index, own_sizes);
    auto give = [&](std::size_t parity) {
      for (std::size_t i = parity; i < n; i += 2) {
        if (!failed(i)) verdicts.set(i, size(i), columns(i));
      }
    };
    std::thread odd(give, 1);
    give(0);
    odd.join();
    for (std::size_t i = 0; i < n; ++i) {
      SCOPED_TRACE(i);
      const std::uint64_t bid = entries[i].bid;
      if (failed(i)) {
        EXPECT_FALSE(verdicts.sound_size(bid));
        EXPECT_EQ(verdicts.columns(bid), ColumnOrder::NotATable);
      } else {
        EXPECT_EQ(verdicts.sound_size(bid), own_sizes ? size(i) : entries[i].cb);
        EXPECT_EQ(verdicts.columns(bid), columns(i));
      }
    }
    EXPECT_FALSE(verdicts.sound_size(0x7FFFFFF0));
  }
}

}  // namespace
}  // namespace pst
