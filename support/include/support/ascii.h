// ASCII letters and hexadecimal digits, as protocols and file formats mean
// them: never the locale's, so "I" lower-cases to "i" on every machine and
// bytes above 0x7F are left as they are.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace support {

[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] constexpr char ascii_upper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
[[nodiscard]] std::string ascii_lower(std::string_view text);

// Equal but for the case of ASCII letters.
[[nodiscard]] constexpr bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}
[[nodiscard]] constexpr bool ascii_istarts_with(std::string_view text, std::string_view head) noexcept {
  return text.size() >= head.size() && ascii_iequal(text.substr(0, head.size()), head);
}

// The value of a hexadecimal digit of either case, or -1.
[[nodiscard]] constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class HexCase { Lower, Upper };

// The digit for a value below 16.
[[nodiscard]] constexpr char hex_digit(unsigned value, HexCase letters = HexCase::Lower) noexcept {
  return (letters == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF")[value & 0xF];
}

// Two digits a byte, first byte first.
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::Lower);

}  // namespace support
