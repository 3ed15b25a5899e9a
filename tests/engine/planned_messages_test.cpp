// A folder's planned messages read back exactly as they were planned, in
// order and by place, whatever their NIDs' steps and inputs; and a folder
// whose NIDs climb in even steps costs next to nothing a message.
#include <gmock/gmock.h>

#include <random>

#include "engine/copy/planned_messages.h"

namespace pst::engine::testing {
namespace {

// The NIDs are unsigned and wrap, so a step of 0xFFFFFFE0 goes down by 32: 0x7FFFFFE4 is followed
// by 0x7FFFFFC4.
std::vector<PlannedMessage> climbing(std::uint32_t from, std::uint32_t step, std::size_t n, std::uint32_t input = 0) {
  std::vector<PlannedMessage> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({input, from + static_cast<std::uint32_t>(i) * step});
  return out;
}

std::vector<PlannedMessage> joined(std::vector<std::vector<PlannedMessage>> parts) {
  std::vector<PlannedMessage> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<PlannedMessage> scattered(std::size_t n, std::uint32_t inputs) {
  // The seed is fixed and the standard defines this generator's numbers, so a failure comes back
  // the same on every run.
  std::mt19937 random(7);
  std::vector<PlannedMessage> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({static_cast<std::uint32_t>(random() % inputs), static_cast<std::uint32_t>(random())});
  return out;
}

TEST(PlannedMessages, ReadBackAsPlanned) {
  // The cases are sized around the block length, since one less, exactly one and one more are
  // where a block is closed or a new one begun.
  constexpr std::size_t B = PlannedMessages::kBlock;
  struct Case {
    const char* name;
    std::vector<PlannedMessage> messages;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"one", {{0, 0x200024}}},
      {"a block less one", climbing(0x200024, 32, B - 1)},
      {"a block", climbing(0x200024, 32, B)},
      {"a block and one", climbing(0x200024, 32, B + 1)},
      {"one huge folder", climbing(0x200024, 32, 200 * B + 17)},
      {"descending", climbing(0x7FFFFFE4, 0xFFFFFFE0, 3 * B + 5)},
      {"uneven steps in one block", joined({climbing(0x200024, 32, B - 3), climbing(0x900004, 32, 3 + B)})},
      {"not ascending", scattered(5 * B + 3, 1)},
      {"the NIDs' whole range", {{0, 0}, {0, 0xFFFFFFFF}, {0, 0}, {0, 0x80000000}, {0, 0x7FFFFFFF}, {0, 1}}},
      {"the same NID over and over", climbing(0x200024, 0, 2 * B + 1)},
      {"several inputs in runs",
       joined({climbing(0x24, 32, B + 2, 0), climbing(0x44, 32, 5, 2), climbing(0x64, 32, 2 * B, 1)})},
      {"several inputs by turns", scattered(3 * B + 1, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlannedMessages list;
    list.append(c.messages.begin(), c.messages.end());
    ASSERT_EQ(list.size(), c.messages.size());
    EXPECT_EQ(list.empty(), c.messages.empty());
    // The list is read in two ways, through its iterators and by index, and both must agree with
    // the plan.
    EXPECT_EQ(std::vector<PlannedMessage>(list.begin(), list.end()), c.messages);
    for (std::size_t i = 0; i < c.messages.size(); ++i) ASSERT_EQ(list[i], c.messages[i]) << "at " << i;
    PlannedMessages copy = list;
    EXPECT_EQ(copy, list);
    // The copy must be independent: the added message makes the two lists differ and sits at the
    // old size, just past the last message they share.
    copy.push_back({9, 9});
    EXPECT_FALSE(copy == list);
    EXPECT_EQ(copy[list.size()], (PlannedMessage{9, 9}));
  }
}

TEST(PlannedMessages, EvenStepsCostNextToNothing) {
  const std::vector<PlannedMessage> planned = climbing(0x200024, 32, 1'000'000);
  PlannedMessages list;
  list.append(planned.begin(), planned.end());
  // A plain pair of 32-bit values would take 8 bytes a message, so this limit holds only if even
  // steps are not stored one by one.
  EXPECT_LT(list.held_bytes(), 300'000u);  // under 0.3 bytes a message
  // Steps of one or two bytes each, no more.
  std::vector<PlannedMessage> gaps;
  // The steps run from 32 to 224 and no two neighbours are equal, so no stretch of the list can
  // pass as evenly stepped.
  for (std::uint32_t i = 0, nid = 0x24; i < 100'000; ++i, nid += 32 * (1 + i % 7)) gaps.push_back({0, nid});
  PlannedMessages uneven;
  uneven.append(gaps.begin(), gaps.end());
  // The limit is 400,000 bytes for 100,000 messages, four bytes each, which leaves room beyond the
  // steps themselves.
  EXPECT_LT(uneven.held_bytes(), 2 * 2 * gaps.size());
  uneven.clear();
  // Clearing must give the memory back, not just set the size to zero.
  EXPECT_EQ(uneven.held_bytes(), 0u);
}

}  // namespace
}  // namespace pst::engine::testing
