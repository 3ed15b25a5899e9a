#include "pst/format/messaging/debug_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>

#include "pst/format/text.h"

namespace pst {

std::string debug_optional(std::optional<std::uint64_t> value) {
  return value ? text::cat("Some(", *value, ")") : std::string("None");
}

// Unprintable: general category Cc, Cf, Cs, Co, Cn, Zl, Zp, or Zs other than U+0020.
bool needs_unicode_escape(char32_t c) noexcept {
  if (c == U' ') return false;
  const auto cp = static_cast<UChar32>(c);
  constexpr std::uint32_t kUnprintable = U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CS_MASK | U_GC_CO_MASK | U_GC_CN_MASK |
                                         U_GC_ZL_MASK | U_GC_ZP_MASK | U_GC_ZS_MASK;
  return (U_GET_GC_MASK(cp) & kUnprintable) != 0 || u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND);
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    // One character at a time through a window of at most 4 bytes, so a text
    // of any length stays within ICU's 32-bit indexes.
    const auto window = static_cast<std::int32_t>(std::min<std::size_t>(4, text.size() - at));
    std::int32_t used = 0;
    UChar32 c = 0;
    U8_NEXT(bytes + at, used, window, c);
    const std::string_view piece = text.substr(at, static_cast<std::size_t>(used));
    at += static_cast<std::size_t>(used);
    if (c < 0) {
      out.append("\xEF\xBF\xBD");
      continue;
    }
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
