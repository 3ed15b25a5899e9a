#include "pst/format/utf.h"

#include <cstring>

namespace pst {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_lead(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_trail(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Decodes the whole units of `bytes`; `on_unpaired` says whether to go on
// (with U+FFFD) after an unpaired surrogate. Bodies are decoded here, so the
// output is written into room made once, sized by a first pass: one byte for
// a unit below U+0080, two below U+0800, three above (a surrogate pair takes
// four of its six, an unpaired one three for U+FFFD).
template <class OnUnpaired>
bool decode_utf16le(std::span<const std::uint8_t> bytes, std::string& out, OnUnpaired on_unpaired) {
  const std::size_t units = bytes.size() / 2;
  const auto unit = [&](std::size_t k) { return static_cast<char16_t>(bytes[2 * k] | bytes[2 * k + 1] << 8); };
  // Four units below U+0080, which most text is, are told by one test.
  // The mask is laid out as the bytes are, whatever the machine's order.
  constexpr std::uint8_t kNotAscii[8] = {0x80, 0xFF, 0x80, 0xFF, 0x80, 0xFF, 0x80, 0xFF};
  std::uint64_t mask = 0;
  std::memcpy(&mask, kNotAscii, 8);
  const auto four_ascii = [&](std::size_t k) {
    std::uint64_t eight = 0;
    std::memcpy(&eight, bytes.data() + 2 * k, 8);
    return (eight & mask) == 0;
  };
  std::size_t room = units;
  for (std::size_t i = 0; i < units; ++i) {
    if (i + 4 <= units && four_ascii(i)) {
      i += 3;
      continue;
    }
    const char16_t u = unit(i);
    room += (u >= 0x80) + (u >= 0x800);
  }
  const std::size_t start = out.size();
  out.resize(start + room);
  char* at = out.data() + start;
  for (std::size_t i = 0; i < units; ++i) {
    if (i + 4 <= units && four_ascii(i)) {
      at[0] = static_cast<char>(bytes[2 * i]);
      at[1] = static_cast<char>(bytes[2 * i + 2]);
      at[2] = static_cast<char>(bytes[2 * i + 4]);
      at[3] = static_cast<char>(bytes[2 * i + 6]);
      at += 4;
      i += 3;
      continue;
    }
    const char16_t u = unit(i);
    if (u < 0x80) {
      *at++ = static_cast<char>(u);
    } else if (is_lead(u) && i + 1 < units && is_trail(unit(i + 1))) {
      at = support::put_utf8(at, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{unit(i + 1)} - 0xDC00));
      ++i;
    } else if (is_lead(u) || is_trail(u)) {
      if (!on_unpaired()) {
        out.resize(start);
        return false;
      }
      at = support::put_utf8(at, kReplacement);
    } else {
      at = support::put_utf8(at, u);
    }
  }
  out.resize(static_cast<std::size_t>(at - out.data()));
  return true;
}

}  // namespace

std::optional<std::string> decode_utf16le_strict(std::span<const std::uint8_t> bytes) {
  std::string out;
  if (!decode_utf16le(bytes, out, [] { return false; })) return std::nullopt;
  return out;
}

std::string decode_utf16le_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  decode_utf16le(bytes, out, [] { return true; });
  return out;
}

}  // namespace pst
