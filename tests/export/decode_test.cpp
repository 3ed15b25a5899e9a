#include "pst/message/decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pst {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Decode, Utf16LittleEndian) {
  struct Case {
    Bytes in;
    std::string out;
  };
  const Case cases[] = {
      {{0x41, 0x00, 0x42, 0x00}, "AB"},
      {{0x41, 0x00, 0x42}, "A"},  // odd last byte ignored
      {{0xE9, 0x00, 0xAC, 0x20}, "\u00E9\u20AC"},
      {{0x3D, 0xD8, 0x00, 0xDE}, "\U0001F600"},    // a surrogate pair
      {{0x00, 0xD8, 0x41, 0x00}, "\uFFFDA"},       // lead without trail
      {{0x00, 0xDC, 0x00, 0xD8}, "\uFFFD\uFFFD"},  // trail first, lead at the end
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(utf16le_to_string(c.in), c.out);
}

TEST(Decode, Utf8WithReplacements) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\u00E9\U0001F600", "\u00E9\U0001F600"},
      {"a\xFF"
       "b",
       "a\uFFFDb"},
      {"\xE2\x82", "\uFFFD"},                            // a cut sequence is one replacement
      {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong: each byte on its own
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_to_string(bytes(c.in)), c.out);
}

TEST(Decode, StringValuesLoseTrailingNulsAndEmptyIsAbsent) {
  EXPECT_EQ(string_value_text(kPtUnicode, Bytes{0x41, 0, 0, 0, 0, 0}), "A");
  EXPECT_EQ(string_value_text(kPtUnicode, Bytes{0, 0, 0, 0}), std::nullopt);
  EXPECT_EQ(string_value_text(kPtUnicode, Bytes{0, 0, 0x41, 0}), std::string("\0A", 2));  // only trailing ones go
  EXPECT_EQ(string_value_text(kPtString8, bytes(std::string_view("Hi\0\0", 4))), "Hi");
  EXPECT_EQ(string_value_text(kPtString8, Bytes{}), std::nullopt);
  EXPECT_EQ(string_value_text(0x0102, bytes("Hi")), std::nullopt);
}

}  // namespace
}  // namespace pst
