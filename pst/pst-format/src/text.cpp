/*
 * Appends a number to a string as uppercase hexadecimal, zero-padded to a minimum width: 0x1f at
 * width 4 gives 001F.
 */
#include "pst/format/text.h"

namespace pst::text {

void append(std::string& out, Hex hex) {
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, hex.value, 16).ptr;
  auto count = static_cast<int>(end - digits);
  if (hex.width > count) out.append(static_cast<std::size_t>(hex.width - count), '0');
  for (char* c = digits; c != end; ++c) out.push_back(*c >= 'a' ? static_cast<char>(*c - 'a' + 'A') : *c);
}

}  // namespace pst::text
