// The reading pane's answer: base64, code-page labels, the JSON of a
// converted message, and taking an attachment or the RTF body out of it.
#include <gtest/gtest.h>

#include <limits>

#include "viewer/encoding.h"
#include "viewer/message.h"

namespace quellbox::viewer {
namespace {

// The length comes from the string_view, so a C string passed here ends at its first NUL. Bytes
// above 0x7F pass through unchanged.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, EncodesWithPaddingAndNoLineBreaks) {
  struct Case {
    const char* in;
    const char* out;
  };
  // RFC 4648, section 10.
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"}}) {
    EXPECT_EQ(base64_encode(bytes(c.in)), c.out) << c.in;
  }
  // The first three bytes split into the six-bit values 62, 63, 62, 63, which covers both
  // non-alphanumeric digits, "+" and "/". The zero byte left over gives "AA" and two padding
  // signs.
  const std::vector<std::uint8_t> high = {0xFB, 0xFF, 0xBF, 0x00};
  EXPECT_EQ(base64_encode(high), "+/+/AA==");
  // 100 bytes are 33 groups of three and one byte over: 33 * 4 + 4 = 136 characters. That is
  // longer than a MIME line of 76, so an encoder that wraps lines would show here.
  const std::vector<std::uint8_t> long_input(100, 0xAB);
  const std::string encoded = base64_encode(long_input);
  EXPECT_EQ(encoded.size(), 136u);
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
}

TEST(Charset, LabelsTheKnownCodePagesAndUtf8Otherwise) {
  struct Case {
    std::uint32_t codepage;
    const char* label;
  };
  // Numbers without a label of their own, such as 1249 just below the windows-125x range, 0 and
  // the largest 32-bit value, give utf-8 and not an error.
  for (const Case& c : {Case{874, "windows-874"},
                        Case{932, "shift_jis"},
                        Case{936, "gbk"},
                        Case{949, "ks_c_5601-1987"},
                        Case{950, "big5"},
                        Case{1250, "windows-1250"},
                        Case{1252, "windows-1252"},
                        Case{1258, "windows-1258"},
                        Case{20127, "us-ascii"},
                        Case{20866, "koi8-r"},
                        Case{21866, "koi8-u"},
                        Case{28591, "iso-8859-1"},
                        Case{28592, "iso-8859-2"},
                        Case{28595, "iso-8859-5"},
                        Case{28597, "iso-8859-7"},
                        Case{28599, "iso-8859-9"},
                        Case{28605, "iso-8859-15"},
                        Case{50220, "iso-2022-jp"},
                        Case{51932, "euc-jp"},
                        Case{54936, "gb18030"},
                        Case{65001, "utf-8"},
                        Case{1249, "utf-8"},
                        Case{28593, "iso-8859-3"},
                        Case{51949, "euc-kr"},
                        Case{1200, "utf-16"},
                        Case{0, "utf-8"},
                        Case{std::numeric_limits<std::uint32_t>::max(), "utf-8"}}) {
    EXPECT_EQ(charset_for_codepage(c.codepage), c.label) << c.codepage;
  }
}

// Neither body nor HTML is set, so the RTF is the sole source of text. The two attachments take
// positions 0 and 1, one of them with no data, type or content id, which leaves position 2 for the
// RTF.
pst::ExportedMessage rtf_only_message() {
  pst::ExportedMessage m;
  m.attachments.push_back({"a.txt", bytes("alpha"), "text/plain", "cid-a"});
  m.attachments.push_back({"empty.bin", {}, std::nullopt, std::nullopt});
  m.rtf = bytes("{\\rtf1 hi}");
  m.notes.push_back(pst::note::rtf_only());
  return m;
}

TEST(ViewMessage, WritesEveryKeyInOrder) {
  pst::ExportedMessage m;
  m.message_class = "IPM.Note";
  m.subject = "Re: plan";
  // The first number is the count of 100 ns ticks from 1601 to 1970. The last term is one tick
  // short of a full second, so rounding to nearest would give 12346.
  m.sent = 116444736000000000ull + 12345ull * 10000000ull + 9999999ull;  // 12345 s after 1970, rounded down
  // The JSON shows importance as an unsigned 32-bit number, so -1 comes out as 4294967295.
  m.importance = -1;
  m.body = "plain text";
  m.from = pst::MailAddress{"Ann", "ann@example.com"};
  m.to = {{"Bob", "bob@example.com"}, {"Carl", std::nullopt}};
  m.bcc = {{"Dora", "dora@example.com"}};
  // The byte E9 must reach the JSON as it is: the HTML is encoded in its own code page and
  // labelled windows-1252, not converted to UTF-8 first.
  m.html = pst::HtmlBody{bytes("<p>caf\xE9</p>"), 1252};
  m.attachments.push_back({"a.txt", bytes("alpha"), "text/plain", std::nullopt});
  m.notes.push_back({"PST-W503", "the sender has no Internet address"});

  // The whole text is compared, so a moved, renamed or missing key fails the test. The unset cc
  // must appear as an empty list, and 0x200024 as decimal 2097188.
  const std::string json = view_message_json(make_view_message(0x200024, m)).dump();
  EXPECT_EQ(
      json,
      R"({"nid":2097188,"class":"IPM.Note","subject":"Re: plan",)"
      R"("from":{"name":"Ann","email":"ann@example.com"},)"
      R"("to":[{"name":"Bob","email":"bob@example.com"},{"name":"Carl","email":null}],"cc":[],)"
      R"("bcc":[{"name":"Dora","email":"dora@example.com"}],"date":12345,"importance":4294967295,)"
      R"("body":"plain text","html_base64":"PHA+Y2Fm6TwvcD4=","html_charset":"windows-1252",)"
      R"("rtf_only":false,"attachments":[{"index":0,"filename":"a.txt","mime":"text/plain",)"
      R"("content_id":null,"size":5}],"notes":[{"code":"PST-W503","message":"the sender has no Internet address"}]})");
}

TEST(ViewMessage, AbsentFieldsAreNullAndOldDatesNegative) {
  pst::ExportedMessage m;
  // One tick after the start of 1601 lies just above -11644473600 seconds. Rounding down gives
  // that number, whereas integer division, which cuts toward zero, would give -11644473599.
  m.sent = 1;                                // 1601
  m.html = pst::HtmlBody{bytes(""), 65001};  // empty HTML still counts, in UTF-8
  const std::string json = view_message_json(make_view_message(4, m)).dump();
  EXPECT_EQ(json, R"({"nid":4,"class":"IPM.Note","subject":"","from":null,"to":[],"cc":[],"bcc":[],)"
                  R"("date":-11644473600,"importance":null,"body":null,"html_base64":"","html_charset":"utf-8",)"
                  R"("rtf_only":false,"attachments":[],"notes":[]})");

  pst::ExportedMessage undated;
  // With no sent time the date is null, not 0, which would read as 1970. HTML that is absent gives
  // null for both of its keys, unlike the empty HTML above.
  EXPECT_NE(view_message_json(make_view_message(4, undated))
                .dump()
                .find(R"("date":null,"importance":null,"body":null,"html_base64":null,"html_charset":null)"),
            std::string::npos);
}

// The text an RTF-only message shows: the HTML or text it wraps, else the
// RTF's own text; none where the RTF holds no text, so the page says the
// text is only in message.rtf.
TEST(ViewMessage, AnRtfOnlyBodyShowsWhatItHolds) {
  struct Case {
    const char* what;
    std::string rtf;
    std::optional<std::string> body, html;
  };
  // In the first case \'e9 is a code-page byte that must come out as UTF-8, C3 A9. In the second,
  // \par becomes CR LF. In the last, the font name belongs to the font table and does not count as
  // text.
  const Case cases[] = {
      {"wrapped HTML", "{\\rtf1\\ansi\\fromhtml1 {\\*\\htmltag19 <p>}caf\\'e9{\\*\\htmltag19 </p>}}", std::nullopt,
       "<p>caf\xC3\xA9</p>"},
      {"wrapped text", "{\\rtf1\\fromtext one\\par two}", "one\r\ntwo", std::nullopt},
      {"plain RTF", "{\\rtf1 hi}", "hi", std::nullopt},
      {"no text", "{\\rtf1{\\fonttbl{\\f0 Arial;}}}", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pst::ExportedMessage m = rtf_only_message();
    // Only the RTF is swapped; the note and the two attachments stay, so the cases differ in
    // nothing but what the RTF holds.
    m.rtf = bytes(c.rtf);
    const ViewMessage view = make_view_message(0x24, m);
    EXPECT_TRUE(view.rtf_only);
    EXPECT_EQ(view.body, c.body);
    // The encoded HTML and its charset are set together or not at all. The charset is utf-8
    // because the unwrapped HTML has already been converted.
    EXPECT_EQ(view.html_base64, c.html ? std::optional(base64_encode(bytes(*c.html))) : std::nullopt);
    EXPECT_EQ(view.html_charset, c.html ? std::optional<std::string>("utf-8") : std::nullopt);
    // The original RTF stays on offer as the last attachment, also when its text could be shown.
    EXPECT_EQ(view.attachments.back().filename, "message.rtf");
  }
}

TEST(ViewMessage, AnRtfOnlyBodyIsOfferedAfterTheAttachments) {
  const ViewMessage view = make_view_message(0x24, rtf_only_message());
  EXPECT_TRUE(view.rtf_only);
  ASSERT_EQ(view.attachments.size(), 3u);
  // Index 2 follows the two real attachments and is the position that take_attachment accepts for
  // the RTF. The size 10 is the byte length of the RTF source, not of its visible text.
  const std::string last = view_message_json(view)["attachments"][2].dump();
  EXPECT_EQ(last, R"({"index":2,"filename":"message.rtf","mime":"application/rtf","content_id":null,"size":10})");
  EXPECT_EQ(view_message_json(view)["attachments"][1].dump(),
            R"({"index":1,"filename":"empty.bin","mime":null,"content_id":null,"size":0})");
}

TEST(TakeAttachment, PositionsNameTheAttachmentsThenTheRtfBody) {
  auto first = take_attachment(0x24, 0, rtf_only_message());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->filename, "a.txt");
  EXPECT_EQ(first->data, bytes("alpha"));
  // An attachment without data is still a success: the check on the result passes and only its
  // data is empty.
  auto empty = take_attachment(0x24, 1, rtf_only_message());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->data.empty());
  auto rtf = take_attachment(0x24, 2, rtf_only_message());
  ASSERT_TRUE(rtf);
  EXPECT_EQ(rtf->filename, "message.rtf");
  EXPECT_EQ(rtf->data, bytes("{\\rtf1 hi}"));

  // Positions 0 to 2 exist, so 3 is the first one past the end. The error gives the message in
  // upper-case hex and the position in decimal; the largest 64-bit position must not wrap round or
  // be cut to a valid one.
  EXPECT_EQ(take_attachment(0x24, 3, rtf_only_message()).error().to_string(), "message 0x24 has no attachment 3");
  EXPECT_EQ(take_attachment(0x2A4, std::numeric_limits<std::uint64_t>::max(), rtf_only_message()).error().to_string(),
            "message 0x2A4 has no attachment 18446744073709551615");

  // The rtf_only note is still in this message, so the note alone must not create a third position
  // once the RTF is gone.
  pst::ExportedMessage plain = rtf_only_message();
  plain.rtf.reset();
  plain.body = "text";
  EXPECT_EQ(take_attachment(0x24, 2, std::move(plain)).error().to_string(), "message 0x24 has no attachment 2");
}

}  // namespace
}  // namespace quellbox::viewer
