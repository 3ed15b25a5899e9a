// Little-endian fields into byte buffers the writer builds.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace pst::writer {

using Bytes = std::vector<std::uint8_t>;

inline void put_le(std::span<std::uint8_t> b, std::size_t at, std::uint64_t v, std::size_t width) noexcept {
  for (std::size_t i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_u16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) noexcept { put_le(b, at, v, 2); }
inline void put_u32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) noexcept { put_le(b, at, v, 4); }
inline void put_u64(std::span<std::uint8_t> b, std::size_t at, std::uint64_t v) noexcept { put_le(b, at, v, 8); }

inline void append_le(Bytes& b, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace pst::writer
