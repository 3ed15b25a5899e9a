// Small text builders for the messages of errors and notes (g++ 12 has no
// <format>). Integers are written in decimal without grouping; `Hex` writes
// upper-case hexadecimal, zero-padded to `width` digits (0: no padding).
//
//   text::cat("entry size ", cb, " < ", minimum)
//   text::cat("key 0x", text::Hex{key}, " after 0x", text::Hex{previous})
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace pst::text {

struct Hex {
  std::uint64_t value;
  int width = 0;
};

inline void append(std::string& out, std::string_view piece) { out.append(piece); }
inline void append(std::string& out, const char* piece) { out.append(piece); }
inline void append(std::string& out, char c) { out.push_back(c); }

template <std::integral Int>
requires(!std::same_as<Int, char> && !std::same_as<Int, bool>) void append(std::string& out, Int value) {
  char digits[24];
  // u8 fields are numbers here, never characters.
  auto wide = static_cast<std::conditional_t<std::is_signed_v<Int>, std::int64_t, std::uint64_t>>(value);
  auto end = std::to_chars(digits, digits + sizeof digits, wide).ptr;
  out.append(digits, end);
}

void append(std::string& out, Hex hex);

template <class... Pieces>
[[nodiscard]] std::string cat(const Pieces&... pieces) {
  std::string out;
  (append(out, pieces), ...);
  return out;
}

}  // namespace pst::text
