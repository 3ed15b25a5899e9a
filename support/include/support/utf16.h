// Little-endian UTF-16, the form a PST and an MSG store text in, written a
// code point at a time; `utf8.h`'s `encode_utf16le` converts whole text.
#pragma once

#include <cstdint>

namespace support {

// Writes `c`, a Unicode scalar value, as little-endian UTF-16 at `at`, which
// has room for four bytes (a surrogate pair); returns the end.
inline std::uint8_t* put_utf16le(std::uint8_t* at, char32_t c) noexcept {
  const auto unit = [&at](char32_t u) {
    *at++ = static_cast<std::uint8_t>(u & 0xFF);
    *at++ = static_cast<std::uint8_t>(u >> 8);
  };
  if (c >= 0x10000) {
    unit(0xD800 + ((c - 0x10000) >> 10));
    unit(0xDC00 + ((c - 0x10000) & 0x3FF));
  } else {
    unit(c);
  }
  return at;
}

}  // namespace support
