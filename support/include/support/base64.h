// Base64 with the standard alphabet and '=' padding (RFC 4648, section 4).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace support {

// Appends the bytes' encoding to `out`, padded, on one line.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

// The bytes of a MIME body or a data URL: white space (CR, LF, space, tab)
// anywhere is skipped and the padding may be missing; none for a character
// outside the alphabet or one after the padding.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

}  // namespace support
