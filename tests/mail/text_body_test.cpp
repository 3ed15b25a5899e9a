// A text body's text as the EML reader gives it against GMime's own
// conversion of the same part to UTF-8 (ill-formed UTF-8 as U+FFFD, a NUL
// inside the text as U+FFFD and those it ends with dropped, as a text of
// the store ends at its first): the reader leaves the conversion out where it changes nothing,
// and must agree wherever it does. The body is read piece by piece, so the
// table also holds texts that cross the pieces' boundaries.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pst/format/messaging/properties.h"
#include "pst/format/messaging/tags.h"
#include "pst/format/utf.h"
#include "pst/mail/eml_reader.h"

namespace pst::mail {
namespace {

using namespace std::string_literals;

std::string eml(const std::string& content_type, const std::string& encoding, const std::string& body) {
  std::string text = "From: a@example.com\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: " + content_type + "\r\n";
  if (!encoding.empty()) text += "Content-Transfer-Encoding: " + encoding + "\r\n";
  return text + "\r\n" + body;
}

// Each NUL inside `text` as U+FFFD, those it ends with dropped.
std::string nuls_mended(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::string out;
  for (char c : text) out += c == '\0' ? std::string("\xEF\xBF\xBD") : std::string(1, c);
  return out;
}

// What g_mime_text_part_get_text converts, whole: it ends its C string at
// the first NUL, so the conversion is done as it does it.
std::string gmime_text(const std::string& message) {
  g_mime_init();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(message.data(), message.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* parsed = g_mime_parser_construct_message(parser, nullptr);
  std::string out;
  if (parsed && GMIME_IS_TEXT_PART(g_mime_message_get_mime_part(parsed))) {
    GMimeObject* part = g_mime_message_get_mime_part(parsed);
    GMimeStream* converted = g_mime_stream_mem_new();
    GMimeStream* filtered = g_mime_stream_filter_new(converted);
    const char* charset = g_mime_object_get_content_type_parameter(part, "charset");
    if (charset) {
      if (GMimeFilter* filter = g_mime_filter_charset_new(charset, "utf-8")) {
        g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered), filter);
        g_object_unref(filter);
      }
    }
    g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(GMIME_PART(part)), filtered);
    g_mime_stream_flush(filtered);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(converted));
    out = nuls_mended(decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data), bytes->len)));
    g_object_unref(filtered);
    g_object_unref(converted);
  }
  if (parsed) g_object_unref(parsed);
  g_object_unref(parser);
  g_object_unref(stream);
  return out;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Base64 in lines of 76, as mail carries it.
std::string base64(std::string_view bytes) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  const std::string flat(encoded);
  g_free(encoded);
  std::string out;
  for (std::size_t at = 0; at < flat.size(); at += 76) out += flat.substr(at, 76) + "\r\n";
  return out;
}

TEST(TextBody, AgreesWithGMimeConversion) {
  struct Case {
    const char* content_type;
    const char* encoding;
    std::string body;
  };
  constexpr std::size_t kPiece = 64 << 10;  // the reader's piece; texts cross it at every offset of a character
  const std::string cjk = repeat("\xE4\xB8\xAD\xE6\x96\x87", 12000);  // 72,000 bytes with no ASCII byte
  const Case cases[] = {
      {"text/plain; charset=utf-8", "", "plain ASCII\r\n"},
      {"text/plain; charset=UTF-8", "8bit", "caf\xC3\xA9 \xE2\x98\x95 \xF0\x9D\x84\x9E\r\n"},
      {"text/plain; charset=utf-8", "8bit", "bad \xC3( and \xFF\xFE and \xED\xA0\x80 end\r\n"},
      {"text/plain; charset=utf-8", "8bit", "\xEF\xBB\xBFwith a mark\r\n"},
      {"text/plain; charset=utf-8", "quoted-printable", "caf=C3=A9 soft=\r\nbreak\r\n"},
      {"text/plain; charset=utf-8", "base64", "aGVsbG8AdGhlcmU=\r\n"},
      {"text/plain; charset=windows-1252", "8bit", "caf\xE9 \x80 \x81\r\n"},
      {"text/plain; charset=iso-8859-1", "", "only ASCII\r\n"},
      {"text/plain; charset=ISO-8859-2", "8bit", "\xB1\xE6\r\n"},
      {"text/plain; charset=us-ascii", "8bit", "eight \xE9 bit \xC3\xA9\r\n"},
      {"text/plain", "8bit", "no charset \xC3\xA9 \xFF\r\n"},
      {"text/plain; charset=utf-8", "8bit", std::string("before\0after\r\n", 14)},
      {"text/plain; charset=koi8-r", "8bit", "\xF0\xD2\xC9\xD7\xC5\xD4\r\n"},
      {"text/plain; charset=utf-7", "7bit", "Hi +ZeVnLIqe-\r\n"},
      {"text/plain; charset=iso-2022-jp", "7bit", "\x1B$B$3$s\x1B(B ok\r\n"},
      {"text/plain; charset=no-such-charset", "8bit", "unknown \xE9\r\n"},
      {"text/plain", "8bit", "no charset \xC3\0\xA9 after\r\n"s},
      {"text/plain; charset=iso-8859-1", "8bit", "caf\xE9 na\xEFve\r\n"},
      {"text/plain; charset=iso-8859-1", "8bit", "well-formed UTF-8 all the same: caf\xC3\xA9\r\n"},
      {"text/plain; charset=iso-8859-1", "8bit", "caf\xE9\0 gone\r\n"s},
      {"text/plain; charset=utf-8", "8bit", "well formed\0 \xFF after the NUL\r\n"s},
      {"text/plain; charset=utf-8", "base64", base64("first line\r\nsecond\0third line\r\n"s)},
      {"text/plain; charset=utf-8", "8bit", "ends in NULs\r\n\0\0\0"s},
      {"text/plain; charset=windows-1252", "8bit", "\0\0lead \x80\0\0 and caf\xE9\0"s},
      {"text/plain; charset=utf-8", "8bit", repeat("x", kPiece - 1) + "\0" + repeat("\0y", kPiece)},
      {"text/plain; charset=iso-8859-1", "base64", base64("caf\xE9\r\n")},
      {"text/plain; charset=windows-1252", "quoted-printable", "=80 and =E9=\r\n soft\r\n"},
      {"text/plain; charset=utf-16le", "base64", base64("h\0i\0 \0\x2D\x4E\r\0\n\0"s)},
      {"text/plain; charset=utf-8", "", ""},
      {"text/plain", "8bit", cjk},
      {"text/plain; charset=utf-8", "8bit", cjk},
      {"text/plain; charset=utf-8", "base64", base64(cjk)},
      {"text/plain; charset=utf-8", "8bit", cjk + "\xE4\xB8" + cjk},
      {"text/plain", "8bit", cjk + "\xFF" + cjk},
      {"text/plain", "8bit", std::string(70000, '\x80') + "\xC3\xA9"},
      {"text/plain", "8bit", "\xE4" + std::string(70000, '\xB8') + "x"},
      {"text/plain; charset=utf-8", "8bit", repeat("x", kPiece) + "\xEF\xBB\xBF" + repeat("y", kPiece)},
      {"text/plain; charset=utf-8", "8bit", repeat("x", 2 * kPiece) + "late \xC3( bad\r\n"},
      {"text/plain; charset=us-ascii", "8bit", repeat("x", 2 * kPiece) + "late \xE9\r\n"},
      {"text/plain; charset=windows-1252", "8bit", repeat("\xE9\x80 ", kPiece / 2)},
      {"text/plain; charset=shift_jis", "8bit", repeat("\x82\xA0", kPiece)},
      {"text/plain; charset=no-such-charset", "8bit", repeat("\xE9x", kPiece)},
  };
  std::vector<Case> crossing;
  for (std::size_t before = kPiece - 4; before <= kPiece + 1; ++before) {
    for (const char* character : {"\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9D\x84\x9E", "\xE4\xB8", "\xF0\x9D\x84"}) {
      const std::string text = std::string(before, 'x') + character + "\r\nend\r\n";
      crossing.push_back({"text/plain", "8bit", text});
      crossing.push_back({"text/plain; charset=utf-8", "8bit", text});
    }
  }
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), crossing.begin(), crossing.end());
  for (const Case& c : all) {
    const std::string message = eml(c.content_type, c.encoding, c.body);
    SCOPED_TRACE(message.substr(0, 300));
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    auto read = read_eml(bytes);
    ASSERT_TRUE(read) << read.error().to_string();
    const LogicalProperty* body = find(read->properties, tag::kBody);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->prop_type, kPtypString);
    // Byte for byte: the value a store keeps, not its text read back.
    EXPECT_TRUE(body->value == utf16le(gmime_text(message)))
        << text_of(read->properties, tag::kBody)->substr(0, 200) << "\n  against\n"
        << gmime_text(message).substr(0, 200);
    // Its room is made once, from the length of the part as it is encoded:
    // a large body never grows by copying.
    EXPECT_LE(body->value.capacity(), 2 * c.body.size());
  }
}

// A NUL inside a body costs no text after it: the message says how many it
// held, in EML as in one message of an MBOX; NULs a body only ends with are
// a terminator and no note.
TEST(TextBody, TextAfterANulIsKeptWithANote) {
  struct Case {
    const char* what;
    std::string content_type, encoding, body, text;
    std::size_t nuls;
  };
  const std::string long_tail = repeat("third line and more\r\n", 60000);
  const Case cases[] = {
      {"base64 plain", "text/plain; charset=utf-8", "base64", base64("first line\r\nsecond\0third line\r\n"s),
       "first line\r\nsecond\xEF\xBF\xBDthird line\r\n", 1},
      {"a large tail", "text/plain", "quoted-printable", "head=00=00" + long_tail,
       "head\xEF\xBF\xBD\xEF\xBF\xBD" + long_tail, 2},
      {"html in UTF-16", "text/html; charset=utf-16le", "base64", base64("<\0p\0>\0\0\0x\0"s), "", 1},
      {"only trailing", "text/plain; charset=utf-8", "8bit", "done\r\n\0\0"s, "done\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string message = eml(c.content_type, c.encoding, c.body);
    auto read = read_eml(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
    ASSERT_TRUE(read) << read.error().to_string();
    if (!c.text.empty()) {
      const std::string got = text_of(read->properties, tag::kBody).value_or("");
      const auto first_difference = std::mismatch(got.begin(), got.end(), c.text.begin(), c.text.end());
      EXPECT_TRUE(got == c.text) << got.size() << " bytes against " << c.text.size() << ", first differing at "
                                 << (first_difference.first - got.begin()) << ": " << got.substr(0, 80);
    }
    if (c.nuls == 0) {
      EXPECT_TRUE(read->notes.empty());
    } else {
      ASSERT_EQ(read->notes.size(), 1u);
      EXPECT_EQ(read->notes[0].message, nuls_kept_note(c.nuls).message);
      EXPECT_NE(read->notes[0].message.find(std::to_string(c.nuls) + " NUL"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace pst::mail
