// The HTML or text inside an RTF body, over small RTF documents of the form
// Outlook writes.
#include "pst/import/mail/rtf_html.h"

#include <gtest/gtest.h>

#include <string>

namespace pst::mail {
namespace {

std::optional<EncapsulatedBody> read(std::string_view rtf) {
  // The span borrows the caller's bytes, so the string behind the view must outlive the call; both
  // tests pass a named string.
  return encapsulated_body(std::span(reinterpret_cast<const std::uint8_t*>(rtf.data()), rtf.size()));
}

TEST(EncapsulatedBody, HtmlAndTextComeBack) {
  struct Case {
    const char* name;
    std::string rtf;
    std::optional<bool> html;  // none: nothing inside
    std::string text;
  } cases[] = {
      {"html with tags and suppressed RTF",
       "{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 \\deff0{\\fonttbl{\\f0 Arial;}}"
       "{\\*\\htmltag19 <html>}{\\*\\htmltag34 <body>}\\htmlrtf {\\f0 ignored}\\htmlrtf0 caf\\'e9 \\u8364?"
       "{\\*\\htmltag84 </body>}{\\*\\htmltag27 </html>}}",
       true, "<html><body>café €</body></html>"},
      {"text with paragraphs and escapes", "{\\rtf1\\ansi\\fromtext one\\par two\\tab \\{x\\}\\\\}", false,
       "one\r\ntwo\t{x}\\"},
      {"other starred destinations skipped", "{\\rtf1\\fromtext {\\*\\generator Writer;}kept}", false, "kept"},
      {"plain RTF carries nothing", "{\\rtf1\\ansi hello}", std::nullopt, ""},
      {"not RTF", "hello \\fromhtml1", std::nullopt, ""},
      {"cut short", "{\\rtf1\\fromtext abc\\'e", false, "abc"},
      {"unbalanced groups", "{\\rtf1\\fromtext a}}}}b{{{c", false, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = read(c.rtf);
    // Ends the test on a mismatch, so past the next check both optionals hold a value and can be
    // dereferenced.
    ASSERT_EQ(body.has_value(), c.html.has_value());
    if (!body) continue;
    EXPECT_EQ(body->html, *c.html);
    EXPECT_EQ(body->text, c.text);
  }
}

TEST(EncapsulatedBody, DeepGroupsCostNoMoreThanFlatOnes) {
  std::string rtf = "{\\rtf1\\fromtext ";
  // With the outer group, the text sits 100,001 groups down, where a reader that called itself
  // once per group could run out of stack.
  for (int i = 0; i < 100000; ++i) rtf += "{";
  rtf += "deep";
  for (int i = 0; i < 100000; ++i) rtf += "}";
  rtf += "}";
  const auto body = read(rtf);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->text, "deep");
}

}  // namespace
}  // namespace pst::mail
