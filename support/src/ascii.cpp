/*
 * Builds whole strings out of single-character helpers: lower-cased text of unchanged length, and
 * hex of two digits a byte, high half first.
 */
#include "support/ascii.h"

namespace support {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes, HexCase letters) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (const std::uint8_t byte : bytes) {
    out.push_back(hex_digit(byte >> 4, letters));
    out.push_back(hex_digit(byte, letters));
  }
  return out;
}

}  // namespace support
