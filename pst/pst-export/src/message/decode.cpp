/*
 * Decodes stored string values to well-formed UTF-8, putting U+FFFD in place of whatever cannot be
 * decoded. string_value_text picks the decoder by property type and trims the result.
 */
#include "pst/message/decode.h"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace pst {
namespace {

constexpr UChar32 kReplacement = 0xFFFD;

void append_utf8(std::string& out, UChar32 c) {
  char buffer[U8_MAX_LENGTH];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, c);  // c is a scalar value: never a surrogate, never above U+10FFFF
  out.append(buffer, static_cast<std::size_t>(length));
}

}  // namespace

// An odd last byte is ignored: five bytes make two units.
std::string utf16le_to_string(std::span<const std::uint8_t> bytes) {
  const std::size_t units = bytes.size() / 2;
  std::string out;
  out.reserve(units);
  std::size_t i = 0;
  while (i < units) {
    const auto unit = [&](std::size_t k) { return static_cast<char16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8)); };
    UChar32 c = unit(i++);
    // A lead and trail unit make one character: D83D DE00 becomes U+1F600. The bounds check keeps
    // a lead at the very end from reading past the data; it becomes U+FFFD like any unpaired
    // surrogate.
    if (U16_IS_LEAD(c) && i < units && U16_IS_TRAIL(unit(i))) {
      c = U16_GET_SUPPLEMENTARY(c, unit(i));
      ++i;
    } else if (U16_IS_SURROGATE(c)) {
      c = kReplacement;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

std::string utf8_to_string(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ICU indexes in 32 bits; it sees one sequence at a time, so a value of
    // any length decodes.
    const std::size_t start = i;
    const std::int32_t length = static_cast<std::int32_t>(std::min<std::size_t>(bytes.size() - start, U8_MAX_LENGTH));
    std::int32_t used = 0;
    UChar32 c;
    // Advances used by at least one byte even on a malformed sequence, where c turns negative, so
    // the loop always moves on.
    U8_NEXT(bytes.data() + start, used, length, c);
    i = start + static_cast<std::size_t>(used);
    if (c >= 0) {
      out.append(reinterpret_cast<const char*>(bytes.data() + start), static_cast<std::size_t>(used));
    } else {
      append_utf8(out, kReplacement);
    }
  }
  return out;
}

std::optional<std::string> string_value_text(std::uint16_t type, std::span<const std::uint8_t> bytes) {
  std::string text;
  if (type == kPtUnicode) {
    text = utf16le_to_string(bytes);
  } else if (type == kPtString8) {
    text = utf8_to_string(bytes);
  } else {
    return std::nullopt;
  }
  // Only trailing NULs are cut; those inside the text stay. A value of nothing but NULs counts as
  // absent, as an empty one does.
  const std::size_t end = text.find_last_not_of('\0');
  text.resize(end == std::string::npos ? 0 : end + 1);
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace pst
