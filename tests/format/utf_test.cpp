#include <gtest/gtest.h>

#include <vector>

#include "images.h"
#include "pst/format/utf.h"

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

// ASCII is read four units at a time: what follows a run of it, at any
// place of the four, is read as it is alone.
TEST(Utf16, TextAfterAsciiRunsOfEveryLength) {
  for (std::size_t n = 0; n <= 9; ++n) {
    SCOPED_TRACE(n);
    const std::u16string ascii(n, u'a');
    const std::string plain(n, 'a');
    EXPECT_EQ(decode_utf16le_lossy(utf16le(ascii + u"\xE9\x20AC\xD83D\xDE00z")),
              plain + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z");
    EXPECT_EQ(decode_utf16le_lossy(utf16le(ascii + u"\xD800" + ascii)), plain + kFffd + plain);
    EXPECT_EQ(decode_utf16le_strict(utf16le(ascii + u"\xDC00")), std::nullopt);
    EXPECT_EQ(decode_utf16le_strict(utf16le(ascii + u"\x7F\x80" + ascii)), plain + "\x7F\xC2\x80" + plain);
  }
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubsequence) {
  struct Case {
    Bytes in;
    std::string out;       // one U+FFFD per maximal subpart
    std::string per_byte;  // one per byte, as file names keep
  };
  const std::string r = kFffd;
  const std::vector<Case> cases = {
      {{'a', 'b'}, "ab", "ab"},
      {{0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80}, "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
      // The example of the Unicode Standard, 3.9 (Table 3-8).
      {{0x61, 0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2, 0x62, 0x80, 0x63, 0x80, 0xBF, 0x64},
       "a" + r + r + r + "b" + r + "c" + r + r + "d",
       "a" + r + r + r + r + r + r + "b" + r + "c" + r + r + "d"},
      {{0xC0, 0xAF}, r + r, r + r},                              // overlong: C0 starts nothing
      {{0xED, 0xA0, 0x80}, r + r + r, r + r + r},                // a surrogate: ED takes only 80..9F
      {{0xE0, 0x80, 0x80}, r + r + r, r + r + r},                // overlong three-byte form
      {{0xF4, 0x90, 0x80, 0x80}, r + r + r + r, r + r + r + r},  // above U+10FFFF
      {{0xE2, 0x82}, r, r + r},                                  // cut short at the end
      {{0xE2, 0x82, 'x'}, r + "x", r + r + "x"},
      {{0xFF}, r, r},
      {{0x80, 0x80}, r + r, r + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << ::testing::PrintToString(c.in);
    EXPECT_EQ(decode_utf8_lossy(c.in, Utf8Replacement::PerByte), c.per_byte) << ::testing::PrintToString(c.in);
  }
}

// Long text is copied a stretch at a time: each ill-formed sequence, set at
// every place around the eight-byte steps of the ASCII runs, is replaced as
// the character-by-character reading of next_utf8 replaces it.
TEST(Utf8, LossyOfLongTextIsTheCharacterByCharacterReading) {
  const auto one_by_one = [](const Bytes& in, Utf8Replacement policy) {
    std::string out;
    for (std::size_t i = 0; i < in.size();) {
      const Utf8Char c = next_utf8(std::span(in).subspan(i));
      if (c.well_formed) {
        out.append(reinterpret_cast<const char*>(in.data() + i), c.length);
        i += c.length;
      } else {
        out += kFffd;
        i += policy == Utf8Replacement::PerByte ? 1 : c.length;
      }
    }
    return out;
  };
  const std::vector<Bytes> faults = {{0xFF}, {0xE2, 0x82}, {0xC3, 0xA9}, {0xF0, 0x9F, 0x98}, {0x80}};
  for (const Bytes& fault : faults) {
    for (std::size_t at = 0; at < 20; ++at) {
      Bytes in(40, 'a');
      in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), fault.begin(), fault.end());
      for (const Utf8Replacement policy : {Utf8Replacement::PerSubpart, Utf8Replacement::PerByte}) {
        EXPECT_EQ(decode_utf8_lossy(in, policy), one_by_one(in, policy)) << ::testing::PrintToString(in);
      }
    }
  }
}

TEST(Utf8, NextGivesTheCodePointOrTheMaximalSubpart) {
  struct Case {
    std::string_view in;
    char32_t code_point;
    std::size_t length;
    bool well_formed;
  };
  const std::vector<Case> cases = {
      {"A", U'A', 1, true},
      {"\xC3\xA9!", 0xE9, 2, true},
      {"\xE2\x82\xAC", 0x20AC, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xE2\x82", 0xFFFD, 2, false},
      {"\xF0\x9F\x98"
       "A",
       0xFFFD, 3, false},
      {"\xED\xA0\x80", 0xFFFD, 1, false},
      {"\xFF", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    const Utf8Char got = next_utf8(c.in);
    EXPECT_EQ(got.code_point, c.code_point) << ::testing::PrintToString(c.in);
    EXPECT_EQ(got.length, c.length) << ::testing::PrintToString(c.in);
    EXPECT_EQ(got.well_formed, c.well_formed) << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace pst
