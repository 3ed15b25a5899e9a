// The HTML or text inside an RTF body, over small RTF documents of the form
// Outlook writes.
#include <gtest/gtest.h>

#include <string>

#include "pst/mail/rtf_html.h"

namespace pst::mail {
namespace {

// The span borrows the characters of `rtf` without copying them and carries their count, so the
// string must outlive the call and needs no ending NUL.
std::optional<EncapsulatedBody> read(std::string_view rtf) {
  return encapsulated_body(std::span(reinterpret_cast<const std::uint8_t*>(rtf.data()), rtf.size()));
}

TEST(EncapsulatedBody, HtmlAndTextComeBack) {
  struct Case {
    const char* name;
    std::string rtf;
    // True expects HTML and false plain text.
    std::optional<bool> html;  // none: nothing inside
    // UTF-8, and not compared when `html` is none.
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
    // A mismatch ends the whole test here, so `*c.html` below is read only when it holds a value.
    ASSERT_EQ(body.has_value(), c.html.has_value());
    if (!body) continue;
    EXPECT_EQ(body->html, *c.html);
    EXPECT_EQ(body->text, c.text);
  }
}

// The body of a message whose only text is RTF: what it wraps, else the
// RTF's own text as a reader of the document sees it.
TEST(RtfBodyText, WrappedBodiesElseTheRtfsOwnText) {
  struct Case {
    const char* name;
    std::string rtf;
    // Empty RTF is false with an empty text, which keeps it apart from input that is not RTF.
    std::optional<bool> html;  // none: no RTF
    std::string text;
  } cases[] = {
      {"wrapped HTML as encapsulated_body gives it",
       "{\\rtf1\\ansi\\fromhtml1 {\\*\\htmltag19 <p>}x{\\*\\htmltag19 </p>}}", true, "<p>x</p>"},
      {"wrapped text", "{\\rtf1\\fromtext one\\par two}", false, "one\r\ntwo"},
      {"Outlook's own RTF",
       "{\\rtf1\\ansi\\ansicpg1252\\deff0\\deflang1033{\\fonttbl{\\f0\\fswiss Arial;}}"
       "{\\colortbl ;\\red0\\green0\\blue255;}{\\*\\generator Msftedit 5.41;}"
       "\\viewkind4\\uc1\\pard\\f0\\fs20 Dear caf\\'e9,\\par \\b bold\\b0  \\u8364? end\\par\r\n}",
       false, "Dear caf\xC3\xA9,\r\nbold \xE2\x82\xAC end\r\n"},
      {"fields show their result only",
       "{\\rtf1 see {\\field{\\*\\fldinst HYPERLINK \"http://x\"}{\\fldrslt here}} or "
       "{\\field{\\fldinst PAGE}{\\fldrslt 1}}}",
       false, "see here or 1"},
      {"pictures and objects are no text",
       "{\\rtf1 a{\\pict\\pngblip 89504e47}b{\\object\\objemb{\\*\\objdata 0102}}c\\bin3 {}}d}", false, "abcd"},
      {"symbols and tables", "{\\rtf1 \\ldblquote q\\rdblquote \\emdash x\\cell y\\cell\\row z\\~w}", false,
       "\xE2\x80\x9Cq\xE2\x80\x9D\xE2\x80\x94x\ty\t\r\nz\xC2\xA0w"},
      {"headers and footers left out", "{\\rtf1 {\\header top}body{\\footer bottom}}", false, "body"},
      {"empty RTF", "{\\rtf1}", false, ""},
      {"not RTF", "hello", std::nullopt, ""},
  };
  // Among the cases, `\bin3 ` makes the next three bytes `{}}` raw data, so those braces close no
  // group and the `d` after them is still text. A line break in the RTF source adds nothing; only
  // `\par` and `\row` give CRLF.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = rtf_body_text(std::span(reinterpret_cast<const std::uint8_t*>(c.rtf.data()), c.rtf.size()));
    ASSERT_EQ(body.has_value(), c.html.has_value());
    if (!body) continue;
    EXPECT_EQ(body->html, *c.html);
    EXPECT_EQ(body->text, c.text);
  }
}

// A parser that recursed once for each group could run out of stack at 100,000 levels.
TEST(EncapsulatedBody, DeepGroupsCostNoMoreThanFlatOnes) {
  std::string rtf = "{\\rtf1\\fromtext ";
  for (int i = 0; i < 100000; ++i) rtf += "{";
  rtf += "deep";
  for (int i = 0; i < 100000; ++i) rtf += "}";
  // Closes the outer `\rtf1` group, so the braces balance and depth alone is tested.
  rtf += "}";
  const auto body = read(rtf);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->text, "deep");
}

}  // namespace
}  // namespace pst::mail
