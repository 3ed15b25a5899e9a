/*
 * Recovers the text or HTML that an RTF body carries, as UTF-8. The header decides whether a body
 * is taken at all: one entry point wants RTF made from HTML or text, the other accepts plain RTF
 * too. Both then run the same single pass, which keeps a stack of group states, drops what is
 * suppressed or belongs to a non-text destination, and sends the rest to a buffer that converts
 * code-page bytes in runs.
 */
#include "pst/mail/rtf_html.h"

#include <glib.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace pst::mail {
namespace {

// Bounds the state stack, however deeply the braces nest.
constexpr std::size_t kMaxGroups = 256;

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
int hex(char c) {
  if (digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An opening brace copies this state and the closing brace drops the copy, so a change made inside
// a group ends with it.
struct Group {
  bool suppressed = false;  // inside \htmlrtf
  bool skipped = false;     // a destination that is not text
  int unicode_skip = 1;     // \ucN
};

// Text gathered as code-page bytes, turned into UTF-8 run by run.
class Output {
 public:
  explicit Output(int codepage) : codepage_(codepage) {}
  // Bytes wait in the run because one character of a multibyte code page may come as two escapes,
  // which can only be converted together.
  void byte(char c) { run_.push_back(c); }
  void code_point(std::uint32_t cp) {
    // Pending bytes come earlier in the document, so they have to be converted before this
    // character is added.
    flush();
    char utf8[8];
    const int n = g_unichar_to_utf8(cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF) ? cp : 0xFFFD, utf8);
    text_.append(utf8, static_cast<std::size_t>(n));
  }
  // Moves the text out, so it is the last call on the object.
  std::string finish() {
    flush();
    return std::move(text_);
  }

 private:
  void flush() {
    if (run_.empty()) return;
    std::string charset = codepage_ == 65001 ? "UTF-8" : "CP" + std::to_string(codepage_);
    gsize written = 0;
    gchar* converted = g_convert_with_fallback(run_.data(), static_cast<gssize>(run_.size()), "UTF-8", charset.c_str(),
                                               "?", nullptr, &written, nullptr);
    // The first try gives null for an unknown charset or for bytes that are invalid in it; the
    // whole run is then read as CP1252.
    if (!converted)
      converted = g_convert_with_fallback(run_.data(), static_cast<gssize>(run_.size()), "UTF-8", "CP1252", "?",
                                          nullptr, &written, nullptr);
    if (converted) {
      // Appended by length, as the converted text may contain NUL bytes.
      text_.append(converted, written);
      g_free(converted);
    }
    run_.clear();
  }

  int codepage_;
  std::string run_;
  std::string text_;
};

// What the RTF's header says it was made from.
enum class Origin : std::uint8_t { html, text, rtf, none };

Origin origin_of(std::string_view rtf) {
  if (rtf.substr(0, 6) != "{\\rtf1") return Origin::none;
  // The header's words come before the first text; Outlook puts them in the
  // first few hundred bytes.
  const std::string_view head = rtf.substr(0, 1024);
  // The trailing 1 matters: \fromhtml0 is not taken as HTML.
  if (head.find("\\fromhtml1") != std::string_view::npos) return Origin::html;
  if (head.find("\\fromtext") != std::string_view::npos) return Origin::text;
  return Origin::rtf;
}

// Groups whose text is no part of what the document shows.
bool skipped_destination(std::string_view word) {
  // Whole words are compared, which is why the left, right and first-page variants of header and
  // footer have entries of their own.
  for (std::string_view dest : {"fonttbl",
                                "colortbl",
                                "stylesheet",
                                "info",
                                "pict",
                                "object",
                                "fldinst",
                                "header",
                                "headerl",
                                "headerr",
                                "headerf",
                                "footer",
                                "footerl",
                                "footerr",
                                "footerf",
                                "footnote",
                                "annotation",
                                "listtable",
                                "listoverridetable",
                                "rsidtbl",
                                "pn",
                                "themedata",
                                "colorschememapping",
                                "latentstyles",
                                "datastore",
                                "xmlnstbl"}) {
    if (word == dest) return true;
  }
  return false;
}

// The control word at `at` (past its backslash), letters only.
std::string_view word_at(std::string_view rtf, std::size_t at) {
  std::size_t end = at;
  while (end < rtf.size() && letter(rtf[end]) && end - at < 32) ++end;
  return rtf.substr(at, end - at);
}

// Control words that stand for one character.
std::optional<std::uint32_t> symbol_of(std::string_view word) {
  // These are Unicode code points, so they come out the same whatever code page the document
  // names.
  static constexpr std::pair<std::string_view, std::uint32_t> kSymbols[] = {
      {"emdash", 0x2014},    {"endash", 0x2013},    {"bullet", 0x2022},  {"lquote", 0x2018}, {"rquote", 0x2019},
      {"ldblquote", 0x201C}, {"rdblquote", 0x201D}, {"emspace", 0x2003}, {"enspace", 0x2002}};
  for (const auto& [name, cp] : kSymbols) {
    if (word == name) return cp;
  }
  return std::nullopt;
}

EncapsulatedBody read_text(std::string_view rtf, Origin origin) {
  EncapsulatedBody body;
  body.html = origin == Origin::html;
  const std::string_view head = rtf.substr(0, 1024);
  int codepage = 1252;
  if (const std::size_t at = head.find("\\ansicpg"); at != std::string_view::npos) {
    int n = 0;
    // Starts after the eight characters of \ansicpg. The bound on n stops it at six digits, well
    // inside an int; a missing or zero number leaves 1252.
    for (std::size_t i = at + 8; i < head.size() && digit(head[i]) && n < 100000; ++i) n = n * 10 + (head[i] - '0');
    if (n > 0) codepage = n;
  }

  Output out(codepage);
  // The bottom entry is never popped, so `groups.back()` stays valid even with surplus closing
  // braces.
  std::vector<Group> groups{Group{}};
  std::size_t depth_over = 0;  // groups past the cap, read as the innermost
  int skip_chars = 0;          // characters after \uN that stand in for it
  const auto emit = [&](auto&& put) {
    if (skip_chars > 0) {
      --skip_chars;
      return;
    }
    if (!groups.back().suppressed && !groups.back().skipped) put();
  };

  for (std::size_t i = 0; i < rtf.size();) {
    const char c = rtf[i];
    if (c == '{') {
      ++i;
      if (groups.size() >= kMaxGroups) {
        // Past the cap nothing is pushed; the count lets the matching closing braces pass without
        // popping a group that is still open.
        ++depth_over;
      } else {
        // The copy inherits `skipped`, so groups nested in a font table or picture stay hidden as
        // well.
        groups.push_back(groups.back());
      }
      // {\*\dest ...}: text only for \htmltag; every other starred destination is skipped.
      if (rtf.substr(i, 2) == "\\*") {
        std::size_t w = i + 2;
        while (w < rtf.size() && (rtf[w] == ' ' || rtf[w] == '\r' || rtf[w] == '\n')) ++w;
        if (rtf.substr(w, 8) != "\\htmltag") {
          groups.back().skipped = true;
        } else {
          // Tags show even when the group opens inside \htmlrtf text. Only the copy changes, so
          // the outer group is still suppressed after the closing brace.
          groups.back().suppressed = false;
        }
      }
      if (rtf.substr(i, 1) == "\\" && skipped_destination(word_at(rtf, i + 1))) groups.back().skipped = true;
      // The words peeked at above are still unread; the loop meets them next, and they print
      // nothing there.
      continue;
    }
    if (c == '}') {
      ++i;
      if (depth_over > 0) {
        --depth_over;
      } else if (groups.size() > 1) {
        groups.pop_back();
      }
      skip_chars = 0;
      continue;
    }
    // Raw line breaks only lay out the RTF source; breaks in the text come from control words.
    if (c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c != '\\') {
      emit([&] { out.byte(c); });
      ++i;
      continue;
    }
    // A control word or symbol.
    ++i;
    if (i >= rtf.size()) break;
    const char s = rtf[i];
    if (!letter(s)) {
      ++i;
      if (s == '\'') {
        const int hi = i < rtf.size() ? hex(rtf[i]) : -1;
        const int lo = i + 1 < rtf.size() ? hex(rtf[i + 1]) : -1;
        if (hi >= 0 && lo >= 0) {
          i += 2;
          // Both digits make one byte of the code page: \'e9 gives 14 * 16 + 9 = 233.
          emit([&] { out.byte(static_cast<char>(hi * 16 + lo)); });
        } else if (hi >= 0) {
          ++i;  // half an escape: dropped
        }
      } else if (s == '\\' || s == '{' || s == '}') {
        emit([&] { out.byte(s); });
      } else if (s == '~') {
        emit([&] { out.code_point(0xA0); });
      } else if (s == '_') {
        emit([&] { out.code_point(0x2011); });
      } else if (s == '\r' || s == '\n') {
        // A backslash before a line break acts as \par. Both bytes go in one call, so the break
        // counts as one character; the LF of a CR LF source pair is then dropped as a raw break.
        emit([&] {
          out.byte('\r');
          out.byte('\n');
        });
      }
      continue;
    }
    const std::size_t word_start = i;
    while (i < rtf.size() && letter(rtf[i]) && i - word_start < 32) ++i;
    const std::string_view word = rtf.substr(word_start, i - word_start);
    bool has_param = false;
    bool negative = false;
    long param = 0;
    if (i < rtf.size() && rtf[i] == '-') {
      negative = true;
      ++i;
    }
    while (i < rtf.size() && digit(rtf[i])) {
      has_param = true;
      // The value stops growing at eight digits, so it fits a 32-bit long, while the remaining
      // digits are still consumed.
      if (param < 10'000'000) param = param * 10 + (rtf[i] - '0');
      ++i;
    }
    if (negative) param = -param;
    // One space ends the control word and belongs to it; a second one is text.
    if (i < rtf.size() && rtf[i] == ' ') ++i;

    Group& g = groups.back();
    if (word == "htmlrtf") {
      // \htmlrtf and \htmlrtf1 begin suppressed text, \htmlrtf0 ends it.
      g.suppressed = !has_param || param != 0;
    } else if (word == "par" || word == "line" || word == "row" || word == "sect" || word == "page") {
      emit([&] {
        out.byte('\r');
        out.byte('\n');
      });
    } else if (word == "tab" || word == "cell") {
      emit([&] { out.byte('\t'); });
    } else if (word == "uc" && has_param) {
      g.unicode_skip = static_cast<int>(std::max(0L, std::min(param, 8L)));
    } else if (word == "u" && has_param) {
      // The parameter is a signed 16-bit number, so upper values arrive negative: -3913 + 65536 =
      // 61623.
      const auto cp = static_cast<std::uint32_t>(param < 0 ? param + 65536 : param);
      skip_chars = 0;
      emit([&] { out.code_point(cp); });
      skip_chars = g.unicode_skip;
    } else if (word == "bin" && has_param) {
      // Raw bytes of a picture or object: never text.
      i += static_cast<std::size_t>(std::min<long>(std::max(0L, param), static_cast<long>(rtf.size() - i)));
    } else if (const auto symbol = symbol_of(word)) {
      emit([&] { out.code_point(*symbol); });
    }
  }
  body.text = out.finish();
  return body;
}

}  // namespace

std::optional<EncapsulatedBody> encapsulated_body(std::span<const std::uint8_t> bytes) {
  const std::string_view rtf(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const Origin origin = origin_of(rtf);
  // Plain RTF is refused here although it is readable, because it wraps no other body.
  if (origin != Origin::html && origin != Origin::text) return std::nullopt;
  return read_text(rtf, origin);
}

std::optional<EncapsulatedBody> rtf_body_text(std::span<const std::uint8_t> bytes) {
  const std::string_view rtf(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const Origin origin = origin_of(rtf);
  // Anything that starts with the RTF signature is read; `html` in the result tells markup from
  // plain text.
  if (origin == Origin::none) return std::nullopt;
  return read_text(rtf, origin);
}

}  // namespace pst::mail
