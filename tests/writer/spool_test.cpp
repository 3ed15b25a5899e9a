// What a store sets aside on disk while it is written: appends of any size,
// also larger than the spool's buffer, read back and patched where they lie.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../builder-tests/external.h"
#include "pst/writer/spool.h"

namespace pst::writer {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 11));
  return bytes;
}

TEST(Spool, AppendsOfEverySizeReadBackAndPatchWhereTheyLie) {
  pstb::testing::TempDir dir;
  auto spool = Spool::create(dir / "out.pst", "the test's bytes");
  ASSERT_TRUE(spool) << spool.error();
  // Around the 1 MiB buffer: small, just short of it, several buffers at once.
  const std::size_t sizes[] = {10, (std::size_t{1} << 20) - 3, 1, (std::size_t{3} << 20) + 7, 0, 4096};
  std::vector<std::uint8_t> expected;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const auto bytes = pattern(sizes[i], static_cast<std::uint8_t>(i));
    auto at = spool->append(bytes);
    ASSERT_TRUE(at) << at.error();
    EXPECT_EQ(*at, expected.size());
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  ASSERT_EQ(spool->size(), expected.size());
  // A patch over the part on disk and the part still buffered.
  const std::vector<std::uint8_t> patch(9000, 0xAB);
  const std::uint64_t patch_at = expected.size() - 6000;
  ASSERT_TRUE(spool->patch(patch_at - 3000, patch));
  std::copy(patch.begin(), patch.end(), expected.begin() + static_cast<std::ptrdiff_t>(patch_at - 3000));

  std::vector<std::uint8_t> read(expected.size());
  ASSERT_TRUE(spool->read(0, read));
  EXPECT_TRUE(read == expected);
}

}  // namespace
}  // namespace pst::writer
