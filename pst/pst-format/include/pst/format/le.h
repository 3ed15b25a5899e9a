// Fixed-width little-endian integers read from bytes the caller has already
// sized. Variable-length structures read through `cursor.h` instead.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

namespace pst {

// They never read outside `bytes`: a field past the end reads as 0 (and trips
// an assert in debug builds), so a forgotten size check cannot become a wild
// read.
namespace detail {
template <class Int>
[[nodiscard]] inline Int read_le(std::span<const std::uint8_t> bytes, std::size_t pos) noexcept {
  if (pos > bytes.size() || bytes.size() - pos < sizeof(Int)) {
    assert(!"little-endian read outside its bytes");
    return 0;
  }
  Int value = 0;
  for (std::size_t i = 0; i < sizeof(Int); ++i) value |= static_cast<Int>(Int{bytes[pos + i]} << (8 * i));
  return value;
}
}  // namespace detail

[[nodiscard]] inline std::uint8_t read_u8(std::span<const std::uint8_t> bytes, std::size_t pos) noexcept {
  return detail::read_le<std::uint8_t>(bytes, pos);
}
[[nodiscard]] inline std::uint16_t read_u16_le(std::span<const std::uint8_t> bytes, std::size_t pos) noexcept {
  return detail::read_le<std::uint16_t>(bytes, pos);
}
[[nodiscard]] inline std::uint32_t read_u32_le(std::span<const std::uint8_t> bytes, std::size_t pos) noexcept {
  return detail::read_le<std::uint32_t>(bytes, pos);
}
[[nodiscard]] inline std::uint64_t read_u64_le(std::span<const std::uint8_t> bytes, std::size_t pos) noexcept {
  return detail::read_le<std::uint64_t>(bytes, pos);
}

}  // namespace pst
