/*
 * Renders optional numbers and UTF-8 text in a quoted, escaped debug form. Quoting decodes one
 * character at a time, tries the short escapes first, then asks the Unicode test whether to write
 * a hex escape or the original bytes.
 */
#include "pst/format/messaging/debug_text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>

#include "pst/format/text.h"
#include "pst/format/utf.h"

namespace pst {

std::string debug_optional(std::optional<std::uint64_t> value) {
  return value ? text::cat("Some(", *value, ")") : std::string("None");
}

// Unprintable: general category Cc, Cf, Cs, Co, Cn, Zl, Zp, or Zs other than U+0020.
bool needs_unicode_escape(char32_t c) noexcept {
  // Space belongs to Zs, which the mask below includes, so it must pass first.
  if (c == U' ') return false;
  const auto cp = static_cast<UChar32>(c);
  constexpr std::uint32_t kUnprintable = U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CS_MASK | U_GC_CO_MASK | U_GC_CN_MASK |
                                         U_GC_ZL_MASK | U_GC_ZP_MASK | U_GC_ZS_MASK;
  // Combining marks such as U+0301 lie outside the mask but would attach to the preceding
  // character.
  return (U_GET_GC_MASK(cp) & kUnprintable) != 0 || u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND);
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char ch = next_utf8(text.substr(at));
    const std::string_view piece = text.substr(at, ch.length);
    // Advance before the branches, since many of them continue.
    at += ch.length;
    if (!ch.well_formed) {
      // Malformed input becomes U+FFFD, written here as UTF-8.
      out.append("\xEF\xBF\xBD");
      continue;
    }
    const auto c = static_cast<UChar32>(ch.code_point);
    switch (c) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\t': out.append("\\t"); continue;
      case '\r': out.append("\\r"); continue;
      case '\n': out.append("\\n"); continue;
      case 0: out.append("\\0"); continue;
      default: break;
    }
    if (needs_unicode_escape(static_cast<char32_t>(c))) {
      char digits[8];
      const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint32_t>(c), 16).ptr;
      out.append("\\u{").append(digits, end).append("}");
    } else {
      out.append(piece);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace pst
