#include "pst/format/le.h"

#include <cstring>

#include <isa-l/crc.h>

namespace pst {

// The format's CRC is the reflected CRC-32 of 0xEDB88320 without the
// inversions on entry and exit that gzip's CRC-32 has. ISA-L computes that
// CRC by folding with carry-less multiplies, many times faster than the
// byte-wise table method (and than zlib's), with the same result once both
// inversions are undone: the open spends most of its time in page CRCs, and
// the check and the writer one per block.
std::uint32_t pst_crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return crc;
  return ~crc32_gzip_refl(~crc, bytes.data(), bytes.size());
}

std::uint32_t pst_crc32(std::span<const std::uint8_t> bytes) noexcept { return pst_crc32_update(0, bytes); }

PstError read_out_of_bounds(std::uint64_t offset, std::uint64_t size, std::uint64_t len) {
  return err::ReadOutOfBounds{.offset = offset, .size = size, .file_len = len};
}

Result<void> check_read_range(std::uint64_t offset, std::uint64_t size, std::uint64_t len) {
  std::uint64_t end = 0;
  if (!checked_add(offset, size, end) || end > len) return fail(read_out_of_bounds(offset, size, len));
  return {};
}

Result<void> MemorySource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  if (auto range = check_read_range(offset, buffer.size(), len()); !range) return range;
  if (!buffer.empty()) std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
  return {};
}

}  // namespace pst
