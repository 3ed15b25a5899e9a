// Text of string properties as message conversion reads it: a Unicode
// string (PT_UNICODE, 0x001F) from UTF-16LE, an 8-bit string (PT_STRING8,
// 0x001E) as UTF-8, never failing: bad code units become U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace pst {

inline constexpr std::uint16_t kPtString8 = 0x001E;
inline constexpr std::uint16_t kPtUnicode = 0x001F;

// Little-endian 16-bit units decoded as UTF-16 into UTF-8; an odd last byte
// is ignored, an unpaired surrogate becomes U+FFFD.
[[nodiscard]] std::string utf16le_to_string(std::span<const std::uint8_t> bytes);

// The bytes as UTF-8, with U+FFFD for each maximal ill-formed subsequence
// (the Unicode practice ICU follows). The bytes are read in no code page.
[[nodiscard]] std::string utf8_to_string(std::span<const std::uint8_t> bytes);

// The text of a string value of `type` (0x001E or 0x001F; any other type
// gives none), without its trailing U+0000 characters; an empty text is none.
[[nodiscard]] std::optional<std::string> string_value_text(std::uint16_t type, std::span<const std::uint8_t> bytes);

}  // namespace pst
