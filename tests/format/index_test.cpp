// The packed node and block indexes against a plain sorted list of the same
// entries: every lookup, position and read in order must agree, whatever
// spread the fields have and however the entries arrived.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "pst/format/ndb/index.h"

namespace pst {
namespace {

struct Spread {
  const char* name;
  std::size_t count;
  std::size_t shuffled;  // the last arrivals, inserted out of key order
  std::uint64_t step;    // between neighbouring keys (before bit 0 is set at random)
  std::uint64_t range;   // of the other fields; 0 is the whole 64 bits
};

// A small index is a plain list; past 4,096 entries it is packed in groups
// of 32.
const Spread kSpreads[] = {
    {"empty", 0, 0, 4, 1000},
    {"one", 1, 0, 4, 1000},
    {"a plain list", 1000, 0, 4, 1000},
    {"a plain list out of order", 150, 150, 4, 100'000},
    {"packed", 4096, 0, 4, 1000},
    {"packed and one", 4097, 0, 4, 1000},
    {"packed and a group but one", 4096 + 63, 0, 4, 1000},
    {"packed and a group", 4096 + 64, 0, 4, 1000},
    {"packed close values", 5000, 0, 4, 16},
    {"packed constant fields", 5000, 0, 8, 1},
    {"packed full 64-bit fields", 5000, 0, 4, 0},
    {"packed keys far apart", 5000, 0, std::uint64_t{1} << 50, 0},
    {"packed out of order", 4200, 20, 4, 100'000},
};

std::uint64_t draw(std::mt19937_64& random, std::uint64_t range) { return range == 0 ? random() : random() % range; }

class IndexSpread : public testing::TestWithParam<Spread> {};

TEST_P(IndexSpread, BlocksAgreeWithAPlainList) {
  const Spread& s = GetParam();
  std::mt19937_64 random(s.count);
  std::map<std::uint64_t, BlockEntry> plain;  // by key
  std::vector<BlockEntry> arrivals;
  std::uint64_t key = 4;
  for (std::size_t i = 0; i < s.count; ++i, key += s.step) {
    const BlockEntry e{.bid = key | (random() & 1),
                       .ib = draw(random, s.range),
                       .cb = static_cast<std::uint16_t>(draw(random, s.range)),
                       .ref_count = static_cast<std::uint16_t>(draw(random, s.range))};
    plain.emplace(key, e);
    arrivals.push_back(e);
  }
  std::shuffle(arrivals.end() - static_cast<std::ptrdiff_t>(s.shuffled), arrivals.end(), random);
  if (s.shuffled > 0 && s.shuffled < arrivals.size()) std::swap(arrivals[arrivals.size() - s.shuffled], arrivals[0]);

  BlockIndex index;
  for (const BlockEntry& e : arrivals) ASSERT_TRUE(index.insert(e));
  for (const BlockEntry& e : arrivals) EXPECT_FALSE(index.insert(e)) << "a key present already";
  if (!arrivals.empty()) {
    EXPECT_FALSE(index.insert({.bid = arrivals.front().bid ^ 1})) << "bit 0 is not part of the key";
  }
  index.shrink_to_fit();

  ASSERT_EQ(index.size(), plain.size());
  std::size_t position = 0;
  auto read = index.begin();
  for (const auto& [k, e] : plain) {
    EXPECT_EQ(index.at(position), e);
    EXPECT_EQ(*read, e);
    EXPECT_EQ(index.find(k | 1), e);
    EXPECT_EQ(index.position(k), position);
    EXPECT_FALSE(index.find(k + 2)) << "a key between two present ones";
    ++position;
    ++read;
  }
  EXPECT_EQ(read, index.end());
  EXPECT_FALSE(index.find(0));
  EXPECT_FALSE(index.find(key + s.step));
}

INSTANTIATE_TEST_SUITE_P(Spreads, IndexSpread, testing::ValuesIn(kSpreads), [](const auto& info) {
  std::string name = info.param.name;
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
  return name;
});

TEST(NodeIndex, HoldsEveryFieldWhole) {
  // NIDs of the same type step by 32; the parent often repeats.
  NodeIndex index;
  std::vector<NodeEntry> entries;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    entries.push_back({.bid_data = 0xFFFF'FFFF'FFFF'FFF0ull - 8 * i,
                       .bid_sub = i % 3 == 0 ? 0 : 4 * i,
                       .nid = 0x200024 + 32 * i,
                       .nid_parent = i < 2500 ? 0x122 : 0xFFFF'FFFFu});
    ASSERT_TRUE(index.insert(entries.back()));
  }
  index.shrink_to_fit();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(index.find(entries[i].nid), entries[i]);
    EXPECT_EQ(index.position(entries[i].nid), i);
    EXPECT_FALSE(index.find(entries[i].nid + 1));
  }
  EXPECT_LT(index.memory_bytes(), entries.size() * sizeof(NodeEntry) / 2)
      << index.memory_bytes() << " bytes: packed, not a plain list";
}

}  // namespace
}  // namespace pst
