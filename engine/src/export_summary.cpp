/*
 * Reduces a message to a small comparable summary, from either the exported form or one read back
 * from a mail file, and tells where two summaries differ. Both summary_of overloads lower-case
 * addresses, hash body and attachment bytes, call themselves for attached messages, and end in
 * finish, which puts the lists into the order that later steps count on. summary_digest then folds
 * a finished summary into one hash, while summary_difference compares two finished summaries field
 * by field and names the first mismatch.
 */
#include "export_summary.h"

#include <openssl/evp.h>

#include <algorithm>

#include "pst/export/view/listing.h"
#include "pst/format/messaging/tags.h"

namespace pst::engine {
namespace {


// Changes A to Z only, whatever the locale, so the bytes of a multi-byte UTF-8 character pass
// through untouched.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// Line ends as LF and no trailing white space: a body that is a mail file's
// only part gains a line end, and CR LF is the file's, not the text's. The
// text is hashed in place, a line at a time, without a copy.
Hash text_hash(std::string_view text) {
  // Trimming comes first, so a body of nothing but white space hashes as the empty text.
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == ' ' || text[end - 1] == '\r' || text[end - 1] == '\t')) {
    --end;
  }
  text = text.substr(0, end);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::size_t from = 0;
  for (std::size_t cr = text.find("\r\n"); cr != std::string_view::npos; cr = text.find("\r\n", cr + 2)) {
    EVP_DigestUpdate(ctx, text.data() + from, cr - from);
    // Steps past the CR only, so the LF opens the next piece: "a\r\nb" is hashed as "a" and then
    // "\nb". A CR with no LF after it stays in the hash.
    from = cr + 1;
  }
  EVP_DigestUpdate(ctx, text.data() + from, text.size() - from);
  Hash out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  return out;
}

// The order of ids is the order of preference. A value without '@' is passed over, so a later
// property can still supply an Internet address.
std::optional<std::string> address(const logical::Properties& props, std::initializer_list<std::uint16_t> ids) {
  for (std::uint16_t id : ids) {
    if (auto text = mail::text_of(props, id); text && text->find('@') != std::string::npos) return lower(*text);
  }
  return std::nullopt;
}

// A header's text as a mail file can carry it: folding and unfolding may
// turn a run of white space into one blank, and white space at the ends is
// not kept.
std::string header_text(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      // A blank is only noted here and written before the next visible character, so a run at the
      // end is never written, and one at the start is not even noted: " a \t b " gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Names are trimmed before the sort, since trimming can change their order. The attached messages
// are left in place because they are compared by position.
void finish(MailSummary& s) {
  s.subject = header_text(s.subject);
  // A mail reader may trim a file name as it does a header's text.
  for (auto& attachment : s.attachments) attachment.first = header_text(attachment.first);
  std::sort(s.recipients.begin(), s.recipients.end());
  std::sort(s.attachments.begin(), s.attachments.end());
}

}  // namespace

Hash sha256_of(std::span<const std::uint8_t> bytes) {
  Hash out{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

MailSummary summary_of(const ExportedMessage& message) {
  MailSummary s;
  s.subject = message.subject;
  if (message.from && message.from->email) s.from = lower(*message.from->email);
  const std::pair<std::int32_t, const std::vector<MailAddress>*> lists[] = {
      {tag::kRecipientTo, &message.to}, {tag::kRecipientCc, &message.cc}, {tag::kRecipientBcc, &message.bcc}};
  for (const auto& [type, list] : lists) {
    for (const MailAddress& a : *list) {
      if (a.email) s.recipients.emplace_back(type, lower(*a.email));
    }
  }
  if (message.body) s.body = text_hash(*message.body);
  for (const ExportedAttachment& a : message.attachments) {
    if (!a.embedded.empty()) {
      // An attached message is compared by its content alone; the attachment's file name is not
      // kept.
      s.embedded.push_back(summary_of(a.embedded.front()));
    } else {
      s.attachments.emplace_back(a.filename, sha256_of(a.data));
    }
  }
  finish(s);
  return s;
}

MailSummary summary_of(const mail::ImportedMessage& message) {
  MailSummary s;
  s.subject = strip_subject_prefix(mail::text_of(message.properties, tag::kSubject).value_or(""));
  s.from = address(message.properties, {tag::kSentRepresentingSmtpAddress, tag::kSentRepresentingEmailAddress,
                                        tag::kSenderSmtpAddress, tag::kSenderEmailAddress});
  for (const logical::Properties& r : message.recipients) {
    if (auto email = address(r, {tag::kSmtpAddress, tag::kEmailAddress})) {
      // A recipient with no type property counts as a To recipient.
      s.recipients.emplace_back(mail::i32_of(r, tag::kRecipientType).value_or(tag::kRecipientTo), *email);
    }
  }
  if (auto body = mail::text_of(message.properties, tag::kBody)) s.body = text_hash(*body);
  // As the conversion carries them: by value, and attached messages; a
  // name from the first of the three that is there, else a number.
  std::size_t carried = 0;
  for (const mail::ImportedAttachment& a : message.attachments) {
    if (!a.embedded.empty()) {
      s.embedded.push_back(summary_of(a.embedded.front()));
      ++carried;
      continue;
    }
    const auto method = mail::i32_of(a.properties, tag::kAttachMethod);
    // An attachment with no method property is taken as held by value. One skipped here does not
    // use up a number in the names made below.
    if (method && *method != tag::kAttachByValue) continue;
    std::string name = mail::text_of(a.properties, tag::kAttachLongFilename)
                           .value_or(mail::text_of(a.properties, tag::kAttachFilename)
                                         .value_or(mail::text_of(a.properties, tag::kDisplayName).value_or("")));
    // Attached messages count too: an unnamed file after one attached message becomes
    // "attachment-2". A name property that is present but empty also ends up here, as value_or
    // falls through only when a property is absent.
    if (name.empty()) name = "attachment-" + std::to_string(carried + 1);
    ++carried;
    // Missing data is hashed as zero bytes, so the attachment still appears in the summary.
    const auto data = mail::binary_of(a.properties, tag::kAttachDataBinary).value_or(std::vector<std::uint8_t>{});
    s.attachments.emplace_back(std::move(name), sha256_of(data));
  }
  finish(s);
  return s;
}

namespace {

// The length goes in ahead of the text so that neighbouring fields cannot run together: "ab", "c"
// and "a", "bc" feed different bytes.
void feed(EVP_MD_CTX* ctx, std::string_view text) {
  const std::uint64_t n = text.size();
  EVP_DigestUpdate(ctx, &n, sizeof n);
  EVP_DigestUpdate(ctx, text.data(), text.size());
}

void feed(EVP_MD_CTX* ctx, const MailSummary& s) {
  // The list sizes fix where each list ends, so an entry cannot pass for part of the next list.
  const std::uint64_t counts[] = {s.recipients.size(), s.attachments.size(), s.embedded.size()};
  EVP_DigestUpdate(ctx, counts, sizeof counts);
  feed(ctx, s.subject);
  // The leading "1" or "0" keeps an absent sender apart from one that is present but empty.
  feed(ctx, s.from ? "1" + *s.from : std::string("0"));
  for (const auto& [type, address] : s.recipients) feed(ctx, std::to_string(type) + ":" + address);
  feed(ctx, s.body ? std::string_view(reinterpret_cast<const char*>(s.body->data()), s.body->size()) : "-");
  for (const auto& [name, hash] : s.attachments) {
    feed(ctx, name);
    feed(ctx, std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()));
  }
  for (const MailSummary& inner : s.embedded) feed(ctx, inner);
}

}  // namespace

// The result depends on list order, so the summary must have been through finish first.
Hash summary_digest(const MailSummary& summary) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  feed(ctx, summary);
  Hash out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  return out;
}

// The arguments are not interchangeable: sender and body are checked only if the source has them,
// but subject and recipients must match exactly, even when empty in the source.
std::string summary_difference(const MailSummary& source, const MailSummary& back) {
  if (source.subject != back.subject) return "subject \"" + source.subject + "\" read back as \"" + back.subject + "\"";
  if (source.from && source.from != back.from) return "sender";
  if (source.recipients != back.recipients) return "recipients";
  if (source.body && source.body != back.body) return "body";
  for (const auto& attachment : source.attachments) {
    // The binary search relies on the order set by finish, and a match needs both name and hash to
    // be equal.
    if (!std::binary_search(back.attachments.begin(), back.attachments.end(), attachment)) {
      return "attachment " + attachment.first;
    }
  }
  if (source.embedded.size() != back.embedded.size()) return "attached messages";
  for (std::size_t i = 0; i < source.embedded.size(); ++i) {
    // Nested differences build up a path, such as "attached message 2: attached message 1: body".
    if (std::string inner = summary_difference(source.embedded[i], back.embedded[i]); !inner.empty()) {
      return "attached message " + std::to_string(i + 1) + ": " + inner;
    }
  }
  return {};
}

}  // namespace pst::engine
