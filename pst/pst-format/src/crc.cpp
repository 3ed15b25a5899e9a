#include "pst/format/crc.h"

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

}  // namespace pst
