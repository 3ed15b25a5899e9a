#include "pst/format/utf.h"

#include <cstring>

namespace pst {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

bool is_lead(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_trail(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Writes `c` as UTF-8 at `at`, which has room for four bytes; returns the end.
char* put_utf8(char* at, char32_t c) {
  const auto byte = [&](unsigned v) { *at++ = static_cast<char>(v); };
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

// Decodes the whole units of `bytes`; `on_unpaired` says whether to go on
// (with U+FFFD) after an unpaired surrogate. Bodies are decoded here, so the
// output is written into room made once, sized by a first pass: one byte for
// a unit below U+0080, two below U+0800, three above (a surrogate pair takes
// four of its six, an unpaired one three for U+FFFD).
template <class OnUnpaired>
bool decode_utf16le(std::span<const std::uint8_t> bytes, std::string& out, OnUnpaired on_unpaired) {
  const std::size_t units = bytes.size() / 2;
  const auto unit = [&](std::size_t k) { return static_cast<char16_t>(bytes[2 * k] | bytes[2 * k + 1] << 8); };
  std::size_t room = units;
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    room += (u >= 0x80) + (u >= 0x800);
  }
  const std::size_t start = out.size();
  out.resize(start + room);
  char* at = out.data() + start;
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    if (u < 0x80) {
      *at++ = static_cast<char>(u);
    } else if (is_lead(u) && i + 1 < units && is_trail(unit(i + 1))) {
      at = put_utf8(at, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{unit(i + 1)} - 0xDC00));
      ++i;
    } else if (is_lead(u) || is_trail(u)) {
      if (!on_unpaired()) {
        out.resize(start);
        return false;
      }
      at = put_utf8(at, kReplacement);
    } else {
      at = put_utf8(at, u);
    }
  }
  out.resize(static_cast<std::size_t>(at - out.data()));
  return true;
}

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
  return {kReplacement, n, false};
}

Utf8Char next_utf8(std::string_view bytes) noexcept {
  return next_utf8(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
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
  return decode_utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), policy);
}

}  // namespace pst
