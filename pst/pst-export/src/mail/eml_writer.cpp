#include "pst/export/mail/eml_writer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <span>
#include <string_view>

#include "pst/format/filetime.h"
#include "pst/mail/rtf_html.h"
#include "support/ascii.h"
#include "support/base64.h"
#include "support/code_pages.h"

// The message is written straight into one string, front to back: building
// a MIME object tree first and serialising it cost more than half of an
// export's time.
namespace pst::mail {
namespace {

using support::ascii_iequal;
using support::hex_digit;
using support::HexCase;

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFoldAt = 76;  // a header line is folded before it grows past this
// An encoded word's length before its end: a word and the field's name
// still fit a line.
constexpr std::size_t kWordChars = 60;

bool starts_with_header_field(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] > ' ' && line[i] < 0x7F && line[i] != ':') ++i;
  return i > 0 && i < line.size() && line[i] == ':';
}

std::string_view field_name(std::string_view line) { return line.substr(0, line.find(':')); }

// The fields the body written here describes: the message's own give way.
bool mime_field(std::string_view name) {
  for (std::string_view mime : {"Content-Type", "Content-Transfer-Encoding", "Content-Disposition", "Content-ID",
                                "Content-Description", "MIME-Version"}) {
    if (ascii_iequal(name, mime)) return true;
  }
  return false;
}

// The transport headers from their first header field to their first empty
// line, with CRLF line ends and without the MIME fields; the names of the
// fields kept go to `names`. Exchange puts a line of its own ("Microsoft
// Mail Internet Headers Version 2.0") first. A line that is neither a field
// nor the continuation of one is left out, and so are the continuations of
// a field left out.
std::string header_block(std::string_view headers, std::vector<std::string_view>& names) {
  std::string out;
  bool started = false, keeping = false;
  std::size_t at = 0;
  while (at < headers.size()) {
    std::size_t end = headers.find('\n', at);
    if (end == std::string_view::npos) end = headers.size();
    std::string_view line = headers.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = end + 1;
    if (started && line.empty()) break;
    if (starts_with_header_field(line)) {
      started = true;
      keeping = !mime_field(field_name(line));
      if (keeping) names.push_back(field_name(line));
    } else if (!started || !(line.front() == ' ' || line.front() == '\t') ||
               line.find_first_not_of(" \t") == std::string_view::npos) {
      keeping = false;
      continue;
    }
    const bool controls = std::any_of(line.begin(), line.end(), [](char c) {
      return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F;
    });
    if (keeping && !controls) out.append(line).append("\r\n");
  }
  return out;
}

std::string angle_free(std::string_view id) {
  while (!id.empty() && (id.front() == '<' || id.front() == ' ')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == '>' || id.back() == ' ')) id.remove_suffix(1);
  return std::string(id);
}

// Text that goes into a header as it is: control characters (line ends
// above all) become blanks, so no value can end its field early.
std::string header_safe(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return out;
}

// Base64 in lines of 76 characters, each ended by CRLF.
void base64_body(std::string& out, std::span<const std::uint8_t> bytes) {
  out.reserve(out.size() + bytes.size() / 57 * 78 + 80);
  for (std::size_t at = 0; at < bytes.size(); at += 57) {
    support::append_base64(out, bytes.subspan(at, std::min<std::size_t>(57, bytes.size() - at)));
    out.append("\r\n");
  }
}

// Quoted-printable with CRLF hard line breaks. A bare CR is encoded, white
// space before a line break too, and "From " at the start of a line, so an
// MBOX has nothing to escape in it. A text without a last line end ends in
// a soft break, so that it keeps that lack wherever it is put.
void quoted_printable(std::string& out, std::span<const std::uint8_t> bytes) {
  out.reserve(out.size() + bytes.size() + bytes.size() / 8 + 8);
  std::size_t line = 0;
  auto put = [&](const char* token, std::size_t n) {
    if (line + n > 75) {
      out.append("=\r\n");
      line = 0;
    }
    out.append(token, n);
    line += n;
  };
  auto encoded = [&](std::uint8_t c) {
    const char token[3] = {'=', hex_digit(c >> 4, HexCase::Upper), hex_digit(c, HexCase::Upper)};
    put(token, 3);
  };
  const std::size_t n = bytes.size();
  const auto before_break = [&](std::size_t i) {
    return i + 1 == n || bytes[i + 1] == '\n' || (bytes[i + 1] == '\r' && i + 2 < n && bytes[i + 2] == '\n');
  };
  // A character that goes as it is wherever it stands but at a line's start.
  const auto literal = [&](std::size_t i) {
    const std::uint8_t c = bytes[i];
    return (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !before_break(i));
  };
  // Text is mostly such characters: a run of them is copied a line's room
  // at a time, as putting them one by one would lay them out.
  const auto literal_run = [&](std::size_t from, std::size_t to) {
    while (from < to) {
      if (line >= 75) {
        out.append("=\r\n");
        line = 0;
      }
      const std::size_t take = std::min(to - from, 75 - line);
      out.append(reinterpret_cast<const char*>(bytes.data()) + from, take);
      line += take;
      from += take;
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t c = bytes[i];
    if (c == '\n' || (c == '\r' && i + 1 < n && bytes[i + 1] == '\n')) {
      if (c == '\r') ++i;
      out.append("\r\n");
      line = 0;
    } else if ((c == ' ' || c == '\t') && before_break(i)) {
      encoded(c);
    } else if (literal(i) && !(c == 'F' && line == 0 && i + 4 < n && bytes[i + 1] == 'r' && bytes[i + 2] == 'o' &&
                               bytes[i + 3] == 'm' && bytes[i + 4] == ' ')) {
      // Past its first character a run never stands at a line's start
      // (a soft break puts a character after it), so no "From " needs care.
      std::size_t end = i + 1;
      while (end < n && literal(end)) ++end;
      literal_run(i, end);
      i = end - 1;
    } else {
      encoded(c);
    }
  }
  if (n > 0 && bytes[n - 1] != '\n') out.append("=\r\n");
}

bool printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// `text` a byte at a time as `literal` gives it, or as `escape` and two
// hex digits where that gives '\0', handed to `piece` in pieces of at most
// `max` characters that never split a character.
template <class Literal, class Piece>
void encode_pieces(std::string_view text, char escape, Literal&& literal, std::size_t max, Piece&& piece) {
  std::string current, character;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t n = std::min<std::size_t>(text.size() - i, lead >= 0xF0   ? 4
                                                                 : lead >= 0xE0 ? 3
                                                                 : lead >= 0xC0 ? 2
                                                                                : 1);
    character.clear();
    for (std::size_t k = i; k < i + n; ++k) {
      const auto c = static_cast<unsigned char>(text[k]);
      if (const char as = literal(c); as != '\0') {
        character.push_back(as);
      } else {
        character.push_back(escape);
        character.push_back(hex_digit(c >> 4, HexCase::Upper));
        character.push_back(hex_digit(c, HexCase::Upper));
      }
    }
    if (!current.empty() && current.size() + character.size() > max) {
      piece(current);
      current.clear();
    }
    current += character;
    i += n;
  }
  if (!current.empty()) piece(current);
}

// One header field being written: folded at blanks before it grows past
// `kFoldAt`, never inside a word.
class Field {
 public:
  Field(std::string& out, std::string_view name) : out_(out) {
    out_.append(name).append(":");
    line_ = name.size() + 1;
  }
  ~Field() { out_.append("\r\n"); }
  Field(const Field&) = delete;
  Field& operator=(const Field&) = delete;

  // A word, after a blank (or after a fold where the line is full).
  void word(std::string_view text) {
    if (line_ > 1 && line_ + 1 + text.size() > kFoldAt) {
      out_.append("\r\n");
      line_ = 0;
    }
    out_.push_back(' ');
    out_.append(text);
    line_ += 1 + text.size();
  }
  // Text joined to the word before it, without a blank.
  void join(std::string_view text) {
    out_.append(text);
    line_ += text.size();
  }

  // Text as RFC 2047 encoded words (UTF-8, "Q" encoding), each after a
  // blank; blanks between encoded words do not belong to the text they
  // carry. Not base64: readers that join neighbouring words before decoding
  // them stop at the padding of the first.
  void encoded(std::string_view text) {
    auto q = [](unsigned char c) -> char {
      if (c == ' ') return '_';
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         std::string_view("!*+-/").find(static_cast<char>(c)) != std::string_view::npos;
      return plain ? static_cast<char>(c) : '\0';
    };
    encode_pieces(text, '=', q, kWordChars - 12, [&](const std::string& piece) { word("=?utf-8?q?" + piece + "?="); });
  }

  // Unstructured text (a subject): its words as they are where that is
  // safe and they fit a line, else all of it encoded.
  void unstructured(std::string_view text) {
    bool plain = printable_ascii(text) && text.find("=?") == std::string_view::npos;
    for (std::size_t at = 0; plain && at < text.size();) {
      const std::size_t blank = std::min(text.find(' ', at), text.size());
      plain = blank - at < 900;
      at = blank + 1;
    }
    if (!plain) {
      encoded(text);
      return;
    }
    // Folding goes before a blank of the text itself, so unfolding gives it back.
    out_.push_back(' ');
    ++line_;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find(' ', at + 1);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view piece = text.substr(at, end - at);
      // A blank alone does not start a line: the line would hold nothing else.
      if (at > 0 && piece.size() > 1 && line_ + piece.size() > kFoldAt) {
        out_.append("\r\n");
        line_ = 0;
      }
      out_.append(piece);
      line_ += piece.size();
      at = end;
    }
  }

 private:
  std::string& out_;
  std::size_t line_ = 0;
};

bool atext(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// A display name as a phrase: atoms as they are, other printable ASCII as
// a quoted string, anything else encoded. Control characters become
// blanks: a name is no place for a line end, even an encoded one.
void phrase(Field& field, std::string_view raw) {
  const std::string safe = header_safe(raw);
  const std::string_view name(safe);
  if (!printable_ascii(name) || name.find("=?") != std::string_view::npos || name.size() > 200) {
    field.encoded(name);
    return;
  }
  bool atoms = true;
  for (std::size_t at = 0; atoms && at <= name.size();) {
    const std::size_t blank = std::min(name.find(' ', at), name.size());
    atoms = blank > at && std::all_of(name.begin() + static_cast<std::ptrdiff_t>(at),
                                      name.begin() + static_cast<std::ptrdiff_t>(blank), atext);
    at = blank + 1;
  }
  if (atoms) {
    for (std::size_t at = 0; at < name.size();) {
      const std::size_t blank = std::min(name.find(' ', at), name.size());
      field.word(name.substr(at, blank - at));
      at = blank + 1;
    }
    return;
  }
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  field.word(quoted);
}

void address_field(std::string& out, std::string_view name, const std::vector<MailAddress>& list) {
  Field field(out, name);
  bool first = true;
  for (const MailAddress& a : list) {
    if (!first) field.join(",");
    first = false;
    if (!a.email) {
      // A name without an address is a group of no one: it keeps the name
      // and promises no mailbox.
      phrase(field, a.name.empty() ? std::string_view("unknown") : std::string_view(a.name));
      field.join(": ;");
    } else if (a.name.empty()) {
      field.word(header_safe(*a.email));
    } else {
      phrase(field, a.name);
      field.word("<" + header_safe(*a.email) + ">");
    }
  }
}

// An identifier (Message-ID and the like) as "<id>".
void id_field(std::string& out, std::string_view name, std::string_view id) {
  Field field(out, name);
  field.word("<" + header_safe(angle_free(id)) + ">");
}

// Text given whole (References): its blank-separated words.
void words_field(std::string& out, std::string_view name, std::string_view text) {
  Field field(out, name);
  const std::string safe = header_safe(text);
  std::string_view rest(safe);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    field.word(rest.substr(0, end));
    rest.remove_prefix(end);
  }
}

struct Civil {
  int year, month, day, hour, minute, second, weekday;  // weekday 0 Sunday
};

// A date as its UTC calendar parts; none outside the years 1601 to 9999.
std::optional<Civil> civil_of(std::uint64_t filetime) {
  const std::int64_t seconds = unix_seconds_from_filetime(filetime);
  std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const std::int64_t in_day = seconds - days * 86400;
  const int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2);
  if (year < 1601 || year > 9999) return std::nullopt;
  return Civil{
      static_cast<int>(year),        month,  day, static_cast<int>(in_day / 3600), static_cast<int>(in_day / 60 % 60),
      static_cast<int>(in_day % 60), weekday};
}

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A parameter of a Content-Type or Content-Disposition: a quoted string
// where the value is plain ASCII (and cannot be taken for an encoded
// word), else RFC 2231 (UTF-8, percent-encoded,
// cut into numbered pieces so that no line grows long).
void parameter(std::string& out, std::string_view name, std::string_view value) {
  const bool plain =
      value.size() <= 60 && value.find("=?") == std::string_view::npos &&
      std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
  if (plain) {
    out.append(";\r\n\t").append(name).append("=\"").append(value).append("\"");
    return;
  }
  std::size_t number = 0;
  auto percent = [](unsigned char c) -> char {
    return atext(static_cast<char>(c)) && c != '%' && c != '*' && c != '\'' ? static_cast<char>(c) : '\0';
  };
  encode_pieces(value, '%', percent, 60, [&](const std::string& piece) {
    out.append(";\r\n\t").append(name).append("*").append(std::to_string(number)).append("*=");
    if (number == 0) out.append("utf-8''");
    out.append(piece);
    ++number;
  });
  if (number == 0) out.append(";\r\n\t").append(name).append("*0*=utf-8''");
}

bool token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return c > ' ' && c < 0x7F && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
  });
}

// A MIME type that can go into a header as it is, else application/octet-stream.
std::string_view usable_type(const std::optional<std::string>& stored) {
  if (!stored) return "application/octet-stream";
  const std::string_view mime(*stored);
  const std::size_t slash = mime.find('/');
  if (slash == std::string_view::npos || !token(mime.substr(0, slash)) || !token(mime.substr(slash + 1))) {
    return "application/octet-stream";
  }
  return mime;
}

// Whether bytes can go as a 7bit body as they are: lines of at most 998
// octets, each ended by CRLF, of ASCII without NUL.
bool seven_bit_lines(std::span<const std::uint8_t> bytes) {
  std::size_t line = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint8_t c = bytes[i];
    if (c == 0 || c >= 0x80 || c == '\n') return false;
    if (c == '\r') {
      if (i + 1 >= bytes.size() || bytes[i + 1] != '\n') return false;
      ++i;
      line = 0;
    } else if (++line > 998) {
      return false;
    }
  }
  return true;
}

// A composite type allows no transfer encoding but 7bit, 8bit or binary
// (RFC 2045 6.4), and a reader parses its content as entities. A file of a
// message type that is no message of its own (a delivery report's
// message/delivery-status) goes as it is where its bytes allow; one that
// readers open as a message (encapsulates_message), or a multipart one,
// would put its bytes into the message's structure. Each goes as
// application/octet-stream in base64 where it cannot go as it is.
bool composite(std::string_view type) {
  const auto starts = [type](std::string_view major) {
    return type.size() > major.size() && ascii_iequal(type.substr(0, major.size()), major);
  };
  return starts("message/") || starts("multipart/");
}

// A message type whose content readers (GMime, Python's email) parse as a
// message of its own: a file of such a type would come back as an attached
// message, its name and bytes gone.
bool encapsulates_message(std::string_view type) {
  for (std::string_view t : {"message/rfc822", "message/rfc2822", "message/global", "message/news", "message/partial",
                             "message/external-body"}) {
    if (ascii_iequal(type, t)) return true;
  }
  return false;
}

bool carried_as_is(std::string_view type, std::span<const std::uint8_t> bytes) {
  return ascii_iequal(type.substr(0, std::min<std::size_t>(type.size(), 8)), "message/") &&
         !encapsulates_message(type) && seven_bit_lines(bytes);
}

bool html_names(const std::optional<HtmlBody>& html, const std::string& content_id) {
  if (!html || content_id.empty()) return false;
  const std::string_view text(reinterpret_cast<const char*>(html->bytes.data()), html->bytes.size());
  return text.find("cid:" + angle_free(content_id)) != std::string_view::npos;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One leaf of the MIME tree, to be written once its place is known.
struct Leaf {
  enum Kind : std::uint8_t { text, file, message } kind = text;
  std::string_view type;  // text: the subtype
  std::string_view charset;
  std::span<const std::uint8_t> bytes;
  std::string_view filename;
  const std::string* content_id = nullptr;
  const ExportedMessage* inner = nullptr;
  bool inline_part = false;

  static Leaf text_of(std::string_view subtype, std::string_view charset, std::span<const std::uint8_t> bytes) {
    Leaf l;
    l.type = subtype;
    l.charset = charset;
    l.bytes = bytes;
    return l;
  }
  static Leaf file_of(std::string_view type, std::span<const std::uint8_t> bytes, std::string_view filename) {
    Leaf l;
    l.kind = file;
    l.type = type;
    l.bytes = bytes;
    l.filename = filename;
    return l;
  }
};

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%016llx", static_cast<unsigned long long>(random()));
    stamp_ = stamp;
  }

  void message(const ExportedMessage& m) {
    std::vector<std::string_view> names;
    const std::string kept = m.transport_headers ? header_block(*m.transport_headers, names) : std::string();
    const bool from_transport = !kept.empty();
    auto lacks = [&](std::string_view name) {
      return std::none_of(names.begin(), names.end(), [&](std::string_view n) { return ascii_iequal(n, name); });
    };
    out_.append(kept);
    if (lacks("From")) {
      MailAddress from = m.from.value_or(MailAddress{});
      if (!from.email) from.email = std::string(kNoSenderAddress);
      address_field(out_, "From", {from});
    }
    // As stored, even where it only names the sender again.
    if (lacks("Reply-To") && !m.reply_to.empty()) address_field(out_, "Reply-To", m.reply_to);
    if (lacks("To") && !m.to.empty()) address_field(out_, "To", m.to);
    if (lacks("Cc") && !m.cc.empty()) address_field(out_, "Cc", m.cc);
    if (lacks("Bcc") && !m.bcc.empty()) address_field(out_, "Bcc", m.bcc);
    if (lacks("Subject")) Field(out_, "Subject").unstructured(m.subject);
    // Date is required; an item the store keeps no time for at all (a
    // contact may have none) is dated when its file is made.
    if (lacks("Date") && !(m.sent && date_field(*m.sent))) date_field(filetime_now());
    if (lacks("Message-ID") && m.message_id) id_field(out_, "Message-ID", *m.message_id);
    if (!from_transport) {
      if (m.in_reply_to) words_field(out_, "In-Reply-To", *m.in_reply_to);
      if (m.references) words_field(out_, "References", *m.references);
      if (m.importance == 2) out_.append("Importance: high\r\n");
      if (m.importance == 0) out_.append("Importance: low\r\n");
    }
    out_.append("MIME-Version: 1.0\r\n");
    body(m);
  }

 private:
  static std::uint64_t filetime_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count() + kFiletimeUnixEpochSeconds;
    return static_cast<std::uint64_t>(seconds) * kFiletimeTicksPerSecond;
  }

  bool date_field(std::uint64_t filetime) {
    const auto c = civil_of(filetime);
    if (!c) return false;
    char text[64];
    std::snprintf(text, sizeof text, "Date: %s, %d %s %04d %02d:%02d:%02d +0000\r\n", kDays[c->weekday], c->day,
                  kMonths[c->month - 1], c->year, c->hour, c->minute, c->second);
    out_.append(text);
    return true;
  }

  std::string boundary() { return "=_qb" + std::to_string(++parts_) + "_" + stamp_; }

  // A leaf's header fields, the empty line and its content.
  void leaf(const Leaf& l) {
    switch (l.kind) {
      case Leaf::text: {
        out_.append("Content-Type: text/").append(l.type).append("; charset=");
        if (token(l.charset)) {
          out_.append(l.charset);
        } else {
          out_.append("\"").append(header_safe(l.charset)).append("\"");
        }
        // Quoted-printable keeps a body's last line end, or its lack of one,
        // exact wherever the message is put (an MBOX adds one to every line);
        // a charset of wide characters is no text to it.
        const bool wide = l.charset.size() >= 6 && (ascii_iequal(l.charset.substr(0, 6), "utf-16") ||
                                                    ascii_iequal(l.charset.substr(0, 6), "utf-32"));
        out_.append(wide ? "\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                         : "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n");
        wide ? base64_body(out_, l.bytes) : quoted_printable(out_, l.bytes);
        return;
      }
      case Leaf::message:
        out_.append("Content-Type: message/rfc822\r\nContent-Disposition: attachment");
        if (!l.filename.empty()) parameter(out_, "filename", l.filename);
        out_.append("\r\n\r\n");
        message(*l.inner);  // its boundaries count on from this message's
        return;
      case Leaf::file:
        out_.append("Content-Type: ").append(l.type);
        parameter(out_, "name", l.filename);
        out_.append("\r\nContent-Disposition: ").append(l.inline_part ? "inline" : "attachment");
        parameter(out_, "filename", l.filename);
        out_.append("\r\n");
        if (l.content_id) out_.append("Content-ID: <").append(header_safe(angle_free(*l.content_id))).append(">\r\n");
        if (composite(l.type)) {
          out_.append("Content-Transfer-Encoding: 7bit\r\n\r\n");
          out_.append(reinterpret_cast<const char*>(l.bytes.data()), l.bytes.size());
          return;
        }
        out_.append("Content-Transfer-Encoding: base64\r\n\r\n");
        base64_body(out_, l.bytes);
        return;
    }
  }

  // A multipart of `count` parts, each written by `part(i)`.
  template <class Part>
  void multipart(std::string_view subtype, std::string_view type_parameter, std::size_t count, Part&& part) {
    const std::string b = boundary();
    out_.append("Content-Type: multipart/").append(subtype).append(";\r\n\tboundary=\"").append(b).append("\"");
    if (!type_parameter.empty()) out_.append(";\r\n\ttype=\"").append(type_parameter).append("\"");
    out_.append("\r\n\r\n");
    for (std::size_t i = 0; i < count; ++i) {
      out_.append("--").append(b).append("\r\n");
      part(i);
      out_.append("\r\n");
    }
    out_.append("--").append(b).append("--\r\n");
  }

  void body(const ExportedMessage& m) {
    std::vector<Leaf> alternatives;
    if (m.body) alternatives.push_back(Leaf::text_of("plain", "utf-8", bytes_of(*m.body)));
    if (m.html) {
      alternatives.push_back(
          Leaf::text_of("html", support::charset_of_codepage(m.html->codepage).value_or("utf-8"), m.html->bytes));
    }
    // An RTF-only body gives what it was made from (HTML or text), else its
    // own text, as the body too: a reader of the file sees the message's text.
    std::optional<EncapsulatedBody> inside;
    if (!m.body && !m.html && m.rtf) inside = rtf_body_text(*m.rtf);
    if (inside) alternatives.push_back(Leaf::text_of(inside->html ? "html" : "plain", "utf-8", bytes_of(inside->text)));
    if (alternatives.empty()) alternatives.push_back(Leaf::text_of("plain", "utf-8", {}));

    std::vector<Leaf> related, mixed;
    for (const ExportedAttachment& a : m.attachments) {
      if (!a.embedded.empty()) {
        Leaf l;
        l.kind = Leaf::message;
        l.filename = a.filename;
        l.inner = &a.embedded.front();
        mixed.push_back(l);
        continue;
      }
      std::string_view type = usable_type(a.mime);
      if (composite(type) && !carried_as_is(type, a.data)) type = "application/octet-stream";
      Leaf l = Leaf::file_of(type, a.data, a.filename);
      l.content_id = a.content_id ? &*a.content_id : nullptr;
      l.inline_part = a.content_id && html_names(m.html, *a.content_id);
      (l.inline_part ? related : mixed).push_back(l);
    }
    if (m.rtf) mixed.push_back(Leaf::file_of("application/rtf", *m.rtf, "message.rtf"));

    auto alternative = [&] {
      if (alternatives.size() == 1) return leaf(alternatives.front());
      multipart("alternative", {}, alternatives.size(), [&](std::size_t i) { leaf(alternatives[i]); });
    };
    auto with_related = [&] {
      if (related.empty()) return alternative();
      const std::string_view type = m.html && m.body ? "multipart/alternative" : "text/html";
      multipart("related", type, related.size() + 1,
                [&](std::size_t i) { i == 0 ? alternative() : leaf(related[i - 1]); });
    };
    if (mixed.empty()) return with_related();
    multipart("mixed", {}, mixed.size() + 1, [&](std::size_t i) { i == 0 ? with_related() : leaf(mixed[i - 1]); });
  }

  std::string& out_;
  std::string stamp_;  // random, so that no text a part carries holds a boundary
  std::size_t parts_ = 0;
};

}  // namespace

bool written_as_lines(const std::optional<std::string>& mime, std::span<const std::uint8_t> bytes) {
  const std::string_view type = usable_type(mime);
  return composite(type) && carried_as_is(type, bytes);
}

bool read_as_lines(const std::optional<std::string>& mime) {
  const std::string_view type = usable_type(mime);
  return composite(type) && ascii_iequal(type.substr(0, 8), "message/");
}

std::string write_eml(const ExportedMessage& m) {
  std::string out;
  std::size_t size = 1024 + (m.body ? m.body->size() * 11 / 10 : 0) + (m.html ? m.html->bytes.size() * 11 / 10 : 0);
  for (const ExportedAttachment& a : m.attachments) size += a.data.size() * 137 / 100 + 512;
  out.reserve(size);
  Writer(out).message(m);
  return out;
}

KeptHeaders kept_transport_headers(std::string_view headers) {
  std::vector<std::string_view> names;
  KeptHeaders out;
  out.block = header_block(headers, names);
  out.names.assign(names.begin(), names.end());
  return out;
}

std::string mboxrd_entry(const ExportedMessage& message, std::string_view eml) {
  std::string sender = message.from && message.from->email ? *message.from->email : "MAILER-DAEMON";
  std::erase_if(sender, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
  if (sender.empty()) sender = "MAILER-DAEMON";
  char date[64] = "Thu Jan  1 00:00:00 1970";
  if (message.sent) {
    if (const auto c = civil_of(*message.sent)) {
      std::snprintf(date, sizeof date, "%s %s %2d %02d:%02d:%02d %d", kDays[c->weekday], kMonths[c->month - 1], c->day,
                    c->hour, c->minute, c->second, c->year);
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
