// Fixed-width little-endian integers, read from and written into bytes the
// caller has already sized, or appended to a growing buffer. Every on-disk
// format this system reads or writes (PST, MSG, ZIP) is little-endian.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace support {

// Reads never go outside `bytes`: a field past the end reads as 0 (and trips
// an assert in debug builds), so a forgotten size check cannot become a wild
// read.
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

[[nodiscard]] inline std::uint8_t read_u8(std::span<const std::uint8_t> bytes, std::size_t pos) noexcept {
  return read_le<std::uint8_t>(bytes, pos);
}
[[nodiscard]] inline std::uint16_t read_u16_le(std::span<const std::uint8_t> bytes, std::size_t pos) noexcept {
  return read_le<std::uint16_t>(bytes, pos);
}
[[nodiscard]] inline std::uint32_t read_u32_le(std::span<const std::uint8_t> bytes, std::size_t pos) noexcept {
  return read_le<std::uint32_t>(bytes, pos);
}
[[nodiscard]] inline std::uint64_t read_u64_le(std::span<const std::uint8_t> bytes, std::size_t pos) noexcept {
  return read_le<std::uint64_t>(bytes, pos);
}

// Writes the low `width` bytes of `value` at `at`. Like the reads, a field
// that does not fit writes nothing (and asserts in debug builds).
inline void put_le(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t value, std::size_t width) noexcept {
  if (at > bytes.size() || bytes.size() - at < width) {
    assert(!"little-endian write outside its bytes");
    return;
  }
  for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline void put_u16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t v) noexcept {
  put_le(bytes, at, v, 2);
}
inline void put_u32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t v) noexcept {
  put_le(bytes, at, v, 4);
}
inline void put_u64(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t v) noexcept {
  put_le(bytes, at, v, 8);
}

// Without a position, the value is appended, as a stream writer puts it.
inline void append_le(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
inline void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) { append_le(out, v, 2); }
inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) { append_le(out, v, 4); }
inline void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) { append_le(out, v, 8); }

// `width` bytes of `value`, a buffer of its own.
[[nodiscard]] inline std::vector<std::uint8_t> le_bytes(std::uint64_t value, std::size_t width) {
  std::vector<std::uint8_t> out;
  out.reserve(width);
  append_le(out, value, width);
  return out;
}

}  // namespace support
