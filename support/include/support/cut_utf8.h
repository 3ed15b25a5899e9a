// A name cut to a length a file system or an archive takes, never inside a
// character.
#pragma once

#include <cstddef>
#include <string_view>

namespace support {

// The longest prefix of `s` of at most `max` bytes that ends at a character boundary.
[[nodiscard]] inline std::string_view cut_utf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace support
