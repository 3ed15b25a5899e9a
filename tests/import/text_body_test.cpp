// A text body's text as the EML reader gives it against GMime's own
// conversion of the same part to UTF-8 (cut at a NUL, ill-formed UTF-8 as
// U+FFFD): the reader leaves the conversion out where it changes nothing,
// and must agree wherever it does.
#include <gtest/gtest.h>

#include <gmime/gmime.h>

#include <string>

#include "pst/format/utf.h"
#include "pst/import/mail/eml_reader.h"
#include "pst/format/messaging/tags.h"

namespace pst::mail {
namespace {

// Builds a message of one part around the body, which goes in byte for byte. An empty encoding
// leaves that header out, so both readers fall back on their default for it.
std::string eml(const std::string& content_type, const std::string& encoding, const std::string& body) {
  std::string text = "From: a@example.com\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: " + content_type + "\r\n";
  if (!encoding.empty()) text += "Content-Transfer-Encoding: " + encoding + "\r\n";
  return text + "\r\n" + body;
}

std::string gmime_text(const std::string& message) {
  g_mime_init();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(message.data(), message.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* parsed = g_mime_parser_construct_message(parser, nullptr);
  std::string out;
  // The part is borrowed from the message, so it is not released here. A failed parse, or a part
  // that is not text, leaves the result empty.
  if (parsed && GMIME_IS_TEXT_PART(g_mime_message_get_mime_part(parsed))) {
    char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(g_mime_message_get_mime_part(parsed)));
    // The view takes its length from the first NUL, so before\0after comes out as before, and a
    // null result counts as empty text. The decoded copy is made before the buffer is freed.
    out = decode_utf8_lossy(std::string_view(text ? text : ""));
    g_free(text);
  }
  // g_object_unref does not take null, which a failed parse would leave here.
  if (parsed) g_object_unref(parsed);
  g_object_unref(parser);
  g_object_unref(stream);
  return out;
}

TEST(TextBody, AgreesWithGMimeConversion) {
  struct Case {
    const char* content_type;
    const char* encoding;
    // A std::string because one body holds a NUL: its explicit length of 14 counts 6 + 1 + 5
    // characters and the two of the line end, where a plain literal would stop at the NUL.
    std::string body;
  };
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
  };
  for (const Case& c : cases) {
    const std::string message = eml(c.content_type, c.encoding, c.body);
    // The cases carry no name, so a failure prints the whole message instead.
    SCOPED_TRACE(message);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    auto read = read_eml(bytes);
    ASSERT_TRUE(read) << read.error().to_string();
    // A missing body property becomes (none), so it cannot pass for the empty string that GMime's
    // side gives when it finds no text.
    EXPECT_EQ(text_of(read->properties, tag::kBody).value_or("(none)"), gmime_text(message));
  }
}

}  // namespace
}  // namespace pst::mail
