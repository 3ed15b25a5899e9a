#include <gtest/gtest.h>

#include <string>

#include "support/unicode.h"

namespace support {
namespace {

TEST(Unicode, TrimRemovesWhiteSpaceOfEveryKindAtBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"  plan  ", "plan"},
      {"\t\n\v\f\r x y \u0085", "x y"},  // inner space stays
      {"\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000ok\u3000", "ok"},
      {" \t\u3000 ", ""},
      {"", ""},
      {"\u200Bzero width\u200B", "\u200Bzero width\u200B"},  // U+200B is not White_Space
      {" \xC3", "\xC3"},                                     // a cut sequence is not white space
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(Unicode, IsWhiteSpaceFollowsTheProperty) {
  for (char32_t c : {U'\t', U'\r', U' ', U'\u0085', U'\u00A0', U'\u2007', U'\u3000'}) EXPECT_TRUE(is_white_space(c));
  for (char32_t c : {U'a', U'\u0000', U'\u001F', U'\u200B', U'\uFEFF', U'\u180E'}) EXPECT_FALSE(is_white_space(c));
}

TEST(Unicode, LowerCaseUsesTheFullDefaultMappingWithFinalSigma) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"RE: Plan", "re: plan"},
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C2"},                // ΣΑΣ -> σας
      {"\u0391\u03A3 \u03A3\u0391", "\u03B1\u03C2 \u03C3\u03B1"},  // final only at a word's end
      {"\u03A3", "\u03C3"},                                        // a lone sigma is not final
      {"\u0130stanbul", "i\u0307stanbul"},                         // one character becomes two
      {"\u1E9E and \u212A", "\u00DF and k"},                       // capital sharp s, Kelvin sign
      {"\u00C9T\u00C9", "\u00E9t\u00E9"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(lower_case(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace support
