// What dedup holds while it finds copies: the first-key table answers as a
// map of whole keys would, however many keys share the bytes that place
// them, through growth and through being cleared for the next folder; the
// groups read back as they were added, in plan order and by group, through
// any window, and a store merged with itself costs a few bytes a group.
#include <gmock/gmock.h>

#include <map>
#include <random>

#include "engine/rewrite/copy_groups.h"

namespace pst::engine::testing {
namespace {

CopyKey key_of(std::uint64_t front, std::uint64_t back) {
  CopyKey key{};
  for (int i = 0; i < 8; ++i) {
    key[i] = static_cast<std::uint8_t>(front >> (8 * i));
    key[8 + i] = static_cast<std::uint8_t>(back >> (8 * i));
  }
  return key;
}

TEST(FirstKeys, AnswersAsAMapOfWholeKeys) {
  struct Case {
    const char* name;
    std::size_t messages;
    std::function<CopyKey(std::mt19937_64&)> key;
  };
  const std::vector<Case> cases = {
      {"even keys, many repeated", 50'000,
       [](std::mt19937_64& r) { return key_of(r() % 20'000 * 0x9E3779B97F4A7C15, 7); }},
      // The table places a key by its first eight bytes: these all share them.
      {"one front, backs apart", 3'000, [](std::mt19937_64& r) { return key_of(42, r() % 1'000); }},
      {"a few fronts, last byte apart", 20'000,
       [](std::mt19937_64& r) { return key_of(r() % 4, std::uint64_t{r() % 256} << 56); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 random(11);
    FirstKeys keys(c.messages);
    std::map<CopyKey, std::uint32_t> model;
    for (std::uint32_t m = 0; m < c.messages; ++m) {
      const CopyKey key = c.key(random);
      const auto [at, fresh] = model.emplace(key, m);
      const FirstKeys::Found found = keys.find_or_add(key, m);
      ASSERT_EQ(found.fresh, fresh) << "message " << m;
      ASSERT_EQ(found.value, at->second) << "message " << m;
      // The caller's change to a value is what the key gives next.
      if (!fresh && m % 3 == 0) found.value = at->second = m | 0x8000'0000;
    }
    EXPECT_EQ(keys.size(), model.size());
  }
}

TEST(FirstKeys, ClearedForTheNextFolder) {
  std::mt19937_64 random(5);
  FirstKeys keys(40'000);
  // A large folder, then small ones in its large table (each key's place
  // freed), then a large one again (every place freed).
  for (std::size_t folder_size : {40'000, 10, 1, 0, 500, 40'000, 3}) {
    SCOPED_TRACE(folder_size);
    keys.clear();
    std::map<CopyKey, std::uint32_t> model;
    for (std::uint32_t m = 0; m < folder_size; ++m) {
      // Keys the folders before held come again and are new here.
      const CopyKey key = key_of(random() % (folder_size / 2 + 1) * 0x9E3779B97F4A7C15, 1);
      const auto [at, fresh] = model.emplace(key, m);
      const FirstKeys::Found found = keys.find_or_add(key, m);
      ASSERT_EQ(found.fresh, fresh) << "message " << m;
      ASSERT_EQ(found.value, at->second) << "message " << m;
    }
    EXPECT_EQ(keys.size(), model.size());
  }
  keys.release();
  EXPECT_TRUE(keys.find_or_add(key_of(1, 1), 9).fresh);
}

struct Group {
  CopyGroups::Member kept;
  std::vector<CopyGroups::Member> copies;
};

// `messages` messages of which each is new or a copy of an earlier one, as
// random draws say; the groups as a model keeps them and as CopyGroups does.
std::vector<Group> random_groups(std::size_t messages, CopyGroups& groups, std::mt19937& random) {
  std::vector<Group> model;
  std::vector<std::int64_t> group_of;  // by message: its group, -1 none yet
  std::vector<CopyGroups::Member> members;
  for (std::uint32_t number = 0; number < messages; ++number) {
    // NIDs that jump either way across their whole range.
    const CopyGroups::Member member{number,
                                    random() % 4 == 0 ? static_cast<std::uint32_t>(random()) : number * 32 + 0x200024};
    members.push_back(member);
    group_of.push_back(-1);
    if (number == 0 || random() % 3 == 0) continue;  // a first of its key
    const std::uint32_t first = random() % number;
    if (group_of[first] < 0) {
      group_of[first] = static_cast<std::int64_t>(groups.add_group(members[first]));
      model.push_back({members[first], {}});
    }
    groups.add_copy(static_cast<std::uint32_t>(group_of[first]), member);
    model[static_cast<std::size_t>(group_of[first])].copies.push_back(member);
  }
  return model;
}

bool operator==(const CopyGroups::Member& a, const CopyGroups::Member& b) {
  return a.number == b.number && a.nid == b.nid;
}

TEST(CopyGroups, ReadBackInPlanOrderAndByGroup) {
  std::mt19937 random(3);
  CopyGroups groups;
  const std::vector<Group> model = random_groups(5'000, groups, random);
  ASSERT_EQ(groups.groups(), model.size());

  // In plan order, each with its group.
  std::vector<CopyGroups::Copy> in_order;
  for (std::uint32_t g = 0; g < model.size(); ++g) {
    for (const auto& copy : model[g].copies) in_order.push_back({g, copy});
  }
  std::sort(in_order.begin(), in_order.end(),
            [](const auto& a, const auto& b) { return a.member.number < b.member.number; });
  CopyGroups::CopyReader reader(groups);
  std::size_t read = 0;
  for (CopyGroups::Copy copy; reader.next(copy); ++read) {
    ASSERT_LT(read, in_order.size());
    ASSERT_EQ(copy.group, in_order[read].group);
    ASSERT_TRUE(copy.member == in_order[read].member) << "copy " << read;
  }
  EXPECT_EQ(read, in_order.size());
  EXPECT_EQ(groups.copies(), in_order.size());

  const auto first = groups.first_kept(10);
  ASSERT_EQ(first.size(), 10u);
  for (std::size_t g = 0; g < first.size(); ++g) EXPECT_TRUE(first[g] == model[g].kept) << "group " << g;
  EXPECT_EQ(groups.first_kept(model.size() + 5).size(), model.size());

  for (std::size_t window : {1, 3, 64, 1'000'000}) {
    SCOPED_TRACE(window);
    std::size_t g = 0;
    groups.each_group(window, [&](const CopyGroups::Member& kept, std::span<const CopyGroups::Copy> copies) {
      ASSERT_LT(g, model.size());
      EXPECT_TRUE(kept == model[g].kept) << "group " << g;
      ASSERT_EQ(copies.size(), model[g].copies.size()) << "group " << g;
      for (std::size_t i = 0; i < copies.size(); ++i) {
        EXPECT_EQ(copies[i].group, g);
        EXPECT_TRUE(copies[i].member == model[g].copies[i]) << "group " << g << ", copy " << i;
      }
      ++g;
    });
    EXPECT_EQ(g, model.size());
  }
}

TEST(CopyGroups, AStoreMergedWithItselfCostsAFewBytesAGroup) {
  // Its first half kept, its second half their copies, NIDs in even steps.
  constexpr std::uint32_t kHalf = 100'000;
  CopyGroups groups;
  for (std::uint32_t m = 0; m < kHalf; ++m) {
    const std::uint32_t g = groups.add_group({m, 0x200024 + 32 * m});
    groups.add_copy(g, {kHalf + m, 0x200024 + 32 * m});
  }
  EXPECT_LE(groups.held_bytes(), std::size_t{kHalf} * 8);
  EXPECT_TRUE(groups.first_kept(1).at(0) == (CopyGroups::Member{0, 0x200024}));
}

TEST(CopyGroups, NoneFound) {
  CopyGroups groups;
  CopyGroups::Copy copy{};
  EXPECT_FALSE(CopyGroups::CopyReader(groups).next(copy));
  EXPECT_TRUE(groups.first_kept(10).empty());
  bool called = false;
  groups.each_group(16, [&](const auto&, auto) { called = true; });
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace pst::engine::testing
