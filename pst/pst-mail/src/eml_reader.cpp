#include "pst/mail/eml_reader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pst/format/messaging/properties.h"
#include "pst/format/messaging/tags.h"
#include "pst/format/utf.h"
#include "pst/mail/gmime_support.h"
#include "pst/mail/one_off.h"
#include "pst/mail/tnef_reader.h"
#include "support/ascii.h"
#include "support/code_pages.h"
#include "support/utf16.h"

namespace pst::mail {
namespace {

using support::ascii_iequal;

using Bytes = std::vector<std::uint8_t>;

MailError not_mail(std::string reason) { return MailError{"PST-E007", std::move(reason)}; }

// `text` as UTF-8, each ill-formed sequence as U+FFFD; an ASCII run is
// taken as it is, without decoding.
std::string valid_utf8(std::string_view text) {
  std::size_t ascii = 0;
  while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
  if (ascii == text.size()) return std::string(text);
  const auto* rest = reinterpret_cast<const std::uint8_t*>(text.data()) + ascii;
  std::string out(text.substr(0, ascii));
  out += decode_utf8_lossy(std::span<const std::uint8_t>(rest, text.size() - ascii));
  return out;
}

std::string valid_utf8(const char* text) { return text ? valid_utf8(std::string_view(text)) : std::string(); }

std::string trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A header's value unfolded and trimmed; none when absent or blank.
std::optional<std::string> header(GMimeObject* object, const char* name) {
  const char* raw = g_mime_object_get_header(object, name);
  if (!raw) return std::nullopt;
  std::string value = trim(valid_utf8(gm::take_string(g_mime_utils_header_unfold(raw)).c_str()));
  if (value.empty()) return std::nullopt;
  return value;
}

// The header block of the input: up to its first empty line.
std::string_view header_block(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::size_t line_end = end == std::string_view::npos ? text.size() : end;
    std::string_view line = text.substr(at, line_end - at);
    if (line.empty() || line == "\r") return text.substr(0, at);
    at = line_end == text.size() ? line_end : line_end + 1;
  }
  return text;
}

// Whether the first line reads as a header field: a name of printable ASCII
// without a colon, then a colon.
bool starts_with_header_field(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] > ' ' && text[i] < 0x7F && text[i] != ':') ++i;
  return i > 0 && i < text.size() && text[i] == ':';
}

struct Mailbox {
  std::string name;
  std::string address;
};

// Calls `take` with each mailbox of the list, in order, a group's members in
// its place; a mailbox with neither name nor address is none. `take`
// returns false to stop. The mailboxes are read straight from GMime's list:
// a header of many thousands of addresses is not held twice.
template <class Take>
bool each_mailbox(InternetAddressList* list, Take&& take, int depth = 0) {
  if (!list || depth > 4) return true;
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      if (!each_mailbox(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), take, depth + 1)) return false;
    } else if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      // GMime keeps the line breaks a long header was folded at inside a
      // display name: unfolded, "3CX\r\n Exchange Connector" reads as one
      // line, as the header means it.
      const char* name = internet_address_get_name(a);
      Mailbox m{trim(valid_utf8(name ? gm::take_string(g_mime_utils_header_unfold(name)).c_str() : nullptr)),
                trim(valid_utf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a))))};
      if (m.name.empty() && m.address.empty()) continue;
      if (!take(std::move(m))) return false;
    }
  }
  return true;
}

std::optional<Mailbox> first_mailbox(InternetAddressList* list) {
  std::optional<Mailbox> first;
  each_mailbox(list, [&first](Mailbox&& m) {
    first = std::move(m);
    return false;
  });
  return first;
}

// A part's content read piece by piece, as GMime writes it out
// (g_mime_data_wrapper_write_to_stream): its transfer encoding undone and,
// with `from_charset`, converted from it to UTF-8 where iconv knows it. A
// large body is then never held whole beside what is made of it. A piece of up to
// `kPiece` bytes ends before the last byte of its last three that can begin
// a character (not 0x80-0xBF), else at its end, where no sequence (four
// bytes at most) can still be open: decoding UTF-8 piece by piece then gives
// what decoding it whole gives. `take` returns false to stop.
constexpr std::size_t kPiece = 64 << 10;

template <class Take>
void read_content(GMimeDataWrapper* content, const char* from_charset, Take&& take) {
  GMimeStream* source = g_mime_data_wrapper_get_stream(content);
  if (!source || g_mime_stream_reset(source) == -1) return;
  gm::Ptr<GMimeStream> filtered(g_mime_stream_filter_new(source));
  const auto add = [&filtered](GMimeFilter* filter) {
    if (!filter) return;
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), filter);
    g_object_unref(filter);
  };
  switch (const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content)) {
    case GMIME_CONTENT_ENCODING_BASE64:
    case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
    case GMIME_CONTENT_ENCODING_UUENCODE: add(g_mime_filter_basic_new(encoding, FALSE)); break;
    default: break;
  }
  if (from_charset) add(g_mime_filter_charset_new(from_charset, "utf-8"));

  std::vector<char> buffer(kPiece);
  std::size_t held = 0;  // the start of a character the last piece left, then what is read
  bool more = true;
  while (more) {
    while (held < buffer.size()) {
      // A filter may give nothing for what it read: the end is its to say.
      if (g_mime_stream_eos(filtered.get())) {
        more = false;
        break;
      }
      const ssize_t n = g_mime_stream_read(filtered.get(), buffer.data() + held, buffer.size() - held);
      if (n < 0) {
        more = false;
        break;
      }
      held += static_cast<std::size_t>(n);
    }
    std::size_t cut = held;
    if (more) {
      for (std::size_t back = 1; back <= 3 && back <= held; ++back) {
        if ((static_cast<unsigned char>(buffer[held - back]) & 0xC0) != 0x80) {
          cut = held - back;
          break;
        }
      }
    }
    if (cut > 0 && !take(std::string_view(buffer.data(), cut))) break;
    std::memmove(buffer.data(), buffer.data() + cut, held - cut);
    held -= cut;
  }
  g_mime_stream_reset(source);
}

// The part's content, its transfer encoding undone.
Bytes part_content(GMimePart* part) {
  Bytes out;
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return out;
  // Decoding never makes the content longer than it is encoded.
  if (const gint64 length = g_mime_stream_length(g_mime_data_wrapper_get_stream(content)); length > 0) {
    out.reserve(static_cast<std::size_t>(length));
  }
  read_content(content, nullptr, [&out](std::string_view piece) {
    out.insert(out.end(), piece.begin(), piece.end());
    return true;
  });
  return out;
}

// What a piece of text held: only ASCII, well-formed UTF-8, or some bytes
// that are not.
enum class TextKind : std::uint8_t { ascii, utf8, ill_formed };

// `piece` appended as valid UTF-8 (valid_utf8).
TextKind append_text(std::string& out, std::string_view piece) {
  const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  if (std::all_of(piece.begin(), piece.end(), ascii)) {
    out += piece;
    return TextKind::ascii;
  }
  const std::string valid = valid_utf8(piece);
  out += valid;
  return valid == piece ? TextKind::utf8 : TextKind::ill_formed;
}

// `piece` appended as UTF-16LE, each ill-formed part as U+FFFD: the value
// utf16le(valid_utf8(piece)) gives, without the UTF-8 copy between.
TextKind append_text(Bytes& out, std::string_view piece) {
  // Each byte gives at most one code unit, a four-byte sequence two. Near
  // the end of the room made, converted text (three bytes of UTF-8 for one
  // of the charset) is counted first, so the value grows only when the text
  // needs the room.
  std::size_t room = 2 * piece.size();
  if (out.size() + room > out.capacity()) {
    room = 0;
    for (std::size_t i = 0; i < piece.size();) {
      const Utf8Char c = next_utf8(piece.substr(i));
      room += c.code_point >= 0x10000 ? 4 : 2;
      i += c.length;
    }
  }
  const std::size_t start = out.size();
  out.resize(start + room);
  std::uint8_t* at = out.data() + start;
  TextKind kind = TextKind::ascii;
  for (std::size_t i = 0; i < piece.size();) {
    const auto byte = static_cast<unsigned char>(piece[i]);
    if (byte < 0x80) {
      *at++ = byte;
      *at++ = 0;
      ++i;
      continue;
    }
    const Utf8Char c = next_utf8(piece.substr(i));
    kind = std::max(kind, c.well_formed ? TextKind::utf8 : TextKind::ill_formed);
    i += c.length;
    at = support::put_utf16le(at, c.code_point);
  }
  out.resize(static_cast<std::size_t>(at - out.data()));
  return kind;
}

// How a charset reads ASCII bytes: as ASCII (as iconv does for these), or
// not known to.
enum class AsciiCharset : std::uint8_t { other, ascii, utf8 };
AsciiCharset ascii_charset(std::string_view charset) {
  std::string c(charset);
  for (char& ch : c) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  if (c == "utf-8" || c == "utf8") return AsciiCharset::utf8;
  const bool ascii = c == "us-ascii" || c == "ascii" || c.starts_with("iso-8859-") || c.starts_with("windows-125") ||
                     c.starts_with("cp125");
  return ascii ? AsciiCharset::ascii : AsciiCharset::other;
}

// A text's NULs: a MAPI string ends at its first, so one inside the text
// would cut it for every reader of the store. Each NUL that text follows
// becomes U+FFFD, and those it ends with are dropped, as a string's
// terminator is. Appends through `append` (the text's own append_text).
template <class Append>
class NulMender {
 public:
  explicit NulMender(Append append) : append_(std::move(append)) {}

  // What `piece` holds apart from its NULs.
  TextKind operator()(std::string_view piece) {
    TextKind kind = TextKind::ascii;
    while (!piece.empty()) {
      const std::size_t nul = piece.find('\0');
      const std::string_view run = piece.substr(0, nul);
      if (!run.empty()) {
        for (; pending_ > 0; --pending_) append_(std::string_view("\xEF\xBF\xBD"));
        kind = std::max(kind, append_(run));
      }
      if (nul == std::string_view::npos) break;
      ++pending_;
      ++replaced_;
      piece.remove_prefix(nul + 1);
    }
    return kind;
  }

  // NULs that became U+FFFD: those met, less the ones the text ended with.
  [[nodiscard]] std::size_t replaced() const noexcept { return replaced_ - pending_; }

 private:
  Append append_;
  std::size_t pending_ = 0;   // NULs since the last text
  std::size_t replaced_ = 0;  // every NUL met
};

// A text part's text as GMime's conversion to UTF-8 gives it, ill-formed
// UTF-8 and each NUL inside it as U+FFFD (NulMender): as UTF-8
// (std::string) or as the UTF-16LE of a PtypString (Bytes). The conversion
// is left out where it would change nothing: no charset (GMime leaves the
// bytes as they are), only ASCII in a charset that agrees with it, or
// well-formed UTF-8 labelled so; where the bytes turn out to need it, the
// text is read again through it. `nuls` counts the NULs kept as U+FFFD.
template <class Text>
Text part_text(GMimeTextPart* part, std::size_t& nuls) {
  Text out;
  nuls = 0;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (!content) return out;
  if constexpr (std::is_same_v<Text, Bytes>) {
    // Room made once: a large body's value never grows by copying, and room
    // it does not fill costs nothing resident. Its UTF-16 is at most twice
    // the length of the content encoded.
    const gint64 length = g_mime_stream_length(g_mime_data_wrapper_get_stream(content));
    if (length > 0) out.reserve(2 * static_cast<std::size_t>(length));
  }
  const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  const AsciiCharset charset_kind = charset ? ascii_charset(charset) : AsciiCharset::ascii;
  const auto append = [&out](std::string_view piece) { return append_text(out, piece); };
  if (charset_kind != AsciiCharset::other) {
    bool as_is = true;
    bool first = true;
    NulMender mend(append);
    read_content(content, nullptr, [&](std::string_view piece) {
      const bool marked = first && charset_kind == AsciiCharset::utf8 && piece.starts_with("\xEF\xBB\xBF");
      first = false;
      const TextKind kind = marked ? TextKind::ill_formed : mend(piece);
      // A byte the charset must read: only its conversion says what it is.
      as_is = !charset || kind == TextKind::ascii || (kind == TextKind::utf8 && charset_kind == AsciiCharset::utf8);
      return as_is;
    });
    if (as_is) {
      nuls = mend.replaced();
      return out;
    }
    out.clear();
  }
  NulMender mend(append);
  read_content(content, charset, [&mend](std::string_view piece) {
    mend(piece);
    return true;
  });
  nuls = mend.replaced();
  return out;
}

std::string lower_mime_type(GMimeObject* object) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  std::string mime = type ? gm::take_string(g_mime_content_type_get_mime_type(type)) : "application/octet-stream";
  for (char& c : mime) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return mime;
}

std::optional<std::uint64_t> filetime_of(GDateTime* date) {
  if (!date) return std::nullopt;
  return filetime_from_unix(g_date_time_to_unix(date));
}

// The date after the last ';' of the newest (first) Received header.
std::optional<std::uint64_t> received_time(GMimeObject* object) {
  const auto received = header(object, "Received");
  if (!received) return std::nullopt;
  const std::size_t semicolon = received->rfind(';');
  if (semicolon == std::string::npos) return std::nullopt;
  GDateTime* date = g_mime_utils_header_decode_date(received->c_str() + semicolon + 1);
  auto time = filetime_of(date);
  if (date) g_date_time_unref(date);
  return time;
}

// One RFC 2047 encoded word at `at` ("=?charset?B?payload?="), or none.
struct EncodedWord {
  std::size_t end = 0;  // past its "?="
  std::string_view charset;
  char encoding = 0;  // 'B' or 'Q', upper case
  std::string_view payload;
};

std::optional<EncodedWord> encoded_word_at(std::string_view text, std::size_t at) {
  if (text.substr(at, 2) != "=?") return std::nullopt;
  const std::size_t q1 = text.find('?', at + 2);
  if (q1 == std::string_view::npos || q1 + 2 >= text.size() || text[q1 + 2] != '?') return std::nullopt;
  // A payload holds no '?': its end is the next one, so a header of many
  // unclosed words is read once, not once a word.
  const std::size_t close = text.find('?', q1 + 3);
  if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != '=') return std::nullopt;
  EncodedWord word;
  word.charset = text.substr(at + 2, q1 - at - 2);
  word.encoding = static_cast<char>(text[q1 + 1] & ~0x20);
  word.payload = text.substr(q1 + 3, close - q1 - 3);
  word.end = close + 2;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '?'; };
  if (word.charset.empty() || std::any_of(word.charset.begin(), word.charset.end(), blank) ||
      std::any_of(word.payload.begin(), word.payload.end(), blank) || (word.encoding != 'B' && word.encoding != 'Q')) {
    return std::nullopt;
  }
  return word;
}

bool base64_payload(std::string_view payload) {
  return !payload.empty() && std::all_of(payload.begin(), payload.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  });
}

// GMime 3.2 joins adjacent encoded words of one charset before it converts
// them (so that a character split across two words reads whole), but its
// base64 decoding stops at the first word's padding: "=?utf-8?B?YWI=?=
// =?utf-8?B?Y2Q=?=" reads "ab", and a long subject a mail program folded
// into several words loses all but its first. Each such run is given to it
// as the one word it stands for. None: nothing to mend.
std::optional<std::string> merge_padded_words(std::string_view raw) {
  std::string out;
  bool mended = false;
  std::size_t copied = 0;  // of `raw`, up to here in `out`
  std::size_t at = raw.find("=?");
  while (at != std::string_view::npos) {
    auto first = encoded_word_at(raw, at);
    if (!first || first->encoding != 'B' || !base64_payload(first->payload)) {
      at = raw.find("=?", at + 2);
      continue;
    }
    std::vector<EncodedWord> run{*first};
    for (;;) {
      const std::size_t next = raw.find_first_not_of(" \t\r\n", run.back().end);
      if (next == std::string_view::npos) break;
      auto word = encoded_word_at(raw, next);
      if (!word || word->encoding != 'B' || !base64_payload(word->payload) ||
          !ascii_iequal(word->charset, first->charset)) {
        break;
      }
      run.push_back(*word);
    }
    const bool padded_inside = std::any_of(
        run.begin(), run.end() - 1, [](const EncodedWord& w) { return w.payload.find('=') != std::string_view::npos; });
    if (padded_inside) {
      std::string bytes;
      for (const EncodedWord& w : run) {
        gsize size = 0;
        const std::string payload(w.payload);
        guchar* decoded = g_base64_decode(payload.c_str(), &size);
        bytes.append(reinterpret_cast<const char*>(decoded), size);
        g_free(decoded);
      }
      out.append(raw.substr(copied, at - copied));
      out.append("=?").append(first->charset).append("?B?");
      out.append(gm::take_string(g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size())));
      out.append("?=");
      copied = run.back().end;
      mended = true;
    }
    at = raw.find("=?", run.back().end);
  }
  if (!mended) return std::nullopt;
  out.append(raw.substr(copied));
  return out;
}

// Every header of `object` whose encoded words GMime would read in part is
// given their merged form; GMime parses the header again from it.
void mend_encoded_words(GMimeObject* object) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  const int n = headers ? g_mime_header_list_get_count(headers) : 0;
  for (int i = 0; i < n; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* raw = header ? g_mime_header_get_raw_value(header) : nullptr;
    if (!raw) continue;
    if (auto merged = merge_padded_words(raw)) g_mime_header_set_raw_value(header, merged->c_str());
  }
}

class Reader {
 public:
  MailMessage message(GMimeMessage* mime, std::string_view raw_headers, std::size_t depth) {
    MailMessage out;
    PropertyBag props(out.properties);
    GMimeObject* object = GMIME_OBJECT(mime);
    mend_encoded_words(object);
    props.text(tag::kMessageClass, "IPM.Note");

    const std::string subject = trim(valid_utf8(g_mime_message_get_subject(mime)));
    const SplitSubject split = split_subject(subject);
    props.text(tag::kSubject, subject).text(tag::kSubjectPrefix, split.prefix);
    props.text(tag::kNormalizedSubject, split.normalized).text(tag::kConversationTopic, split.normalized);

    const auto from = first_mailbox(g_mime_message_get_from(mime));
    auto sender = first_mailbox(g_mime_message_get_sender(mime));
    if (!sender) sender = from;
    if (sender)
      set_sender(props, *sender, tag::kSenderName, tag::kSenderAddressType, tag::kSenderEmailAddress,
                 tag::kSenderSmtpAddress);
    const auto& represented = from ? from : sender;
    if (represented)
      set_sender(props, *represented, tag::kSentRepresentingName, tag::kSentRepresentingAddressType,
                 tag::kSentRepresentingEmailAddress, tag::kSentRepresentingSmtpAddress);

    const auto submit = filetime_of(g_mime_message_get_date(mime));
    if (submit) props.time(tag::kClientSubmitTime, *submit);
    if (auto delivery = received_time(object).value_or(submit.value_or(0)); delivery != 0) {
      props.time(tag::kMessageDeliveryTime, delivery);
    }
    if (auto id = header(object, "Message-ID")) props.text(tag::kInternetMessageId, *id);
    if (auto id = header(object, "In-Reply-To")) props.text(tag::kInReplyToId, *id);
    if (auto refs = header(object, "References")) props.text(tag::kInternetReferences, *refs);
    set_reply_to(props, g_mime_message_get_reply_to(mime));
    props.i32(tag::kImportance, importance(object));
    if (!raw_headers.empty()) {
      props.text(tag::kTransportMessageHeaders, valid_utf8(raw_headers.substr(0, raw_headers.find('\0'))));
    }

    add_recipients(out, g_mime_message_get_addresses(mime, GMIME_ADDRESS_TYPE_TO), tag::kRecipientTo, tag::kDisplayTo);
    add_recipients(out, g_mime_message_get_addresses(mime, GMIME_ADDRESS_TYPE_CC), tag::kRecipientCc, tag::kDisplayCc);
    add_recipients(out, g_mime_message_get_addresses(mime, GMIME_ADDRESS_TYPE_BCC), tag::kRecipientBcc,
                   tag::kDisplayBcc);

    Parts parts;
    if (GMimeObject* body = g_mime_message_get_mime_part(mime)) walk(body, parts, depth, false);
    const bool plain = parts.plain.has_value();
    if (plain) props.set(tag::kBody, kPtypString, std::move(*parts.plain));
    if (parts.rtf) props.binary(tag::kRtfCompressed, *parts.rtf);
    if (parts.html) {
      props.binary(tag::kHtml, parts.html->first);
      props.i32(tag::kInternetCodepage, static_cast<std::int32_t>(parts.html->second));
    } else if (plain) {
      props.i32(tag::kInternetCodepage, 65001);
    }
    out.attachments = std::move(parts.attachments);
    for (std::size_t i = 0; i < out.attachments.size(); ++i) {
      PropertyBag(out.attachments[i].properties).i32(tag::kAttachNumber, static_cast<std::int32_t>(i));
    }

    std::int32_t flags = read_flag(object) ? tag::kMessageFlagRead : 0;
    if (!out.attachments.empty()) flags |= tag::kMessageFlagHasAttach;
    props.i32(tag::kMessageFlags, flags).boolean(tag::kHasAttachments, !out.attachments.empty());
    return out;
  }

  [[nodiscard]] bool too_deep() const noexcept { return too_deep_; }
  [[nodiscard]] const std::vector<std::string>& tnef_failures() const noexcept { return tnef_failures_; }
  [[nodiscard]] std::size_t nuls() const noexcept { return nuls_; }

 private:
  struct Parts {
    std::optional<Bytes> plain;  // PidTagBody's value: UTF-16LE
    std::optional<std::pair<Bytes, std::uint32_t>> html;
    std::optional<Bytes> rtf;  // compressed, from a TNEF stream
    std::vector<MailAttachment> attachments;
  };

  bool too_deep_ = false;                   // some part lay past kMaxMimeDepth
  std::vector<std::string> tnef_failures_;  // why a winmail.dat stays as it is
  std::size_t nuls_ = 0;                    // NULs inside text bodies, kept as U+FFFD

  static void set_sender(PropertyBag& props, const Mailbox& who, std::uint16_t name, std::uint16_t type,
                         std::uint16_t email, std::uint16_t smtp) {
    props.text(name, who.name.empty() ? who.address : who.name);
    if (who.address.empty()) return;
    props.text(type, "SMTP").text(email, who.address).text(smtp, who.address);
  }

  // Reply-To as Outlook keeps it: an entry ID and a name for each mailbox
  // with an address, a group's members in its place. A mailbox without a
  // name goes by its address.
  static void set_reply_to(PropertyBag& props, InternetAddressList* list) {
    std::vector<OneOffAddress> entries;
    std::string names;
    each_mailbox(list, [&](Mailbox&& m) {
      if (m.address.empty()) return true;  // nothing to reply to
      if (!names.empty()) names += "; ";
      names += m.name.empty() ? m.address : m.name;
      entries.push_back({m.name.empty() ? m.address : std::move(m.name), "SMTP", std::move(m.address)});
      return true;
    });
    if (entries.empty()) return;
    props.binary(kReplyRecipientEntries, one_off_entry_list(entries)).text(kReplyRecipientNames, names);
  }

  static std::int32_t importance(GMimeObject* object) {
    if (auto value = header(object, "Importance")) {
      if (ascii_iequal(*value, "high")) return 2;
      if (ascii_iequal(*value, "low")) return 0;
    }
    if (auto value = header(object, "X-Priority"); value && !value->empty()) {
      if ((*value)[0] == '1' || (*value)[0] == '2') return 2;
      if ((*value)[0] == '4' || (*value)[0] == '5') return 0;
    }
    return 1;
  }

  static bool read_flag(GMimeObject* object) {
    for (const char* name : {"Status", "X-Status"}) {
      if (auto value = header(object, name)) return value->find('R') != std::string::npos;
    }
    return true;
  }

  static void add_recipients(MailMessage& out, InternetAddressList* list, std::int32_t type,
                             std::uint16_t display_tag) {
    std::string display;
    each_mailbox(list, [&](Mailbox&& m) {
      logical::Properties row;
      PropertyBag bag(row);
      const std::string& name = m.name.empty() ? m.address : m.name;
      bag.i32(tag::kRecipientType, type).text(tag::kDisplayName, name);
      if (!m.address.empty()) {
        bag.text(tag::kAddressType, "SMTP").text(tag::kEmailAddress, m.address).text(tag::kSmtpAddress, m.address);
      }
      bag.i32(tag::kObjectType, tag::kObjectTypeMailUser).i32(tag::kDisplayType, 0);
      bag.i32(tag::kRowId, static_cast<std::int32_t>(out.recipients.size()));
      out.recipients.push_back(std::move(row));
      if (!display.empty()) display += "; ";
      display += name;
      return true;
    });
    if (!display.empty()) PropertyBag(out.properties).text(display_tag, display);
  }

  void walk(GMimeObject* object, Parts& parts, std::size_t depth, bool in_related) {
    if (depth >= kMaxMimeDepth) {
      too_deep_ = true;
      return;
    }
    if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      const bool related = lower_mime_type(object) == "multipart/related";
      const int n = g_mime_multipart_get_count(multipart);
      for (int i = 0; i < n; ++i) walk(g_mime_multipart_get_part(multipart, i), parts, depth + 1, related);
      return;
    }
    if (GMIME_IS_MESSAGE_PART(object)) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
      if (!inner) return;
      MailAttachment attachment;
      attachment.embedded.push_back(message(inner, {}, depth + 1));
      const auto inner_subject = text_of(attachment.embedded.front().properties, tag::kSubject);
      std::string name = inner_subject && !inner_subject->empty() ? *inner_subject : "attached message";
      PropertyBag(attachment.properties)
          .i32(tag::kAttachMethod, tag::kAttachEmbeddedMessage)
          .text(tag::kDisplayName, name)
          .text(tag::kAttachMimeTag, "message/rfc822")
          .i32(tag::kRenderingPosition, -1)
          .i32(tag::kObjectType, tag::kObjectTypeAttachment);
      parts.attachments.push_back(std::move(attachment));
      return;
    }
    if (!GMIME_IS_PART(object)) return;
    mend_encoded_words(object);
    GMimePart* part = GMIME_PART(object);
    const std::string mime = lower_mime_type(object);
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
    const bool attachment_disposition = disposition && g_mime_content_disposition_is_attachment(disposition);
    const char* raw_name = g_mime_part_get_filename(part);
    const std::string filename = trim(valid_utf8(raw_name));

    if (!attachment_disposition && filename.empty() && GMIME_IS_TEXT_PART(object)) {
      if (mime == "text/plain" && !parts.plain) {
        std::size_t nuls = 0;
        parts.plain = part_text<Bytes>(GMIME_TEXT_PART(object), nuls);
        nuls_ += nuls;
        return;
      }
      if (mime == "text/html" && !parts.html) {
        parts.html = html_body(GMIME_TEXT_PART(object), nuls_);
        return;
      }
    }

    Bytes data = part_content(part);
    if ((mime == "application/ms-tnef" || mime == "application/vnd.ms-tnef") && tnef(data, parts)) return;

    MailAttachment attachment;
    PropertyBag bag(attachment.properties);
    const std::string name = filename.empty() ? default_name(mime, parts.attachments.size() + 1) : filename;
    const auto size = static_cast<std::int32_t>(std::min<std::size_t>(data.size(), INT32_MAX));
    bag.i32(tag::kAttachMethod, tag::kAttachByValue)
        .set(tag::kAttachDataBinary, kPtypBinary, std::move(data))  // a large attachment is not copied
        .text(tag::kAttachLongFilename, name)
        .text(tag::kAttachFilename, name)
        .text(tag::kDisplayName, name)
        .text(tag::kAttachMimeTag, mime)
        .i32(tag::kAttachSize, size)
        .i32(tag::kRenderingPosition, -1)
        .i32(tag::kObjectType, tag::kObjectTypeAttachment);
    if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot + 1 < name.size()) {
      bag.text(tag::kAttachExtension, name.substr(dot));
    }
    const std::string content_id = trim(valid_utf8(g_mime_object_get_content_id(object)));
    if (!content_id.empty()) {
      bag.text(tag::kAttachContentId, content_id);
      if (in_related || !attachment_disposition) {
        bag.i32(tag::kAttachFlags, tag::kAttachMhtmlRef).boolean(tag::kAttachmentHidden, true);
      }
    }
    parts.attachments.push_back(std::move(attachment));
  }

  // What Outlook sends as winmail.dat becomes the message's own: the bodies
  // it lacks, the RTF, the attachments and attached messages. Where the
  // stream does not decode, it stays an attachment, and a note says so.
  bool tnef(const Bytes& data, Parts& parts) {
    auto read = read_tnef(data);
    if (!read) {
      tnef_failures_.push_back(read.error());
      return false;
    }
    const logical::Properties& props = read->properties;
    if (!parts.plain) {
      if (auto body = text_of(props, tag::kBody)) parts.plain = utf16le(*body);
    }
    if (!parts.html) {
      if (auto html = binary_of(props, tag::kHtml)) {
        const auto codepage =
            i32_of(props, tag::kInternetCodepage).value_or(i32_of(props, tag::kMessageCodepage).value_or(65001));
        parts.html = {std::move(*html), static_cast<std::uint32_t>(codepage)};
      }
    }
    if (!parts.rtf) parts.rtf = binary_of(props, tag::kRtfCompressed);
    for (MailAttachment& a : read->attachments) parts.attachments.push_back(std::move(a));
    return true;
  }

  // The HTML bytes in their own charset where its code page is known, else
  // turned into UTF-8 (its NULs counted into `nuls`).
  static std::pair<Bytes, std::uint32_t> html_body(GMimeTextPart* part, std::size_t& nuls) {
    const char* charset = g_mime_text_part_get_charset(part);
    const auto codepage = charset ? support::codepage_of_charset(charset) : std::optional<std::uint32_t>(20127);
    if (codepage && *codepage != 1200) return {part_content(GMIME_PART(part)), *codepage};
    std::size_t here = 0;
    const std::string text = part_text<std::string>(part, here);
    nuls += here;
    return {Bytes(text.begin(), text.end()), 65001};
  }

  static std::string default_name(const std::string& mime, std::size_t n) {
    std::string ext = ".bin";
    if (mime == "text/plain")
      ext = ".txt";
    else if (mime == "text/html")
      ext = ".html";
    else if (mime == "text/calendar")
      ext = ".ics";
    else if (mime == "application/rtf" || mime == "text/rtf")
      ext = ".rtf";
    else if (mime.rfind("image/", 0) == 0 && mime.size() > 6)
      ext = "." + mime.substr(6);
    return "attachment-" + std::to_string(n) + ext;
  }
};

}  // namespace

SplitSubject split_subject(std::string_view subject) {
  const std::size_t colon = subject.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 3 || colon + 1 >= subject.size() ||
      subject[colon + 1] != ' ') {
    return {{}, std::string(subject)};
  }
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = subject[i];
    if ((c >= '0' && c <= '9') || c == ' ' || static_cast<unsigned char>(c) >= 0x80) return {{}, std::string(subject)};
  }
  return {std::string(subject.substr(0, colon + 2)), std::string(subject.substr(colon + 2))};
}

tl::expected<MailMessage, MailError> read_eml(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (trim(text.substr(0, std::min<std::size_t>(text.size(), 4096))).empty()) {
    return tl::unexpected(not_mail("empty file"));
  }
  std::string_view body = text;
  while (!body.empty() && (body.front() == '\r' || body.front() == '\n')) body.remove_prefix(1);
  if (!starts_with_header_field(body)) return tl::unexpected(not_mail("no message header"));

  gm::ensure_started();
  // GMime reads the bytes where they lie: a copy would cost a large
  // message its size again. The array is lent (the stream does not own it)
  // and freed without its bytes, so GLib never frees them: the array itself
  // is ours to free, as the stream never owned it.
  GByteArray* lent =
      g_byte_array_new_take(const_cast<guint8*>(reinterpret_cast<const guint8*>(body.data())), body.size());
  struct GiveBack {
    GByteArray* array;
    ~GiveBack() { [[maybe_unused]] guint8* ours = g_byte_array_free(array, FALSE); }
  } give_back{lent};  // after the stream, the parser and the message are gone
  gm::Ptr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(lent));
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
  gm::Ptr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  gm::Ptr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) return tl::unexpected(not_mail("no message header"));
  GMimeObject* object = GMIME_OBJECT(message.get());
  bool known = false;
  for (const char* name : {"From", "To", "Subject", "Date", "Message-ID", "Received", "MIME-Version", "Sender"}) {
    known = known || g_mime_object_get_header(object, name) != nullptr;
  }
  if (!known) return tl::unexpected(not_mail("no message header"));
  Reader reader;
  MailMessage read = reader.message(message.get(), header_block(body), 0);
  if (reader.too_deep()) {
    read.notes.push_back({"read in part: its MIME parts nest deeper than " + std::to_string(kMaxMimeDepth) +
                          " levels; the parts below that are left out"});
  }
  if (const std::size_t nuls = reader.nuls(); nuls != 0) {
    read.notes.push_back(nuls_kept_note(nuls));
  }
  for (const std::string& why : reader.tnef_failures()) {
    read.notes.push_back({"its winmail.dat (TNEF) does not decode and is kept as an attachment: " + why});
  }
  return read;
}

}  // namespace pst::mail
