/*
 * Turns bytes into base64 and back, both ways from one alphabet. The encoder appends to the
 * caller's string, four characters for each three bytes, with `=` filling the last group. The
 * decoder looks each character up in a table built at compile time from that alphabet, skips white
 * space anywhere, and gives nothing at all when it meets a foreign character or a letter after
 * `=`.
 */
#include "support/base64.h"

#include <array>

namespace support {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each character of the alphabet; kSkipped for white space,
// kPadding for '=', kOutside for any other.
constexpr std::uint8_t kSkipped = 0x40, kPadding = 0x41, kOutside = 0xFF;
constexpr std::array<std::uint8_t, 256> kValues = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(kOutside);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  for (const char c : {'\r', '\n', ' ', '\t'}) values[static_cast<unsigned char>(c)] = kSkipped;
  values['='] = kPadding;
  return values;
}();

std::uint8_t value_of(char c) noexcept { return kValues[static_cast<unsigned char>(c)]; }

}  // namespace

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t start = out.size();
  // Rounded up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. What `out` held
  // before stays in front.
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* at = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    at[0] = kAlphabet[v >> 18];
    at[1] = kAlphabet[(v >> 12) & 63];
    at[2] = kAlphabet[(v >> 6) & 63];
    at[3] = kAlphabet[v & 63];
    at += 4;
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Absent bytes count as zero bits. The single byte 0x4D gives v = 0x4D0000, whose top two
    // sextets are 19 and 16, so the text is "TQ==".
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    at[0] = kAlphabet[v >> 18];
    at[1] = kAlphabet[(v >> 12) & 63];
    at[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    at[3] = '=';
  }
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Written in place: bodies of megabytes pass through here. Four letters
  // of the alphabet in a row, the body of nearly every line, give three
  // bytes at once; anything else is met a character at a time.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  char* at = out.data();
  std::uint32_t acc = 0;
  int bits = 0;
  bool ended = false;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    // Only on a group boundary: with bits pending, as after a line break inside a group, the next
    // four letters would straddle two groups.
    if (bits == 0 && !ended && i + 4 <= n) {
      const std::uint8_t a = value_of(text[i]), b = value_of(text[i + 1]), c = value_of(text[i + 2]),
                         d = value_of(text[i + 3]);
      // Letters are 0 to 63, and all three marker values have a bit at or above 64, so one test of
      // the OR covers four characters.
      if ((a | b | c | d) < 64) {
        const std::uint32_t v = std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d;
        *at++ = static_cast<char>(v >> 16);
        *at++ = static_cast<char>(v >> 8 & 0xFF);
        *at++ = static_cast<char>(v & 0xFF);
        i += 4;
        continue;
      }
    }
    const std::uint8_t v = value_of(text[i++]);
    if (v == kSkipped) continue;
    if (v == kPadding) {
      ended = true;
      continue;
    }
    if (v == kOutside || ended) return std::nullopt;
    // Older bits may run off the top of `acc`; at most 12 are pending here, and the mask below
    // takes just eight.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *at++ = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  out.resize(static_cast<std::size_t>(at - out.data()));
  return out;
}

}  // namespace support
