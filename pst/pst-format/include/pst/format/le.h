// The bottom layer: where the bytes of a file come from, how its fixed-width
// little-endian integers are decoded, and the format's CRC-32.
//
// A byte source (`ReadAt`) answers exact reads: all n bytes of [offset,
// offset + n) or `ReadOutOfBounds` (PST-N001) with n, the offset of the whole
// request and the source's recorded length, whatever the cause. It keeps no
// state of its own, so one source may be read by several threads at once.
#pragma once

#include <cassert>
#include <cstdint>
#include <span>
#include <vector>

#include "pst/format/result.h"

namespace pst {

// Little-endian readers over bytes the caller has already sized. They never
// read outside `bytes`: a field past the end reads as 0 (and trips an assert
// in debug builds), so a forgotten size check cannot become a wild read.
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

// The MS-PST CRC-32 (MS-PST 5.3): the reflected table of 0xEDB88320, start
// value 0 and no final inversion, so not zlib's crc32 as such (it equals
// ~crc32(0xFFFFFFFF, ...) of zlib). "abc" gives 0xCA6598D0.
[[nodiscard]] std::uint32_t pst_crc32(std::span<const std::uint8_t> bytes) noexcept;

// Continues a CRC over a further range: pst_crc32(a + b) ==
// pst_crc32_update(pst_crc32(a), b).
[[nodiscard]] std::uint32_t pst_crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept;

// Adds a and b into `sum`; false when the sum does not fit in 64 bits.
[[nodiscard]] constexpr bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) noexcept {
  return !__builtin_add_overflow(a, b, &sum);
}

class ReadAt {
 public:
  virtual ~ReadAt() = default;

  // Fills all of `buffer` with the bytes at [offset, offset + buffer.size()).
  // On failure the buffer's content is unspecified.
  [[nodiscard]] virtual Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const = 0;

  // The length recorded when the source was made; it never changes.
  [[nodiscard]] virtual std::uint64_t len() const noexcept = 0;
};

// The range check every source runs before it touches its bytes: fails when
// offset + size overflows or passes `len`. A read ending exactly at len is fine.
[[nodiscard]] Result<void> check_read_range(std::uint64_t offset, std::uint64_t size, std::uint64_t len);

// The error of a failed exact read.
[[nodiscard]] PstError read_out_of_bounds(std::uint64_t offset, std::uint64_t size, std::uint64_t len);

// A byte source over a buffer it owns.
class MemorySource final : public ReadAt {
 public:
  MemorySource() = default;
  explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  [[nodiscard]] Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;
  [[nodiscard]] std::uint64_t len() const noexcept override { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace pst
