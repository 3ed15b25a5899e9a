/*
 * Pins the exact text of two debug formatters: an optional number becomes Some(n) or None, and a
 * string is put in double quotes with unprintable characters escaped. The string checks are a
 * table of named inputs and expected outputs run by one loop, so a further rule is covered by
 * adding a row.
 */
#include <gtest/gtest.h>

#include "pst/format/messaging/debug_text.h"

namespace pst {
namespace {

TEST(DebugText, Optional) {
  EXPECT_EQ(debug_optional(290), "Some(290)");
  // Zero is a present value and must not collapse into None.
  EXPECT_EQ(debug_optional(0), "Some(0)");
  EXPECT_EQ(debug_optional(std::nullopt), "None");
}

TEST(DebugText, Quoted) {
  struct Case {
    const char* name;
    // A view with its own length lets the short escapes row carry a NUL byte as its fourth
    // character.
    std::string_view text;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "Inbox", R"("Inbox")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", std::string_view("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"other controls", "\x01\x1F\x7F\xC2\x85", R"("\u{1}\u{1f}\u{7f}\u{85}")"},
      {"space is printed, other spaces are not",
       "a b\xC2\xA0"
       "c\xE2\x80\x83",
       R"("a b\u{a0}c\u{2003}")"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u{2028}\u{2029}")"},
      {"format characters", "\xE2\x80\x8B\xEF\xBB\xBF\xC2\xAD", R"("\u{200b}\u{feff}\u{ad}")"},
      {"private use and unassigned", "\xEE\x80\x80\xF4\x8F\xBF\xBF", R"("\u{e000}\u{10ffff}")"},
      // Combining marks would fuse with the quote or the letter before them.
      {"combining marks", "e\xCC\x81\xE2\x83\x9D", R"("e\u{301}\u{20dd}")"},
      {"letters of any script", "\xC3\xA9t\xC3\xA9 \xE4\xB8\xAD\xF0\x9F\x98\x80",
       "\"\xC3\xA9t\xC3\xA9 \xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      {"replacement character stands", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"malformed UTF-8 reads as U+FFFD",
       "a\xFF"
       "b\xC3",
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\""},
  };
  // The row's name is streamed so that a failure says which input it was.
  for (const Case& c : cases) EXPECT_EQ(debug_quoted(c.text), c.quoted) << c.name;
}

}  // namespace
}  // namespace pst
