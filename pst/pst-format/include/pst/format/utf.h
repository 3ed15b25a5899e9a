// Text of string properties into UTF-8: little-endian UTF-16 (PtypString,
// 0x001F) and 8-bit strings (PtypString8, 0x001E) read as UTF-8, through
// the one UTF-8 decoder of the system, `support/utf8.h`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/utf8.h"

namespace pst {

// Whole 16-bit units, decoded; none when a surrogate is unpaired. An odd
// final byte is the caller's to judge: it is not read.
[[nodiscard]] std::optional<std::string> decode_utf16le_strict(std::span<const std::uint8_t> bytes);

// The same, with U+FFFD for each unpaired surrogate; an odd final byte is
// dropped. Never fails.
[[nodiscard]] std::string decode_utf16le_lossy(std::span<const std::uint8_t> bytes);

// The UTF-8 decoder is the support library's; named here for the format's
// code.
using support::decode_utf8_lossy;
using support::next_utf8;
using support::Utf8Char;
using support::Utf8Replacement;

}  // namespace pst
