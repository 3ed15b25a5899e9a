// The quick read-back: the summary of an EML as the full mail reader would
// give it, read straight from the text for the forms our own writer uses.
// Every step declines (the full reader is asked instead) the moment the text
// is not plainly one of them.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "engine/export/summary.h"
#include "pst/export/mail/eml_writer.h"
#include "pst/format/messaging/tags.h"
#include "pst/format/utf.h"
#include "pst/mail/eml_reader.h"
#include "pst/mail/one_off.h"
#include "pst/view/listing.h"
#include "support/ascii.h"
#include "support/base64.h"

namespace pst::engine {
namespace {

using support::ascii_iequal;
using support::ascii_lower;
using support::hex_value;
using View = std::string_view;

// The result is a view into the same characters as `s`, so it lives only as long as they do. In
// `addresses` that is the string `current`, which is cleared between mailboxes.
View trim(View s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The cast matters where `char` is signed: a byte such as 0xC3 would otherwise be negative and
// pass as below 0x80. Empty text counts as ASCII.
bool ascii(View s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Declines: the quick reader meets something it does not read the way the
// full reader does, and the full reader is asked instead.
struct Decline {};
// Either a value or a bare refusal that carries no reason. Callers pass the refusal up, so a
// single doubt anywhere in a mail ends the whole quick read.
template <class T>
using Quick = tl::expected<T, Decline>;
// It converts to a `Quick<T>` for any T, so functions with different results can return this one
// constant. The helpers that fill a summary in place return a plain false instead.
const tl::unexpected<Decline> kDecline{Decline{}};

// The name points into the text being read, but the value is its own string, since folded lines
// have to be joined into one.
struct Field {
  View name;
  std::string value;  // unfolded
};

// `body` and the field names are views, so the text given to `split_entity` must outlive the
// entity.
struct Entity {
  std::vector<Field> fields;
  View body;
  // Matches without regard to case and returns the first such field, or null when there is none.
  // Later fields of the same name are not seen here, so `message` counts the ones that must be
  // single before it relies on this.
  const std::string* get(View name) const {
    for (const Field& f : fields) {
      if (ascii_iequal(f.name, name)) return &f.value;
    }
    return nullptr;
  }
};

// Reads header lines up to the first empty one; what follows is the body. Lines may end in CRLF or
// a bare LF. Text that ends before an empty line is accepted as headers with an empty body.
Quick<Entity> split_entity(View text) {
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
    // Capped at the size because the last line may have no line end; `end + 1` would then lie past
    // the text and make the `substr` below throw.
    const std::size_t next = std::min(end + 1, text.size());
    if (line.empty()) {
      e.body = text.substr(next);
      return e;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // A continuation line needs a field to continue; without this check `back()` would be called
      // on an empty vector.
      if (e.fields.empty()) return kDecline;
      // Only the line end goes; the leading blank stays. "Subject: a" followed by the line " b"
      // becomes the value " a b".
      e.fields.back().value.append(line);
    } else {
      const std::size_t colon = line.find(':');
      if (colon == View::npos || colon == 0) return kDecline;
      // The blank after the colon stays in the value, so callers that need the bare value trim it
      // themselves.
      e.fields.push_back({line.substr(0, colon), std::string(line.substr(colon + 1))});
    }
    at = next;
  }
}

// Decodes the payload of one encoded word to raw bytes. Whether they form valid UTF-8 is not
// checked here but in `decode_text`, on the joined text.
Quick<std::string> q_or_b(View encoding, View payload) {
  std::string out;
  if (ascii_iequal(encoding, "q")) {
    for (std::size_t i = 0; i < payload.size(); ++i) {
      if (payload[i] == '_') {
        out.push_back(' ');
      } else if (payload[i] == '=') {
        // Both digits must lie inside the payload: with "a=4" the "=" is at 1, 1 + 2 reaches the
        // size 3, and the word is declined before anything past the end is read.
        if (i + 2 >= payload.size() || hex_value(payload[i + 1]) < 0 || hex_value(payload[i + 2]) < 0) return kDecline;
        out.push_back(static_cast<char>(hex_value(payload[i + 1]) * 16 + hex_value(payload[i + 2])));
        i += 2;
      } else {
        out.push_back(payload[i]);
      }
    }
    return out;
  }
  if (!ascii_iequal(encoding, "b")) return kDecline;
  // An encoded word holds no white space, which a body's base64 may.
  if (payload.find_first_of(" \t\r\n") != View::npos) return kDecline;
  // The payload is cut at the first "=", so the decoder gets the digits without their padding.
  std::optional<std::string> bytes = support::base64_decode(payload.substr(0, payload.find('=')));
  if (!bytes) return kDecline;
  return std::move(*bytes);
}

// Unstructured text: blank-separated words, each plain ASCII or a whole
// UTF-8 encoded word; blanks between two encoded words go.
Quick<std::string> decode_text(View text) {
  // Raw bytes of 0x80 and above are not read here; text beyond ASCII has to come as encoded words.
  if (!ascii(text)) return kDecline;
  std::string out;
  bool last_encoded = false;
  std::string gap;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t start = text.find_first_not_of(" \t", at);
    if (start == View::npos) {
      // Blanks at the end belong to no following word and are kept as they stand.
      out.append(text.substr(at));
      break;
    }
    gap.assign(text.substr(at, start - at));
    std::size_t end = text.find_first_of(" \t", start);
    if (end == View::npos) end = text.size();
    const View word = text.substr(start, end - start);
    // The length test also keeps the next `substr` sound: "=?=" both starts with "=?" and ends
    // with "?=", but its size minus 4 would wrap around.
    const bool encoded = word.starts_with("=?") && word.ends_with("?=") && word.size() > 4;
    if (encoded) {
      // For "=?utf-8?Q?a_b?=" the inner text is "utf-8?Q?a_b", with q1 at 5 and q2 at 7: charset
      // "utf-8", encoding "Q", payload "a_b", which decodes to "a b". A third "?" declines.
      const View inner = word.substr(2, word.size() - 4);
      const std::size_t q1 = inner.find('?');
      const std::size_t q2 = q1 == View::npos ? View::npos : inner.find('?', q1 + 1);
      if (q2 == View::npos || inner.find('?', q2 + 1) != View::npos) return kDecline;
      if (!ascii_iequal(inner.substr(0, q1), "utf-8")) return kDecline;
      if (!(last_encoded && out.size() > 0)) out.append(gap);
      auto decoded = q_or_b(inner.substr(q1 + 1, q2 - q1 - 1), inner.substr(q2 + 1));
      if (!decoded) return kDecline;
      out.append(*decoded);
    } else {
      // Something like an encoded word in the middle of a word, as in "x=?utf-8?Q?a?=", could be
      // read in more than one way, so it is not taken as plain text.
      if (word.find("=?") != View::npos) return kDecline;
      out.append(gap);
      out.append(word);
    }
    last_encoded = encoded;
    at = end;
  }
  // Text that lossy decoding would change is not valid UTF-8. The check waits for the whole
  // result, so a character whose bytes are split between two encoded words still passes.
  if (decode_utf8_lossy(out) != out) return kDecline;
  return out;
}

// The addresses of an address list: each mailbox's addr-spec, or nothing
// for an empty group.
Quick<std::vector<std::string>> addresses(View list) {
  if (!ascii(list)) return kDecline;
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  // False where the mailbox is not plainly one.
  auto finish_one = [&] {
    // `m` and later `addr` are views into `current`, so the address must be copied into `out`
    // before `current` is cleared.
    View m = trim(current);
    if (m.empty()) return false;
    // An empty group such as "undisclosed-recipients:;" succeeds but adds no address, so the list
    // returned can be empty for a field that is not.
    if (m.ends_with(": ;") || m.ends_with(":;")) {
      current.clear();
      return true;  // a name without a mailbox
    }
    // Groups with members are declined. In "team: a@x, b@x;" the comma splits off "team: a@x",
    // which has a colon and no "<", and that is enough to refuse.
    if (m.find(';') != View::npos || (m.find(':') != View::npos && m.find('<') == View::npos)) return false;
    // The last "<" is taken, because a quoted display name may hold one of its own.
    const std::size_t open = m.rfind('<');
    View addr = m;
    if (open != View::npos) {
      if (!m.ends_with('>')) return false;
      addr = trim(m.substr(open + 1, m.size() - open - 2));
    }
    if (addr.empty() || addr.find_first_of(" \t\"<>") != View::npos) return false;
    out.emplace_back(addr);
    current.clear();
    return true;
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    const char c = list[i];
    if (quoted) {
      // The backslash and the character after it are both kept, and the second is stepped over, so
      // an escaped quote does not end the quoted string and a comma after it does not split the
      // mailbox.
      if (c == '\\' && i + 1 < list.size()) {
        current.push_back(c);
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
      current.push_back(list[i]);
      continue;
    }
    // Comments and bracketed domain literals are left to the full reader. Inside quotes these
    // characters are ordinary and never get this far.
    if (c == '(' || c == '[') return kDecline;
    if (c == '"') quoted = true;
    if (c == ',') {
      if (!finish_one()) return kDecline;
      continue;
    }
    current.push_back(c);
  }
  if (quoted) return kDecline;
  // Blank text after the last comma is allowed, so "a@x," gives one address, while an empty item
  // between two commas makes `finish_one` refuse.
  if (!trim(current).empty() && !finish_one()) return kDecline;
  return out;
}

struct Parameters {
  std::string value;                                      // the type or disposition, lower-cased
  std::vector<std::pair<std::string, std::string>> list;  // lower-cased name, decoded value
  // Compares exactly, since the stored names are already lower-cased: callers must ask in lower
  // case. Null means the parameter is absent.
  const std::string* get(View name) const {
    for (const auto& [n, v] : list) {
      if (n == name) return &v;
    }
    return nullptr;
  }
};

// Gives raw bytes: "%C3%A9" becomes the two bytes C3 A9. The result may be invalid UTF-8, which
// `walk` checks for file names.
Quick<std::string> percent_decoded(View s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || hex_value(s[i + 1]) < 0 || hex_value(s[i + 2]) < 0) return kDecline;
    out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
    i += 2;
  }
  return out;
}

// One "name=value" of a header's parameters, a piece of a value that
// RFC 2231 may have cut into numbered, encoded pieces.
struct Piece {
  // Without its stars and number: "filename*0*" is stored as name "filename", number 0, encoded
  // true.
  std::string name;
  int number;  // -1: the whole value
  bool encoded;
  std::string value;
};

// The type or disposition before the first ";", lower-cased, and the
// pieces after it.
Quick<std::pair<std::string, std::vector<Piece>>> parameter_pieces(View text) {
  if (!ascii(text)) return kDecline;
  std::vector<Piece> pieces;
  std::size_t at = text.find(';');
  // Without a ";" `at` is npos, so the whole text is the value and the loop below does not run.
  std::string value_of_all = ascii_lower(trim(text.substr(0, at)));
  while (at != View::npos && at < text.size()) {
    ++at;
    const std::size_t eq = text.find('=', at);
    if (eq == View::npos) {
      // A lone ";" at the end, with only blanks after it, is accepted; a parameter without "=" is
      // not.
      if (!trim(text.substr(at)).empty()) return kDecline;
      break;
    }
    std::string name = ascii_lower(trim(text.substr(at, eq - at)));
    std::size_t i = eq + 1;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // A backslash is dropped and the next character taken literally, so an escaped quote goes
        // into the value without ending it.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value.push_back(text[i]);
      }
      if (i >= text.size()) return kDecline;
      // An encoded word inside a quoted value is not decoded here; taking it literally would give
      // a wrong file name.
      if (value.find("=?") != std::string::npos) return kDecline;
      ++i;
    } else {
      const std::size_t end = std::min(text.find(';', i), text.size());
      value = std::string(trim(text.substr(i, end - i)));
      i = end;
    }
    at = text.find(';', i);
    if (at == View::npos && !trim(text.substr(i)).empty()) return kDecline;
    Piece piece{name, -1, false, value};
    // The trailing star has to go first. In "filename*1*" it marks the encoding, and only once it
    // is removed does the remaining star introduce the number 1.
    if (piece.name.ends_with('*')) {
      piece.encoded = true;
      piece.name.pop_back();
    }
    if (const std::size_t star = piece.name.find('*'); star != std::string::npos) {
      const std::string number = piece.name.substr(star + 1);
      // At most three digits, so `stoi` can neither throw nor overflow.
      if (number.empty() || number.size() > 3 || !std::all_of(number.begin(), number.end(), ::isdigit)) return kDecline;
      piece.number = std::stoi(number);
      piece.name.resize(star);
    }
    pieces.push_back(std::move(piece));
  }
  return std::make_pair(std::move(value_of_all), std::move(pieces));
}

// The value of one parameter from its pieces: a whole one, or numbered
// pieces joined in order; an encoded one in UTF-8 only.
Quick<std::string> joined_value(std::vector<const Piece*> parts) {
  std::string value;
  // A single whole value, with or without encoding. Everything else must be a full run of numbered
  // pieces and falls through to the join.
  if (parts.size() == 1 && parts[0]->number < 0) {
    value = parts[0]->value;
    if (parts[0]->encoded) {
      // An encoded value reads charset'language'text: "utf-8'en'a%20b" gives "a b". The language
      // is skipped, and a value with fewer than two quotes is declined.
      const std::size_t a = value.find('\''), b = a == std::string::npos ? a : value.find('\'', a + 1);
      if (b == std::string::npos || !ascii_iequal(View(value).substr(0, a), "utf-8")) return kDecline;
      return percent_decoded(View(value).substr(b + 1));
    }
    return value;
  }
  std::sort(parts.begin(), parts.end(), [](const Piece* x, const Piece* y) { return x->number < y->number; });
  for (std::size_t k = 0; k < parts.size(); ++k) {
    // After the sort the numbers must be exactly 0, 1, 2 and so on. This refuses gaps and
    // duplicates, and also a whole value (-1) given beside numbered pieces or twice, since -1
    // sorts first and is not 0.
    if (parts[k]->number != static_cast<int>(k)) return kDecline;
    View v = parts[k]->value;
    // Only piece 0 carries the charset and language. With "filename*0*=utf-8''a%20" and
    // "filename*1=b.txt" the first gives "a ", the second is added as it is, and the result is "a
    // b.txt".
    if (parts[k]->encoded && k == 0) {
      const std::size_t a = v.find('\''), b = a == View::npos ? a : v.find('\'', a + 1);
      if (b == View::npos || !ascii_iequal(v.substr(0, a), "utf-8")) return kDecline;
      v = v.substr(b + 1);
    }
    if (!parts[k]->encoded) {
      value += v;
    } else if (auto decoded = percent_decoded(v)) {
      value += *decoded;
    } else {
      return kDecline;
    }
  }
  return value;
}

Quick<Parameters> parameters(View text) {
  auto pieces = parameter_pieces(text);
  if (!pieces) return kDecline;
  Parameters out;
  out.value = std::move(pieces->first);
  // Distinct names in the order they first appear. The pieces of one name may be mixed with those
  // of another, so each name then gathers its own from the whole list.
  std::vector<std::string> names;
  for (const Piece& p : pieces->second) {
    if (std::find(names.begin(), names.end(), p.name) == names.end()) names.push_back(p.name);
  }
  for (const std::string& name : names) {
    std::vector<const Piece*> parts;
    for (const Piece& p : pieces->second) {
      if (p.name == name) parts.push_back(&p);
    }
    auto value = joined_value(std::move(parts));
    if (!value) return kDecline;
    out.list.emplace_back(name, std::move(*value));
  }
  return out;
}

// The entity's body with its transfer encoding undone. No field, or an identity encoding, copies
// the body unchanged; an encoding not handled here declines.
Quick<std::string> content_bytes(const Entity& e) {
  const std::string* encoding = e.get("Content-Transfer-Encoding");
  const std::string how = encoding ? ascii_lower(trim(*encoding)) : std::string();
  const View body = e.body;
  if (how.empty() || how == "7bit" || how == "8bit" || how == "binary") return std::string(body);
  std::string out;
  out.reserve(body.size());
  if (how == "base64") {
    std::optional<std::string> decoded = support::base64_decode(body);
    if (!decoded) return kDecline;
    return std::move(*decoded);
  }
  if (how == "quoted-printable") {
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] != '=') {
        // The text up to the next escape, at once.
        const std::size_t end = std::min(body.find('=', i), body.size());
        out.append(body.substr(i, end - i));
        // The loop's own `++i` then lands on the "=" or on the end of the body.
        i = end - 1;
      } else if (body.substr(i + 1, 2) == "\r\n") {
        i += 2;  // a soft break
      } else if (body.substr(i + 1, 1) == "\n") {
        i += 1;
      } else if (i + 2 < body.size() && hex_value(body[i + 1]) >= 0 && hex_value(body[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hex_value(body[i + 1]) * 16 + hex_value(body[i + 2])));
        i += 2;
      } else {
        return kDecline;
      }
    }
    return out;
  }
  return kDecline;
}

// The parts of a multipart body between its boundary lines.
Quick<std::vector<View>> split_parts(View body, View boundary) {
  if (boundary.empty()) return kDecline;
  std::vector<View> parts;
  const std::string dash = "--" + std::string(boundary);
  std::size_t at = 0;
  // Unset until the first boundary line, so any text before that line is passed over and belongs
  // to no part.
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
      // Anything but blanks after the boundary makes the line ordinary text: with boundary "b1",
      // the line "--b1x" leaves "x" and separates nothing.
      if (trim(rest).empty()) {
        if (start) {
          // The line end before a boundary belongs to the boundary.
          std::size_t stop = at;
          // For "abc\r\n--b1" the part is "abc". Both tests against `*start` keep `stop` from
          // moving before the part when it is empty.
          if (stop > *start && body[stop - 1] == '\n') --stop;
          if (stop > *start && body[stop - 1] == '\r') --stop;
          parts.push_back(body.substr(*start, stop - *start));
        }
        // Text after the closing boundary is never looked at.
        if (closing) return parts;
        start = std::min(end + 1, body.size());
      }
    }
    if (end == body.size()) break;
    at = end + 1;
  }
  return kDecline;  // no closing boundary: the full reader knows what to make of it
}

class QuickReader {
 public:
  // Summarises one message, the outer one or an embedded one, and calls itself through `walk` for
  // each message/rfc822 part. `depth` counts that nesting and bounds the recursion; the nesting of
  // multiparts is counted apart and starts at 0 again in each message.
  Quick<MailSummary> message(View text, std::size_t depth) {
    if (depth > 8) return kDecline;
    const Quick<Entity> e = split_entity(text);
    if (!e) return kDecline;
    MailSummary s;
    if (e->get("Sender")) return kDecline;
    // `Entity::get` would use the first of several and ignore the rest, so a repeated field is
    // declined. To, Cc and Bcc are counted in `recipients` instead.
    for (const char* once : {"From", "Reply-To", "Subject", "Content-Type"}) {
      if (std::count_if(e->fields.begin(), e->fields.end(),
                        [&](const Field& f) { return ascii_iequal(f.name, once); }) > 1) {
        return kDecline;
      }
    }
    if (const std::string* subject = e->get("Subject")) {
      auto text = decode_text(*subject);
      if (!text) return kDecline;
      s.subject = strip_subject_prefix(*text);
    } else {
      s.subject = strip_subject_prefix(std::string());
    }
    if (!senders(*e, s) || !recipients(*e, s)) return kDecline;
    // One `Walk` serves all the parts of this message, so that only its first plain text is the
    // body. An embedded message gets its own and cannot supply the outer body.
    Walk w;
    if (!walk(*e, w, s, depth, 0)) return kDecline;
    // With no plain part `s.body` is left unset by this function, even where there is an HTML one.
    if (w.plain) s.body = text_hash(*w.plain);
    // Called last, when the addresses, attachments, embedded messages and body hash have all been
    // gathered.
    finish_summary(s);
    return s;
  }

 private:
  struct Walk {
    // An optional, so that an empty plain part counts as found and differs from having none.
    std::optional<std::string> plain;
    bool html = false;
  };

  // From and Reply-To; false to decline.
  static bool senders(const Entity& e, MailSummary& s) {
    if (const std::string* from = e.get("From")) {
      const auto list = addresses(*from);
      if (!list) return false;
      if (!list->empty()) {
        // Only the first From mailbox counts and it must hold an "@"; in Reply-To and the
        // recipient fields an address without one is skipped instead of declining the mail.
        if (list->front().find('@') == std::string::npos) return false;
        s.from = ascii_lower(list->front());
        // This address stands for no sender, so the summary shows none. The comparison is with the
        // lower-cased address.
        if (s.from == mail::kNoSenderAddress) s.from.reset();
      }
    }
    if (const std::string* reply_to = e.get("Reply-To")) {
      const auto list = addresses(*reply_to);
      if (!list) return false;
      for (const std::string& a : *list) {
        if (a.find('@') != std::string::npos) s.reply_to.push_back(ascii_lower(a));
      }
    }
    return true;
  }

  // To, Cc and Bcc, each at most once; false to decline.
  static bool recipients(const Entity& e, MailSummary& s) {
    const std::pair<const char*, std::int32_t> kinds[] = {
        {"To", tag::kRecipientTo}, {"Cc", tag::kRecipientCc}, {"Bcc", tag::kRecipientBcc}};
    for (const auto& [name, type] : kinds) {
      std::size_t seen = 0;
      for (const Field& f : e.fields) {
        if (!ascii_iequal(f.name, name)) continue;
        // Counts the fields themselves, so a second To declines even if the first was an empty
        // group.
        if (++seen > 1) return false;
        const auto list = addresses(f.value);
        if (!list) return false;
        for (const std::string& a : *list) {
          if (a.find('@') != std::string::npos) s.recipients.emplace_back(type, ascii_lower(a));
        }
      }
    }
    return true;
  }

  // The plain text of a text/plain part the first time one comes; false to decline.
  static bool plain_text(const Parameters& type, std::string bytes, Walk& w) {
    const std::string* charset = type.get("charset");
    // A missing charset is read as UTF-8. A part labelled us-ascii must really hold only bytes
    // below 0x80.
    const bool utf8 =
        !charset || ascii_iequal(*charset, "utf-8") || (ascii_iequal(*charset, "us-ascii") && ascii(bytes));
    // Zero bytes and ill-formed UTF-8 decline, as does a leading byte order mark below, so the
    // text hashed in `message` is the part's bytes unchanged.
    if (!utf8 || bytes.find('\0') != std::string::npos || decode_utf8_lossy(bytes) != bytes) return false;
    if (bytes.starts_with("\xEF\xBB\xBF")) return false;
    w.plain = std::move(bytes);
    return true;
  }

  // One entity and the parts below it; false to decline.
  bool walk(const Entity& e, Walk& w, MailSummary& s, std::size_t depth, std::size_t level) {
    // `level` grows by one for each multipart inside another, which bounds the recursion here.
    if (level >= mail::kMaxMimeDepth) return false;
    const std::string* type_field = e.get("Content-Type");
    // A part without a Content-Type is taken as text/plain with no parameters, hence no charset.
    const Quick<Parameters> type = type_field ? parameters(*type_field) : Parameters{"text/plain", {}};
    if (!type || type->value.find('/') == std::string::npos) return false;
    if (type->value.starts_with("multipart/")) {
      const std::string* boundary = type->get("boundary");
      if (!boundary) return false;
      const auto parts = split_parts(e.body, *boundary);
      if (!parts) return false;
      for (View part : *parts) {
        // The parts are views into the body of `e`, so nothing is copied until a leaf is decoded.
        const auto entity = split_entity(part);
        if (!entity || !walk(*entity, w, s, depth, level + 1)) return false;
      }
      return true;
    }
    if (type->value == "message/rfc822") {
      const auto bytes = content_bytes(e);
      if (!bytes) return false;
      // The embedded message is read from the decoded copy in `bytes`, which has to stay alive for
      // the whole call because its entities point into it.
      auto embedded = message(*bytes, depth + 1);
      if (!embedded) return false;
      s.embedded.push_back(std::move(*embedded));
      return true;
    }
    if (type->value.starts_with("message/")) return false;
    // The full reader makes a winmail.dat's contents the message's own.
    if (type->value == "application/ms-tnef" || type->value == "application/vnd.ms-tnef") return false;
    const std::string* disposition_field = e.get("Content-Disposition");
    const Quick<Parameters> disposition = disposition_field ? parameters(*disposition_field) : Parameters{};
    if (!disposition) return false;
    const bool attachment = disposition->value == "attachment";
    const std::string* filename = disposition->get("filename");
    // The disposition's file name wins; the "name" of the Content-Type is used only when there is
    // no file name at all.
    if (!filename) filename = type->get("name");
    const std::string name = filename ? std::string(trim(*filename)) : std::string();
    if (decode_utf8_lossy(name) != name) return false;
    // Decoded before the kind of part is known, so a broken encoding declines the mail even in an
    // HTML part whose bytes are not used.
    Quick<std::string> bytes = content_bytes(e);
    if (!bytes) return false;
    // Only an unnamed text part not marked as an attachment can be a body. A second one of the
    // same kind fails the tests inside, reaches the check for an empty name and declines, while a
    // named text part is listed as an attachment.
    if (!attachment && name.empty() && type->value.starts_with("text/")) {
      if (type->value == "text/plain" && !w.plain) return plain_text(*type, std::move(*bytes), w);
      if (type->value == "text/html" && !w.html) {
        w.html = true;
        return true;
      }
    }
    // A part without a name gets one the full reader makes up: it knows how.
    if (name.empty()) return false;
    // Attachments are compared by name and by the hash of their decoded bytes, so the transfer
    // encoding chosen makes no difference.
    s.attachments.emplace_back(name, sha256_of({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()}));
    return true;
  }
};

}  // namespace

// An empty result means that the full reader must be asked; it does not say that the mail is
// damaged.
std::optional<MailSummary> quick_summary(std::span<const std::uint8_t> eml) {
  View text(reinterpret_cast<const char*>(eml.data()), eml.size());
  // With a line end first, `split_entity` would find no headers and take all the rest as body.
  if (text.empty() || text.front() == '\r' || text.front() == '\n') return std::nullopt;
  auto summary = QuickReader().message(text, 0);
  if (!summary) return std::nullopt;
  return std::move(*summary);
}

}  // namespace pst::engine
