#include "engine/export/summary.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "pst/export/mail/eml_writer.h"
#include "pst/view/listing.h"
#include "pst/format/messaging/tags.h"
#include "pst/format/utf.h"
#include "pst/mail/eml_reader.h"
#include "pst/mail/one_off.h"
#include "support/ascii.h"
#include "support/base64.h"
#include "support/sha256.h"

namespace pst::engine {
namespace {

using support::hex_value;
using support::ascii_iequal;
using support::ascii_lower;


// Line ends as LF and no trailing white space: a body that is a mail file's
// only part gains a line end, and CR LF is the file's, not the text's. The
// text is hashed in place, a line at a time, without a copy.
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

void finish(MailSummary& s) {
  s.subject = header_text(s.subject);
  // A mail reader may trim a file name as it does a header's text.
  for (auto& attachment : s.attachments) attachment.first = header_text(attachment.first);
  std::sort(s.recipients.begin(), s.recipients.end());
  std::sort(s.reply_to.begin(), s.reply_to.end());
  std::sort(s.attachments.begin(), s.attachments.end());
}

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
  finish(s);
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
    s.attachments.emplace_back(std::move(name),
                               attachment_hash(data, mail::read_as_lines(mail::text_of(a.properties, tag::kAttachMimeTag))));
  }
  finish(s);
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

// ---- the quick read-back ----

namespace pst::engine {
namespace {

using View = std::string_view;

View trim(View s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool ascii(View s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Declines: the quick reader meets something it does not read the way the
// full reader does, and the full reader is asked instead.
struct Decline {};

struct Field {
  View name;
  std::string value;  // unfolded
};

struct Entity {
  std::vector<Field> fields;
  View body;
  const std::string* get(View name) const {
    for (const Field& f : fields) {
      if (ascii_iequal(f.name, name)) return &f.value;
    }
    return nullptr;
  }
};

Entity split_entity(View text) {
  Entity e;
  std::size_t at = 0;
  while (true) {
    if (at >= text.size()) {
      e.body = {};
      return e;
    }
    std::size_t end = text.find('\n', at);
    if (end == View::npos) end = text.size();
    View line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t next = std::min(end + 1, text.size());
    if (line.empty()) {
      e.body = text.substr(next);
      return e;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      if (e.fields.empty()) throw Decline{};
      e.fields.back().value.append(line);
    } else {
      const std::size_t colon = line.find(':');
      if (colon == View::npos || colon == 0) throw Decline{};
      e.fields.push_back({line.substr(0, colon), std::string(line.substr(colon + 1))});
    }
    at = next;
  }
}

std::string q_or_b(View encoding, View payload) {
  std::string out;
  if (ascii_iequal(encoding, "q")) {
    for (std::size_t i = 0; i < payload.size(); ++i) {
      if (payload[i] == '_') {
        out.push_back(' ');
      } else if (payload[i] == '=') {
        if (i + 2 >= payload.size() || hex_value(payload[i + 1]) < 0 || hex_value(payload[i + 2]) < 0) throw Decline{};
        out.push_back(static_cast<char>(hex_value(payload[i + 1]) * 16 + hex_value(payload[i + 2])));
        i += 2;
      } else {
        out.push_back(payload[i]);
      }
    }
    return out;
  }
  if (!ascii_iequal(encoding, "b")) throw Decline{};
  // An encoded word holds no white space, which a body's base64 may.
  if (payload.find_first_of(" \t\r\n") != View::npos) throw Decline{};
  std::optional<std::string> bytes = support::base64_decode(payload.substr(0, payload.find('=')));
  if (!bytes) throw Decline{};
  return std::move(*bytes);
}

// Unstructured text: blank-separated words, each plain ASCII or a whole
// UTF-8 encoded word; blanks between two encoded words go.
std::string decode_text(View text) {
  if (!ascii(text)) throw Decline{};
  std::string out;
  bool last_encoded = false;
  std::string gap;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t start = text.find_first_not_of(" \t", at);
    if (start == View::npos) {
      out.append(text.substr(at));
      break;
    }
    gap.assign(text.substr(at, start - at));
    std::size_t end = text.find_first_of(" \t", start);
    if (end == View::npos) end = text.size();
    const View word = text.substr(start, end - start);
    const bool encoded = word.starts_with("=?") && word.ends_with("?=") && word.size() > 4;
    if (encoded) {
      const View inner = word.substr(2, word.size() - 4);
      const std::size_t q1 = inner.find('?');
      const std::size_t q2 = q1 == View::npos ? View::npos : inner.find('?', q1 + 1);
      if (q2 == View::npos || inner.find('?', q2 + 1) != View::npos) throw Decline{};
      if (!ascii_iequal(inner.substr(0, q1), "utf-8")) throw Decline{};
      if (!(last_encoded && out.size() > 0)) out.append(gap);
      out.append(q_or_b(inner.substr(q1 + 1, q2 - q1 - 1), inner.substr(q2 + 1)));
    } else {
      if (word.find("=?") != View::npos) throw Decline{};
      out.append(gap);
      out.append(word);
    }
    last_encoded = encoded;
    at = end;
  }
  if (decode_utf8_lossy(out) != out) throw Decline{};
  return out;
}

// The addresses of an address list: each mailbox's addr-spec, or nothing
// for an empty group.
std::vector<std::string> addresses(View list) {
  if (!ascii(list)) throw Decline{};
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  auto finish_one = [&] {
    View m = trim(current);
    if (m.empty()) throw Decline{};
    if (m.ends_with(": ;") || m.ends_with(":;")) {
      current.clear();
      return;  // a name without a mailbox
    }
    if (m.find(';') != View::npos || (m.find(':') != View::npos && m.find('<') == View::npos)) throw Decline{};
    const std::size_t open = m.rfind('<');
    View addr = m;
    if (open != View::npos) {
      if (!m.ends_with('>')) throw Decline{};
      addr = trim(m.substr(open + 1, m.size() - open - 2));
    }
    if (addr.empty() || addr.find_first_of(" \t\"<>") != View::npos) throw Decline{};
    out.emplace_back(addr);
    current.clear();
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    const char c = list[i];
    if (quoted) {
      if (c == '\\' && i + 1 < list.size()) {
        current.push_back(c);
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
      current.push_back(list[i]);
      continue;
    }
    if (c == '(' || c == '[') throw Decline{};
    if (c == '"') quoted = true;
    if (c == ',') {
      finish_one();
      continue;
    }
    current.push_back(c);
  }
  if (quoted) throw Decline{};
  if (!trim(current).empty()) finish_one();
  return out;
}

struct Parameters {
  std::string value;  // the type or disposition, lower-cased
  std::vector<std::pair<std::string, std::string>> list;  // lower-cased name, decoded value
  const std::string* get(View name) const {
    for (const auto& [n, v] : list) {
      if (n == name) return &v;
    }
    return nullptr;
  }
};

std::string percent_decoded(View s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || hex_value(s[i + 1]) < 0 || hex_value(s[i + 2]) < 0) throw Decline{};
    out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
    i += 2;
  }
  return out;
}

Parameters parameters(View text) {
  if (!ascii(text)) throw Decline{};
  Parameters out;
  struct Piece {
    std::string name;
    int number;  // -1: the whole value
    bool encoded;
    std::string value;
  };
  std::vector<Piece> pieces;
  std::size_t at = text.find(';');
  out.value = ascii_lower(trim(text.substr(0, at)));
  while (at != View::npos && at < text.size()) {
    ++at;
    const std::size_t eq = text.find('=', at);
    if (eq == View::npos) {
      if (!trim(text.substr(at)).empty()) throw Decline{};
      break;
    }
    std::string name = ascii_lower(trim(text.substr(at, eq - at)));
    std::size_t i = eq + 1;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value.push_back(text[i]);
      }
      if (i >= text.size()) throw Decline{};
      if (value.find("=?") != std::string::npos) throw Decline{};
      ++i;
    } else {
      const std::size_t end = std::min(text.find(';', i), text.size());
      value = std::string(trim(text.substr(i, end - i)));
      i = end;
    }
    at = text.find(';', i);
    if (at == View::npos && !trim(text.substr(i)).empty()) throw Decline{};
    Piece piece{name, -1, false, value};
    if (piece.name.ends_with('*')) {
      piece.encoded = true;
      piece.name.pop_back();
    }
    if (const std::size_t star = piece.name.find('*'); star != std::string::npos) {
      const std::string number = piece.name.substr(star + 1);
      if (number.empty() || number.size() > 3 || !std::all_of(number.begin(), number.end(), ::isdigit)) throw Decline{};
      piece.number = std::stoi(number);
      piece.name.resize(star);
    }
    pieces.push_back(std::move(piece));
  }
  std::vector<std::string> names;
  for (const Piece& p : pieces) {
    if (std::find(names.begin(), names.end(), p.name) == names.end()) names.push_back(p.name);
  }
  for (const std::string& name : names) {
    std::vector<const Piece*> parts;
    for (const Piece& p : pieces) {
      if (p.name == name) parts.push_back(&p);
    }
    std::string value;
    if (parts.size() == 1 && parts[0]->number < 0) {
      value = parts[0]->value;
      if (parts[0]->encoded) {
        const std::size_t a = value.find('\''), b = a == std::string::npos ? a : value.find('\'', a + 1);
        if (b == std::string::npos || !ascii_iequal(View(value).substr(0, a), "utf-8")) throw Decline{};
        value = percent_decoded(View(value).substr(b + 1));
      }
    } else {
      std::sort(parts.begin(), parts.end(), [](const Piece* x, const Piece* y) { return x->number < y->number; });
      for (std::size_t k = 0; k < parts.size(); ++k) {
        if (parts[k]->number != static_cast<int>(k)) throw Decline{};
        View v = parts[k]->value;
        if (parts[k]->encoded && k == 0) {
          const std::size_t a = v.find('\''), b = a == View::npos ? a : v.find('\'', a + 1);
          if (b == View::npos || !ascii_iequal(v.substr(0, a), "utf-8")) throw Decline{};
          v = v.substr(b + 1);
        }
        value += parts[k]->encoded ? percent_decoded(v) : std::string(v);
      }
    }
    out.list.emplace_back(name, std::move(value));
  }
  return out;
}

std::string content_bytes(const Entity& e) {
  const std::string* encoding = e.get("Content-Transfer-Encoding");
  const std::string how = encoding ? ascii_lower(trim(*encoding)) : std::string();
  const View body = e.body;
  if (how.empty() || how == "7bit" || how == "8bit" || how == "binary") return std::string(body);
  std::string out;
  out.reserve(body.size());
  if (how == "base64") {
    std::optional<std::string> decoded = support::base64_decode(body);
    if (!decoded) throw Decline{};
    return std::move(*decoded);
  }
  if (how == "quoted-printable") {
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] != '=') {
        // The text up to the next escape, at once.
        const std::size_t end = std::min(body.find('=', i), body.size());
        out.append(body.substr(i, end - i));
        i = end - 1;
      } else if (body.substr(i + 1, 2) == "\r\n") {
        i += 2;  // a soft break
      } else if (body.substr(i + 1, 1) == "\n") {
        i += 1;
      } else if (i + 2 < body.size() && hex_value(body[i + 1]) >= 0 && hex_value(body[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hex_value(body[i + 1]) * 16 + hex_value(body[i + 2])));
        i += 2;
      } else {
        throw Decline{};
      }
    }
    return out;
  }
  throw Decline{};
}

// The parts of a multipart body between its boundary lines.
std::vector<View> split_parts(View body, View boundary) {
  if (boundary.empty()) throw Decline{};
  std::vector<View> parts;
  const std::string dash = "--" + std::string(boundary);
  std::size_t at = 0;
  std::optional<std::size_t> start;
  while (at <= body.size()) {
    std::size_t end = body.find('\n', at);
    if (end == View::npos) end = body.size();
    View line = body.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(dash)) {
      View rest = line.substr(dash.size());
      const bool closing = rest.starts_with("--");
      if (closing) rest.remove_prefix(2);
      if (trim(rest).empty()) {
        if (start) {
          // The line end before a boundary belongs to the boundary.
          std::size_t stop = at;
          if (stop > *start && body[stop - 1] == '\n') --stop;
          if (stop > *start && body[stop - 1] == '\r') --stop;
          parts.push_back(body.substr(*start, stop - *start));
        }
        if (closing) return parts;
        start = std::min(end + 1, body.size());
      }
    }
    if (end == body.size()) break;
    at = end + 1;
  }
  throw Decline{};  // no closing boundary: the full reader knows what to make of it
}

class Quick {
 public:
  MailSummary message(View text, std::size_t depth) {
    if (depth > 8) throw Decline{};
    const Entity e = split_entity(text);
    MailSummary s;
    if (e.get("Sender")) throw Decline{};
    for (const char* once : {"From", "Reply-To", "Subject", "Content-Type"}) {
      if (std::count_if(e.fields.begin(), e.fields.end(), [&](const Field& f) { return ascii_iequal(f.name, once); }) > 1) {
        throw Decline{};
      }
    }
    const std::string* subject = e.get("Subject");
    s.subject = strip_subject_prefix(subject ? decode_text(*subject) : std::string());
    if (const std::string* from = e.get("From")) {
      const auto list = addresses(*from);
      if (!list.empty()) {
        if (list.front().find('@') == std::string::npos) throw Decline{};
        s.from = ascii_lower(list.front());
        if (s.from == mail::kNoSenderAddress) s.from.reset();
      }
    }
    if (const std::string* reply_to = e.get("Reply-To")) {
      for (const std::string& a : addresses(*reply_to)) {
        if (a.find('@') != std::string::npos) s.reply_to.push_back(ascii_lower(a));
      }
    }
    const std::pair<const char*, std::int32_t> kinds[] = {
        {"To", tag::kRecipientTo}, {"Cc", tag::kRecipientCc}, {"Bcc", tag::kRecipientBcc}};
    for (const auto& [name, type] : kinds) {
      std::size_t seen = 0;
      for (const Field& f : e.fields) {
        if (!ascii_iequal(f.name, name)) continue;
        if (++seen > 1) throw Decline{};
        for (const std::string& a : addresses(f.value)) {
          if (a.find('@') != std::string::npos) s.recipients.emplace_back(type, ascii_lower(a));
        }
      }
    }
    Walk w;
    walk(e, w, s, depth, 0);
    if (w.plain) s.body = text_hash(*w.plain);
    finish(s);
    return s;
  }

 private:
  struct Walk {
    std::optional<std::string> plain;
    bool html = false;
  };

  void walk(const Entity& e, Walk& w, MailSummary& s, std::size_t depth, std::size_t level) {
    if (level >= mail::kMaxMimeDepth) throw Decline{};
    const std::string* type_field = e.get("Content-Type");
    Parameters type = type_field ? parameters(*type_field) : Parameters{"text/plain", {}};
    if (type.value.find('/') == std::string::npos) throw Decline{};
    if (type.value.starts_with("multipart/")) {
      const std::string* boundary = type.get("boundary");
      if (!boundary) throw Decline{};
      for (View part : split_parts(e.body, *boundary)) walk(split_entity(part), w, s, depth, level + 1);
      return;
    }
    if (type.value == "message/rfc822") {
      s.embedded.push_back(message(content_bytes(e), depth + 1));
      return;
    }
    if (type.value.starts_with("message/")) throw Decline{};
    // The full reader makes a winmail.dat's contents the message's own.
    if (type.value == "application/ms-tnef" || type.value == "application/vnd.ms-tnef") throw Decline{};
    const std::string* disposition_field = e.get("Content-Disposition");
    const Parameters disposition = disposition_field ? parameters(*disposition_field) : Parameters{};
    const bool attachment = disposition.value == "attachment";
    const std::string* filename = disposition.get("filename");
    if (!filename) filename = type.get("name");
    const std::string name = filename ? std::string(trim(*filename)) : std::string();
    if (decode_utf8_lossy(name) != name) throw Decline{};
    std::string bytes = content_bytes(e);
    if (!attachment && name.empty() && type.value.starts_with("text/")) {
      if (type.value == "text/plain" && !w.plain) {
        const std::string* charset = type.get("charset");
        const bool utf8 = !charset || ascii_iequal(*charset, "utf-8") || (ascii_iequal(*charset, "us-ascii") && ascii(bytes));
        if (!utf8 || bytes.find('\0') != std::string::npos || decode_utf8_lossy(bytes) != bytes) throw Decline{};
        if (bytes.starts_with("\xEF\xBB\xBF")) throw Decline{};
        w.plain = std::move(bytes);
        return;
      }
      if (type.value == "text/html" && !w.html) {
        w.html = true;
        return;
      }
    }
    // A part without a name gets one the full reader makes up: it knows how.
    if (name.empty()) throw Decline{};
    s.attachments.emplace_back(name, sha256_of({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
  }
};

}  // namespace

std::optional<MailSummary> quick_summary(std::span<const std::uint8_t> eml) {
  try {
    View text(reinterpret_cast<const char*>(eml.data()), eml.size());
    if (text.empty() || text.front() == '\r' || text.front() == '\n') return std::nullopt;
    return Quick().message(text, 0);
  } catch (const Decline&) {
    return std::nullopt;
  }
}

}  // namespace pst::engine
