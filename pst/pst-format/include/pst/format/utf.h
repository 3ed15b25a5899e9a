// Text of string properties into UTF-8: little-endian UTF-16 (PtypString,
// 0x001F) and 8-bit strings (PtypString8, 0x001E) read as UTF-8. The one
// UTF-8 decoder of the system: every reader of UTF-8 text steps through it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pst {

// Whole 16-bit units, decoded; none when a surrogate is unpaired. An odd
// final byte is the caller's to judge: it is not read.
[[nodiscard]] std::optional<std::string> decode_utf16le_strict(std::span<const std::uint8_t> bytes);

// The same, with U+FFFD for each unpaired surrogate; an odd final byte is
// dropped. Never fails.
[[nodiscard]] std::string decode_utf16le_lossy(std::span<const std::uint8_t> bytes);

// The character at the front of `bytes`, which must not be empty: a well-formed
// sequence of Unicode Table 3-7 and its code point, or an ill-formed one whose
// length is that of its maximal subpart (at least 1), code point U+FFFD.
struct Utf8Char {
  char32_t code_point;
  std::size_t length;
  bool well_formed;
};
[[nodiscard]] Utf8Char next_utf8(std::span<const std::uint8_t> bytes) noexcept;
[[nodiscard]] Utf8Char next_utf8(std::string_view bytes) noexcept;

// How much of ill-formed text one U+FFFD stands for. PerSubpart is the
// Unicode Standard's recommended practice (3.9) and what text from files
// gets; PerByte keeps one mark for every byte that was not text, so a file
// name's damage stays as long as it is (and a password's character count
// stays what the bytes give).
enum class Utf8Replacement { PerSubpart, PerByte };

// The bytes as UTF-8, each ill-formed part replaced by U+FFFD as the policy
// says. Never fails.
[[nodiscard]] std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes,
                                            Utf8Replacement policy = Utf8Replacement::PerSubpart);
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes, Utf8Replacement policy = Utf8Replacement::PerSubpart);

}  // namespace pst
