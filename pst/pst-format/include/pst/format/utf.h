// Text of string properties into UTF-8: little-endian UTF-16 (PtypString,
// 0x001F) and 8-bit strings (PtypString8, 0x001E) read as UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace pst {

// Whole 16-bit units, decoded; none when a surrogate is unpaired. An odd
// final byte is the caller's to judge: it is not read.
[[nodiscard]] std::optional<std::string> decode_utf16le_strict(std::span<const std::uint8_t> bytes);

// The same, with U+FFFD for each unpaired surrogate; an odd final byte is
// dropped. Never fails.
[[nodiscard]] std::string decode_utf16le_lossy(std::span<const std::uint8_t> bytes);

// The bytes as UTF-8, with one U+FFFD for each maximal ill-formed
// subsequence (the Unicode Standard's recommended practice, 3.9). Never fails.
[[nodiscard]] std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace pst
