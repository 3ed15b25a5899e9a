#include "engine/export/summary.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "pst/export/mail/eml_writer.h"
#include "pst/format/messaging/tags.h"
#include "pst/format/utf.h"
#include "pst/mail/eml_reader.h"
#include "pst/mail/one_off.h"
#include "pst/view/listing.h"
#include "support/ascii.h"
#include "support/base64.h"
#include "support/sha256.h"

namespace pst::engine {
namespace {

using support::ascii_iequal;
using support::ascii_lower;
using support::hex_value;

}  // namespace

Hash text_hash(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == ' ' || text[end - 1] == '\r' || text[end - 1] == '\t')) {
    --end;
  }
  text = text.substr(0, end);
  support::Sha256 hasher;
  std::size_t from = 0;
  for (std::size_t cr = text.find("\r\n"); cr != std::string_view::npos; cr = text.find("\r\n", cr + 2)) {
    hasher.update(text.substr(from, cr - from));
    from = cr + 1;
  }
  hasher.update(text.substr(from));
  return hasher.finish();
}

namespace {

std::optional<std::string> address(const logical::Properties& props, std::initializer_list<std::uint16_t> ids) {
  for (std::uint16_t id : ids) {
    if (auto text = mail::text_of(props, id); text && text->find('@') != std::string::npos) return ascii_lower(*text);
  }
  return std::nullopt;
}

// The sender's address; the one a mail file is given for a sender without
// any is none.
std::optional<std::string> sender_address(const logical::Properties& props) {
  auto from = address(props, {tag::kSentRepresentingSmtpAddress, tag::kSentRepresentingEmailAddress,
                              tag::kSenderSmtpAddress, tag::kSenderEmailAddress});
  if (from == mail::kNoSenderAddress) return std::nullopt;
  return from;
}

// A header's text as a mail file can carry it: folding and unfolding may
// turn a run of white space into one blank, and white space at the ends is
// not kept.
std::string header_text(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// An attachment's bytes as compared. One carried as the lines it is (a
// report's message/delivery-status) has them ended as the file ends lines,
// an MBOX's with LF: CRLF counts as LF, as in a text body.
Hash attachment_hash(std::span<const std::uint8_t> data, bool lines) {
  if (!lines) return sha256_of(data);
  std::string text(data.begin(), data.end());
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    text[out++] = text[i];
  }
  text.resize(out);
  return sha256_of({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// The Reply-To addresses a message's properties hold, as a mail file
// carries them.
std::vector<std::string> reply_addresses(const logical::Properties& props) {
  std::vector<std::string> out;
  const auto entries = mail::binary_of(props, mail::kReplyRecipientEntries);
  if (!entries) return out;
  for (const mail::OneOffAddress& a : mail::smtp_entries(*entries)) {
    if (a.address.find('@') != std::string::npos) out.push_back(ascii_lower(a.address));
  }
  return out;
}

}  // namespace

void finish_summary(MailSummary& s) {
  s.subject = header_text(s.subject);
  // A mail reader may trim a file name as it does a header's text.
  for (auto& attachment : s.attachments) attachment.first = header_text(attachment.first);
  std::sort(s.recipients.begin(), s.recipients.end());
  std::sort(s.reply_to.begin(), s.reply_to.end());
  std::sort(s.attachments.begin(), s.attachments.end());
}

namespace {

// A mail file keeps the transport headers' own From, Reply-To, To, Cc and
// Bcc where they have them, and those may rightly name others than the
// message's properties (a delivery report's recipient table names the one
// it went back to, its header the one it was sent to): what a copy must
// carry of each is what was written from, so each field the kept headers
// hold is read from them, as the copy's reader reads it.
void from_kept_headers(std::string_view headers, MailSummary& s) {
  const mail::KeptHeaders kept = mail::kept_transport_headers(headers);
  auto has = [&](std::string_view name) {
    return std::any_of(kept.names.begin(), kept.names.end(), [&](const std::string& n) {
      return n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
             });
    });
  };
  const std::pair<const char*, std::int32_t> kinds[] = {
      {"To", tag::kRecipientTo}, {"Cc", tag::kRecipientCc}, {"Bcc", tag::kRecipientBcc}};
  if (!has("From") && !has("Reply-To") &&
      std::none_of(std::begin(kinds), std::end(kinds), [&](const auto& k) { return has(k.first); })) {
    return;
  }
  const std::string text = kept.block + "\r\n";
  auto parsed = mail::read_eml({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  // The copy carries the kept Reply-To, not the message's: what it reads
  // as is not asked of it where these headers do not read alone.
  if (has("Reply-To")) s.reply_to = parsed ? reply_addresses(parsed->properties) : std::vector<std::string>{};
  if (!parsed) return;
  if (has("From")) s.from = sender_address(parsed->properties);
  for (const auto& [name, type] : kinds) {
    if (!has(name)) continue;
    std::erase_if(s.recipients, [type = type](const auto& r) { return r.first == type; });
    for (const logical::Properties& r : parsed->recipients) {
      if (mail::i32_of(r, tag::kRecipientType).value_or(tag::kRecipientTo) != type) continue;
      if (auto email = address(r, {tag::kSmtpAddress, tag::kEmailAddress})) s.recipients.emplace_back(type, *email);
    }
  }
}

}  // namespace

Hash sha256_of(std::span<const std::uint8_t> bytes) { return support::Sha256::of(bytes); }

MailSummary summary_of(const ExportedMessage& message) {
  MailSummary s;
  s.subject = message.subject;
  if (message.from && message.from->email) s.from = ascii_lower(*message.from->email);
  const std::pair<std::int32_t, const std::vector<MailAddress>*> lists[] = {
      {tag::kRecipientTo, &message.to}, {tag::kRecipientCc, &message.cc}, {tag::kRecipientBcc, &message.bcc}};
  for (const auto& [type, list] : lists) {
    for (const MailAddress& a : *list) {
      if (a.email) s.recipients.emplace_back(type, ascii_lower(*a.email));
    }
  }
  for (const MailAddress& a : message.reply_to) {
    if (a.email && a.email->find('@') != std::string::npos) s.reply_to.push_back(ascii_lower(*a.email));
  }
  if (message.transport_headers) from_kept_headers(*message.transport_headers, s);
  if (message.body) s.body = text_hash(*message.body);
  for (const ExportedAttachment& a : message.attachments) {
    if (!a.embedded.empty()) {
      s.embedded.push_back(summary_of(a.embedded.front()));
    } else {
      s.attachments.emplace_back(a.filename, attachment_hash(a.data, mail::written_as_lines(a.mime, a.data)));
    }
  }
  finish_summary(s);
  return s;
}

MailSummary summary_of(const mail::MailMessage& message) {
  MailSummary s;
  s.subject = strip_subject_prefix(mail::text_of(message.properties, tag::kSubject).value_or(""));
  s.from = sender_address(message.properties);
  for (const logical::Properties& r : message.recipients) {
    if (auto email = address(r, {tag::kSmtpAddress, tag::kEmailAddress})) {
      s.recipients.emplace_back(mail::i32_of(r, tag::kRecipientType).value_or(tag::kRecipientTo), *email);
    }
  }
  s.reply_to = reply_addresses(message.properties);
  if (auto body = mail::text_of(message.properties, tag::kBody)) {
    // The MSG reader keeps a NUL inside a text as U+FFFD (a text of the
    // store ends at its first); a message read from the store reads so too.
    std::string mended;
    mended.reserve(body->size());
    for (char c : *body) c == '\0' ? mended += "\xEF\xBF\xBD" : mended += c;
    s.body = text_hash(mended);
  }
  // As the conversion carries them: by value, and attached messages; a
  // name from the first of the three that is there, else a number.
  std::size_t carried = 0;
  for (const mail::MailAttachment& a : message.attachments) {
    if (!a.embedded.empty()) {
      s.embedded.push_back(summary_of(a.embedded.front()));
      ++carried;
      continue;
    }
    const auto method = mail::i32_of(a.properties, tag::kAttachMethod);
    if (method && *method != tag::kAttachByValue) continue;
    std::string name = mail::text_of(a.properties, tag::kAttachLongFilename)
                           .value_or(mail::text_of(a.properties, tag::kAttachFilename)
                                         .value_or(mail::text_of(a.properties, tag::kDisplayName).value_or("")));
    if (name.empty()) name = "attachment-" + std::to_string(carried + 1);
    ++carried;
    const auto data = mail::binary_of(a.properties, tag::kAttachDataBinary).value_or(std::vector<std::uint8_t>{});
    s.attachments.emplace_back(
        std::move(name), attachment_hash(data, mail::read_as_lines(mail::text_of(a.properties, tag::kAttachMimeTag))));
  }
  finish_summary(s);
  return s;
}

namespace {

void feed(support::Sha256& ctx, std::string_view text) {
  const std::uint64_t n = text.size();
  ctx.update(&n, sizeof n);
  ctx.update(text);
}

void feed(support::Sha256& ctx, const MailSummary& s) {
  const std::uint64_t counts[] = {s.recipients.size(), s.reply_to.size(), s.attachments.size(), s.embedded.size()};
  ctx.update(counts, sizeof counts);
  feed(ctx, s.subject);
  feed(ctx, s.from ? "1" + *s.from : std::string("0"));
  for (const auto& [type, address] : s.recipients) feed(ctx, std::to_string(type) + ":" + address);
  for (const std::string& address : s.reply_to) feed(ctx, "r:" + address);
  feed(ctx, s.body ? std::string_view(reinterpret_cast<const char*>(s.body->data()), s.body->size()) : "-");
  for (const auto& [name, hash] : s.attachments) {
    feed(ctx, name);
    feed(ctx, std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()));
  }
  for (const MailSummary& inner : s.embedded) feed(ctx, inner);
}

}  // namespace

Hash summary_digest(const MailSummary& summary) {
  support::Sha256 ctx;
  feed(ctx, summary);
  return ctx.finish();
}

std::string summary_difference(const MailSummary& source, const MailSummary& back) {
  if (source.subject != back.subject) return "subject \"" + source.subject + "\" read back as \"" + back.subject + "\"";
  if (source.from && source.from != back.from) return "sender";
  if (source.recipients != back.recipients) return "recipients";
  if (!source.reply_to.empty() && source.reply_to != back.reply_to) return "reply-to";
  if (source.body && source.body != back.body) return "body";
  for (const auto& attachment : source.attachments) {
    if (!std::binary_search(back.attachments.begin(), back.attachments.end(), attachment)) {
      return "attachment " + attachment.first;
    }
  }
  if (source.embedded.size() != back.embedded.size()) return "attached messages";
  for (std::size_t i = 0; i < source.embedded.size(); ++i) {
    if (std::string inner = summary_difference(source.embedded[i], back.embedded[i]); !inner.empty()) {
      return "attached message " + std::to_string(i + 1) + ": " + inner;
    }
  }
  return {};
}

}  // namespace pst::engine
