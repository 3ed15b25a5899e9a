#include "pst/le.h"

#include <zlib.h>

#include <cassert>
#include <cstring>

namespace pst {
namespace {

template <class Int>
Int read_le(std::span<const std::uint8_t> bytes, std::size_t pos) noexcept {
  if (pos > bytes.size() || bytes.size() - pos < sizeof(Int)) {
    assert(!"little-endian read outside its bytes");
    return 0;
  }
  Int value = 0;
  for (std::size_t i = 0; i < sizeof(Int); ++i) value |= static_cast<Int>(Int{bytes[pos + i]} << (8 * i));
  return value;
}

}  // namespace

std::uint8_t read_u8(std::span<const std::uint8_t> bytes, std::size_t pos) noexcept {
  return read_le<std::uint8_t>(bytes, pos);
}
std::uint16_t read_u16_le(std::span<const std::uint8_t> bytes, std::size_t pos) noexcept {
  return read_le<std::uint16_t>(bytes, pos);
}
std::uint32_t read_u32_le(std::span<const std::uint8_t> bytes, std::size_t pos) noexcept {
  return read_le<std::uint32_t>(bytes, pos);
}
std::uint64_t read_u64_le(std::span<const std::uint8_t> bytes, std::size_t pos) noexcept {
  return read_le<std::uint64_t>(bytes, pos);
}

// The MS-PST CRC is zlib's CRC-32 (the same reflected 0xEDB88320 table)
// without its inversions on the way in and out, so zlib's fast
// implementation serves once both are undone: the check runs it over every
// byte of every block. zlib answers a null buffer with its start value, so
// an empty range is kept away from it.
std::uint32_t pst_crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return crc;
  return static_cast<std::uint32_t>(~::crc32_z(~crc & 0xFFFFFFFFul, bytes.data(), bytes.size()));
}

std::uint32_t pst_crc32(std::span<const std::uint8_t> bytes) noexcept { return pst_crc32_update(0, bytes); }

PstError read_out_of_bounds(std::uint64_t offset, std::uint64_t size, std::uint64_t len) {
  return err::ReadOutOfBounds{.offset = offset, .size = size, .file_len = len};
}

Result<void> check_read_range(std::uint64_t offset, std::uint64_t size, std::uint64_t len) {
  std::uint64_t end = 0;
  if (!checked_add(offset, size, end) || end > len) return tl::unexpected(read_out_of_bounds(offset, size, len));
  return {};
}

Result<void> MemorySource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  if (auto range = check_read_range(offset, buffer.size(), len()); !range) return range;
  if (!buffer.empty()) std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
  return {};
}

}  // namespace pst
