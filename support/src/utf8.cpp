#include "support/utf8.h"

#include <cstring>

#include "support/utf16.h"

namespace support {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// The range the byte after a lead byte must lie in, and the sequence length,
// for the well-formed sequences of Unicode Table 3-7; length 0 for a byte
// that starts none.
struct Lead {
  std::uint8_t length, low, high;
};
Lead lead_of(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Utf8Char next_utf8(std::span<const std::uint8_t> bytes) noexcept {
  const std::uint8_t b = bytes[0];
  if (b < 0x80) return {b, 1, true};
  const Lead lead = lead_of(b);
  // The well-formed prefix: the lead byte and the continuation bytes that fit.
  std::size_t n = 1;
  char32_t c = b & (0x7F >> lead.length);
  while (n < lead.length && n < bytes.size()) {
    const std::uint8_t next = bytes[n];
    const bool fits = n == 1 ? next >= lead.low && next <= lead.high : next >= 0x80 && next <= 0xBF;
    if (!fits) break;
    c = c << 6 | (next & 0x3F);
    ++n;
  }
  if (lead.length != 0 && n == lead.length) return {c, n, true};
  return {kReplacementCharacter, n, false};
}

Utf8Char next_utf8(std::string_view bytes) noexcept { return next_utf8(as_bytes(bytes)); }

bool is_utf8(std::string_view text) noexcept {
  const std::span<const std::uint8_t> bytes = as_bytes(text);
  for (std::size_t i = 0; i < bytes.size();) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = next_utf8(bytes.subspan(i));
    if (!c.well_formed) return false;
    i += c.length;
  }
  return true;
}

std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes, Utf8Replacement policy) {
  // Bodies and headers pass through here whole: well-formed stretches are
  // copied at once, ASCII eight bytes at a time, and only a sequence that
  // is not well formed is met on its own.
  std::string out;
  out.reserve(bytes.size());
  const auto* const data = reinterpret_cast<const char*>(bytes.data());
  std::size_t kept = 0;  // start of the well-formed stretch not yet copied
  std::size_t i = 0;
  while (i < bytes.size()) {
    while (i + 8 <= bytes.size()) {
      std::uint64_t eight = 0;
      std::memcpy(&eight, bytes.data() + i, 8);
      if ((eight & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = next_utf8(bytes.subspan(i));
    if (c.well_formed) {
      i += c.length;
      continue;
    }
    out.append(data + kept, i - kept);
    out.append(kReplacementUtf8);
    i += policy == Utf8Replacement::PerByte ? 1 : c.length;
    kept = i;
  }
  out.append(data + kept, bytes.size() - kept);
  return out;
}

std::string decode_utf8_lossy(std::string_view bytes, Utf8Replacement policy) {
  return decode_utf8_lossy(as_bytes(bytes), policy);
}

void append_utf8(std::string& out, char32_t c) {
  char bytes[4];
  out.append(bytes, put_utf8(bytes, c));
}

std::vector<std::uint8_t> encode_utf16le(std::string_view utf8) {
  // Written in place: most text is ASCII, a code unit a byte. A sequence of
  // k bytes gives at most two units, never more than 2k bytes.
  std::vector<std::uint8_t> out(utf8.size() * 2);
  std::uint8_t* at = out.data();
  const std::span<const std::uint8_t> bytes = as_bytes(utf8);
  for (std::size_t i = 0; i < bytes.size();) {
    if (bytes[i] < 0x80) {
      *at++ = bytes[i++];
      *at++ = 0;
      continue;
    }
    const Utf8Char c = next_utf8(bytes.subspan(i));
    i += c.length;
    at = put_utf16le(at, c.code_point);
  }
  out.resize(static_cast<std::size_t>(at - out.data()));
  return out;
}

}  // namespace support
