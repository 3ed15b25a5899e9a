/*
 * Checks that a ByteCursor reads little-endian integers that fit in its buffer, and that a read,
 * seek or take past the end is refused and leaves the position where it was. The first test runs a
 * table of reads, each on a fresh cursor. The second moves one cursor through a chain of steps, so
 * their order matters.
 */
#include <gtest/gtest.h>

#include <vector>

#include "pst/format/cursor.h"
#include "pst/format/le.h"

namespace pst {
namespace {

TEST(ByteCursor, ReadsWhatFitsAndLeavesItsPlaceOnAShortRead) {
  const std::vector<std::uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  struct Case {
    const char* name;
    std::size_t start;
    std::size_t width;  // 1, 2, 4 or 8
    std::optional<std::uint64_t> value;
    // Equals start for a short read: a partial read may not use up bytes.
    std::size_t pos_after;
  };
  const Case cases[] = {
      {"u8 at the start", 0, 1, 0x01, 1},
      {"u16 in the middle", 2, 2, 0x0403, 4},
      {"u16 ending at the end", 5, 2, 0x0706, 7},
      {"u16 one byte short", 6, 2, std::nullopt, 6},
      {"u32 at the start", 0, 4, 0x04030201, 4},
      {"u32 one byte short", 4, 4, std::nullopt, 4},
      {"u64 longer than the bytes", 0, 8, std::nullopt, 0},
      {"u8 at the end", 7, 1, std::nullopt, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteCursor cursor(bytes);
    // The end itself is a valid place: the last case seeks to 7 in 7 bytes.
    ASSERT_TRUE(cursor.seek(c.start));
    std::optional<std::uint64_t> got;
    switch (c.width) {
      case 1: got = cursor.read_u8(); break;
      case 2: got = cursor.read_u16_le(); break;
      case 4: got = cursor.read_u32_le(); break;
      default: got = cursor.read_u64_le(); break;
    }
    EXPECT_EQ(got, c.value);
    EXPECT_EQ(cursor.pos(), c.pos_after);
    EXPECT_EQ(cursor.remaining(), bytes.size() - c.pos_after);
  }
}

TEST(ByteCursor, SeekAndTakeStopAtTheEnd) {
  const std::vector<std::uint8_t> bytes(10, 0xAB);
  ByteCursor cursor(bytes);
  EXPECT_TRUE(cursor.seek(10));
  EXPECT_FALSE(cursor.seek(11));
  EXPECT_EQ(cursor.pos(), 10u);
  ASSERT_TRUE(cursor.seek(4));
  // Six bytes remain after position 4, so 7 is one too many and 6 ends exactly at 10.
  EXPECT_FALSE(cursor.take(7));
  EXPECT_EQ(cursor.pos(), 4u);
  auto taken = cursor.take(6);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->size(), 6u);
  EXPECT_EQ(cursor.remaining(), 0u);
  // A count read from a file may be anything: it must not wrap the end.
  EXPECT_FALSE(cursor.take(SIZE_MAX));
}

}  // namespace
}  // namespace pst
