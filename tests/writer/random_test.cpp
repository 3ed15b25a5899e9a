// Seeded message sets through the writer and back: the fuzz target's check,
// over a fixed set of inputs, in every run of the suite.
#include <gtest/gtest.h>

#include <random>

#include "../builder-tests/external.h"
#include "random_round_trip.h"

namespace pst::writer::testing {
namespace {

TEST(RandomSets, WrittenAndReadBackEqual) {
  pstb::testing::TempDir dir;
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(600);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    EXPECT_EQ(random_round_trip(bytes, dir.path()), "") << "seed " << seed;
  }
}

}  // namespace
}  // namespace pst::writer::testing
