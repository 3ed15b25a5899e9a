#include "pst/format/utf.h"

#include <gtest/gtest.h>

#include <vector>

#include "images.h"

namespace pst {
namespace {

constexpr const char* kFffd = "\xEF\xBF\xBD";

using fixtures::utf16le;

TEST(Utf16, StrictRefusesUnpairedSurrogatesOnly) {
  EXPECT_EQ(decode_utf16le_strict(utf16le(u"A\xE9\x20AC")), "A\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(decode_utf16le_strict(utf16le(u"\xD83D\xDE00")), "\xF0\x9F\x98\x80");
  EXPECT_EQ(decode_utf16le_strict(utf16le(u"\xDBFF\xDFFF")), "\xF4\x8F\xBF\xBF");
  EXPECT_EQ(decode_utf16le_strict(utf16le(std::u16string_view(u"A\0", 2))), std::string("A\0", 2));
  EXPECT_EQ(decode_utf16le_strict({}), "");
  for (auto bad : {utf16le(u"\xD800"), utf16le(u"\xD800\x0041"), utf16le(u"\xDC00\xD800"), utf16le(u"a\xDFFF")}) {
    EXPECT_EQ(decode_utf16le_strict(bad), std::nullopt) << ::testing::PrintToString(bad);
  }
}

TEST(Utf16, LossyReplacesEachUnpairedSurrogate) {
  EXPECT_EQ(decode_utf16le_lossy(utf16le(u"x\xD800y")), std::string("x") + kFffd + "y");
  EXPECT_EQ(decode_utf16le_lossy(utf16le(u"\xDC00\xD800")), std::string(kFffd) + kFffd);
  EXPECT_EQ(decode_utf16le_lossy(utf16le(u"\xD800\xD83D\xDE00")), std::string(kFffd) + "\xF0\x9F\x98\x80");
  Bytes odd = utf16le(u"A");
  odd.push_back('B');
  EXPECT_EQ(decode_utf16le_lossy(odd), "A");
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubsequence) {
  struct Case {
    Bytes in;
    std::string out;
  };
  const std::string r = kFffd;
  const std::vector<Case> cases = {
      {{'a', 'b'}, "ab"},
      {{0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80}, "\xC3\xA9\xF0\x9F\x98\x80"},
      // The example of the Unicode Standard, 3.9 (Table 3-8).
      {{0x61, 0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2, 0x62, 0x80, 0x63, 0x80, 0xBF, 0x64},
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {{0xC0, 0xAF}, r + r},              // overlong: C0 starts nothing
      {{0xED, 0xA0, 0x80}, r + r + r},    // a surrogate: ED takes only 80..9F
      {{0xE0, 0x80, 0x80}, r + r + r},    // overlong three-byte form
      {{0xF4, 0x90, 0x80, 0x80}, r + r + r + r},  // above U+10FFFF
      {{0xE2, 0x82}, r},                  // cut short at the end
      {{0xE2, 0x82, 'x'}, r + "x"},
      {{0xFF}, r},
      {{0x80, 0x80}, r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << ::testing::PrintToString(c.in);
}

}  // namespace
}  // namespace pst
