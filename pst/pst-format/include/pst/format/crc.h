// The format's CRC-32, which guards pages and the header.
#pragma once

#include <cstdint>
#include <span>

namespace pst {

// The MS-PST CRC-32 (MS-PST 5.3): the reflected table of 0xEDB88320, start
// value 0 and no final inversion, so not zlib's crc32 as such (it equals
// ~crc32(0xFFFFFFFF, ...) of zlib). "abc" gives 0xCA6598D0.
[[nodiscard]] std::uint32_t pst_crc32(std::span<const std::uint8_t> bytes) noexcept;

// Continues a CRC over a further range: pst_crc32(a + b) ==
// pst_crc32_update(pst_crc32(a), b).
[[nodiscard]] std::uint32_t pst_crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept;

}  // namespace pst
