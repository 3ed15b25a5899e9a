#include <gtest/gtest.h>
#include <tl/expected.hpp>

// Proves the tool chain: C++20, tl::expected and GoogleTest are found and link.
TEST(Toolchain, ExpectedCarriesAnError) {
  tl::expected<int, int> e = tl::make_unexpected(3);
  EXPECT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), 3);
}
