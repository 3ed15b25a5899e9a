#include "pst/export/mail/eml_writer.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>

#include "pst/export/filetime.h"
#include "pst/import/mail/codepage.h"
#include "pst/import/mail/gmime_support.h"
#include "pst/import/mail/rtf_html.h"

namespace pst::mail {
namespace {

using Bytes = std::vector<std::uint8_t>;

bool starts_with_header_field(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] > ' ' && line[i] < 0x7F && line[i] != ':') ++i;
  return i > 0 && i < line.size() && line[i] == ':';
}

// The transport headers from their first header field to their first empty
// line, with CRLF line ends and an empty line after them. Exchange puts a
// line of its own ("Microsoft Mail Internet Headers Version 2.0") first.
std::string header_block(std::string_view headers) {
  std::string out;
  bool started = false;
  std::size_t at = 0;
  while (at < headers.size()) {
    std::size_t end = headers.find('\n', at);
    if (end == std::string_view::npos) end = headers.size();
    std::string_view line = headers.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = end + 1;
    if (!started) {
      started = starts_with_header_field(line);
      if (!started) continue;
    } else if (line.empty()) {
      break;
    }
    out.append(line).append("\r\n");
  }
  return out + "\r\n";
}

std::string angle_free(std::string_view id) {
  while (!id.empty() && (id.front() == '<' || id.front() == ' ')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == '>' || id.back() == ' ')) id.remove_suffix(1);
  return std::string(id);
}

GMimeMessage* parse_message(std::string_view text) {
  gm::Ptr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  gm::Ptr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  return g_mime_parser_construct_message(parser.get(), nullptr);
}

bool has_header(GMimeObject* object, const char* name) { return g_mime_object_get_header(object, name) != nullptr; }

void add_addresses(GMimeMessage* message, GMimeAddressType type, const std::vector<MailAddress>& list) {
  for (const MailAddress& a : list) {
    g_mime_message_add_mailbox(message, type, a.name.empty() ? nullptr : a.name.c_str(),
                               a.email ? a.email->c_str() : "");
  }
}

GMimeDataWrapper* wrapper_of(std::span<const std::uint8_t> bytes) {
  gm::Ptr<GMimeStream> stream(bytes.empty() ? g_mime_stream_mem_new()
                                            : g_mime_stream_mem_new_with_buffer(
                                                  reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT);
}

GMimePart* leaf(const std::string& mime, std::span<const std::uint8_t> bytes) {
  const std::size_t slash = mime.find('/');
  const bool usable = slash != std::string::npos && slash > 0 && slash + 1 < mime.size() &&
                      mime.find_first_of(" ;\"\r\n") == std::string::npos;
  GMimePart* part = usable ? g_mime_part_new_with_type(mime.substr(0, slash).c_str(), mime.substr(slash + 1).c_str())
                           : g_mime_part_new_with_type("application", "octet-stream");
  gm::Ptr<GMimeDataWrapper> content(wrapper_of(bytes));
  g_mime_part_set_content(part, content.get());
  return part;
}

GMimeObject* text_part(const std::string& subtype, std::span<const std::uint8_t> bytes, std::string_view charset) {
  GMimePart* part = leaf("text/" + subtype, bytes);
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", std::string(charset).c_str());
  // Quoted-printable keeps a body's last line end, or its lack of one,
  // exact wherever the message is put (an MBOX adds one to every line).
  g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
  return GMIME_OBJECT(part);
}

GMimeObject* multipart(const char* subtype, std::vector<GMimeObject*> parts) {
  GMimeMultipart* m = g_mime_multipart_new_with_subtype(subtype);
  for (GMimeObject* p : parts) {
    g_mime_multipart_add(m, p);
    g_object_unref(p);
  }
  return GMIME_OBJECT(m);
}

bool html_names(const std::optional<HtmlBody>& html, const std::string& content_id) {
  if (!html || content_id.empty()) return false;
  const std::string_view text(reinterpret_cast<const char*>(html->bytes.data()), html->bytes.size());
  return text.find("cid:" + angle_free(content_id)) != std::string_view::npos;
}

GMimeObject* attachment_part(const ExportedAttachment& a) {
  if (!a.embedded.empty()) {
    const std::string inner = write_eml(a.embedded.front());
    gm::Ptr<GMimeMessage> parsed(parse_message(inner));
    GMimeMessagePart* part = g_mime_message_part_new_with_message("rfc822", parsed.get());
    GMimeContentDisposition* disposition = g_mime_content_disposition_new();
    g_mime_content_disposition_set_disposition(disposition, "attachment");
    if (!a.filename.empty()) g_mime_content_disposition_set_parameter(disposition, "filename", a.filename.c_str());
    g_mime_object_set_content_disposition(GMIME_OBJECT(part), disposition);
    g_object_unref(disposition);
    return GMIME_OBJECT(part);
  }
  GMimePart* part = leaf(a.mime.value_or("application/octet-stream"), a.data);
  g_mime_part_set_filename(part, a.filename.c_str());
  if (a.content_id) g_mime_object_set_content_id(GMIME_OBJECT(part), angle_free(*a.content_id).c_str());
  g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
  return GMIME_OBJECT(part);
}

GMimeObject* body_part(const ExportedMessage& m) {
  std::vector<GMimeObject*> alternatives;
  if (m.body) {
    const Bytes bytes(m.body->begin(), m.body->end());
    alternatives.push_back(text_part("plain", bytes, "utf-8"));
  }
  if (m.html) {
    const auto charset = charset_of_codepage(m.html->codepage).value_or("utf-8");
    alternatives.push_back(text_part("html", m.html->bytes, charset));
  }
  // An RTF-only body that was made from HTML or text gives that back as the body too.
  if (!m.body && !m.html && m.rtf) {
    if (auto inside = encapsulated_body(*m.rtf)) {
      const Bytes bytes(inside->text.begin(), inside->text.end());
      alternatives.push_back(text_part(inside->html ? "html" : "plain", bytes, "utf-8"));
    }
  }
  if (alternatives.empty()) alternatives.push_back(text_part("plain", {}, "utf-8"));
  GMimeObject* body = alternatives.size() == 1 ? alternatives.front() : multipart("alternative", alternatives);

  std::vector<GMimeObject*> related{body};
  std::vector<GMimeObject*> mixed;
  for (const ExportedAttachment& a : m.attachments) {
    const bool inline_image = a.embedded.empty() && a.content_id && html_names(m.html, *a.content_id);
    GMimeObject* part = attachment_part(a);
    if (inline_image) {
      GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
      if (disposition) g_mime_content_disposition_set_disposition(disposition, "inline");
      related.push_back(part);
    } else {
      mixed.push_back(part);
    }
  }
  if (m.rtf) {
    GMimePart* rtf = leaf("application/rtf", *m.rtf);
    g_mime_part_set_filename(rtf, "message.rtf");
    g_mime_part_set_content_encoding(rtf, GMIME_CONTENT_ENCODING_BASE64);
    mixed.push_back(GMIME_OBJECT(rtf));
  }
  if (related.size() > 1) {
    body = multipart("related", related);
    g_mime_object_set_content_type_parameter(body, "type", m.html && m.body ? "multipart/alternative" : "text/html");
  }
  if (mixed.empty()) return body;
  mixed.insert(mixed.begin(), body);
  return multipart("mixed", mixed);
}

}  // namespace

std::string write_eml(const ExportedMessage& m) {
  gm::ensure_started();
  gm::Ptr<GMimeMessage> message;
  if (m.transport_headers) message.reset(parse_message(header_block(*m.transport_headers)));
  const bool from_transport = message != nullptr;
  if (!message) message.reset(g_mime_message_new(TRUE));
  GMimeObject* object = GMIME_OBJECT(message.get());
  for (const char* name : {"Content-Type", "Content-Transfer-Encoding", "Content-Disposition", "Content-ID",
                           "Content-Description", "MIME-Version"}) {
    while (g_mime_object_remove_header(object, name)) {
    }
  }

  if (!has_header(object, "From") && m.from) {
    add_addresses(message.get(), GMIME_ADDRESS_TYPE_FROM, {*m.from});
  }
  if (!has_header(object, "To")) add_addresses(message.get(), GMIME_ADDRESS_TYPE_TO, m.to);
  if (!has_header(object, "Cc")) add_addresses(message.get(), GMIME_ADDRESS_TYPE_CC, m.cc);
  if (!has_header(object, "Bcc")) add_addresses(message.get(), GMIME_ADDRESS_TYPE_BCC, m.bcc);
  if (!has_header(object, "Subject")) g_mime_message_set_subject(message.get(), m.subject.c_str(), "utf-8");
  if (!has_header(object, "Date") && m.sent) {
    GDateTime* date = g_date_time_new_from_unix_utc(unix_seconds_from_filetime(*m.sent));
    if (date) {
      g_mime_message_set_date(message.get(), date);
      g_date_time_unref(date);
    }
  }
  if (!has_header(object, "Message-ID") && m.message_id) {
    g_mime_message_set_message_id(message.get(), angle_free(*m.message_id).c_str());
  }
  if (!from_transport) {
    if (m.in_reply_to) g_mime_object_set_header(object, "In-Reply-To", m.in_reply_to->c_str(), nullptr);
    if (m.references) g_mime_object_set_header(object, "References", m.references->c_str(), nullptr);
    if (m.importance == 2) g_mime_object_set_header(object, "Importance", "high", nullptr);
    if (m.importance == 0) g_mime_object_set_header(object, "Importance", "low", nullptr);
  }
  g_mime_object_set_header(object, "MIME-Version", "1.0", nullptr);

  gm::Ptr<GMimeObject> body(body_part(m));
  g_mime_message_set_mime_part(message.get(), body.get());
  g_mime_object_encode(object, GMIME_ENCODING_CONSTRAINT_7BIT);

  GMimeFormatOptions* format = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
  gm::Ptr<GMimeStream> out(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(object, format, out.get());
  g_mime_format_options_free(format);
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  return std::string(reinterpret_cast<const char*>(array->data), array->len);
}

std::string mboxrd_entry(const ExportedMessage& message, std::string_view eml) {
  std::string sender = message.from && message.from->email ? *message.from->email : "MAILER-DAEMON";
  std::erase_if(sender, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
  if (sender.empty()) sender = "MAILER-DAEMON";
  char date[64] = "Thu Jan  1 00:00:00 1970";
  if (message.sent) {
    GDateTime* when = g_date_time_new_from_unix_utc(unix_seconds_from_filetime(*message.sent));
    if (when) {
      char* text = g_date_time_format(when, "%a %b %e %H:%M:%S %Y");
      if (text) {
        g_strlcpy(date, text, sizeof date);
        g_free(text);
      }
      g_date_time_unref(when);
    }
  }
  std::string out = "From " + sender + " " + date + "\n";
  out.reserve(out.size() + eml.size() + 2);
  std::size_t at = 0;
  while (at < eml.size()) {
    std::size_t end = eml.find('\n', at);
    if (end == std::string_view::npos) end = eml.size();
    std::string_view line = eml.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = end + 1;
    std::size_t quotes = 0;
    while (quotes < line.size() && line[quotes] == '>') ++quotes;
    if (line.substr(quotes, 5) == "From ") out.push_back('>');
    out.append(line).push_back('\n');
  }
  out.push_back('\n');
  return out;
}

}  // namespace pst::mail
