/*
 * Pairs one value of each of seven writer errors with its expected text, and the loop checks both
 * forms of it. The text must match in full, including how numbers are printed: the subnode limit
 * has a thousands comma, the count before it has none.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pst/writer/error.h"

namespace pst {
namespace {

TEST(WriterError, TextsAndCodes) {
  const std::vector<std::pair<WriterError, const char*>> cases = {
      {writer_err::BlockTooLarge{8177}, "PST-X001: block of 8177 bytes exceeds 8176"},
      {writer_err::StreamTooLarge{4294967296}, "PST-X002: data stream too large (4294967296)"},
      {writer_err::TooManySubnodes{173401}, "PST-X003: 173401 subnodes exceed 173,400"},
      {writer_err::InvalidInput{"no folders"}, "PST-X004: invalid input: no folders"},
      {writer_err::OutputTooLarge{1073741824},
       "PST-X005: output would exceed 1073741824 bytes (in-memory writer limit)"},
      {writer_err::OutputExists{"/tmp/out.pst"}, "PST-X006: /tmp/out.pst exists; refusing to overwrite"},
      {writer_err::Failed{"write", "disk full"}, "PST-X007: write: disk full"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.to_string(), text);
    // The code is the first eight characters of the text, "PST-X001" for the first case.
    EXPECT_EQ(std::string(error.code()), std::string(text).substr(0, 8));
  }
}

}  // namespace
}  // namespace pst
