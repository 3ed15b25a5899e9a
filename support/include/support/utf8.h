// The one UTF-8 decoder of the system, and the UTF-16 encoder that rides on
// it. Every reader of UTF-8 text steps through `next_utf8`, so ill-formed
// input reads one way everywhere: each maximal subpart of an ill-formed
// sequence (Unicode 3.9, the WHATWG decoder's rule) is one U+FFFD. Thus
// C0 80 is two marks (C0 starts nothing), ED A0 80 three (a surrogate) and
// F5 80 80 80 four (past U+10FFFF).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace support {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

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

// Whether the bytes are well-formed UTF-8 through and through.
[[nodiscard]] bool is_utf8(std::string_view bytes) noexcept;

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
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes,
                                            Utf8Replacement policy = Utf8Replacement::PerSubpart);

// Writes `c`, a Unicode scalar value, as UTF-8 at `at`, which has room for
// four bytes; returns the end. Inline: decoders of whole bodies call it for
// every character.
inline char* put_utf8(char* at, char32_t c) noexcept {
  const auto byte = [&](char32_t v) { *at++ = static_cast<char>(v); };
  if (c < 0x80) {
    byte(c);
  } else if (c < 0x800) {
    byte(0xC0 | c >> 6);
    byte(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    byte(0xE0 | c >> 12);
    byte(0x80 | (c >> 6 & 0x3F));
    byte(0x80 | (c & 0x3F));
  } else {
    byte(0xF0 | c >> 18);
    byte(0x80 | (c >> 12 & 0x3F));
    byte(0x80 | (c >> 6 & 0x3F));
    byte(0x80 | (c & 0x3F));
  }
  return at;
}

// Appends `c`, a Unicode scalar value, as UTF-8.
void append_utf8(std::string& out, char32_t c);

// The text as little-endian UTF-16 without a terminator; an ill-formed part
// is one U+FFFD as `next_utf8` reads it.
[[nodiscard]] std::vector<std::uint8_t> encode_utf16le(std::string_view utf8);

}  // namespace support
