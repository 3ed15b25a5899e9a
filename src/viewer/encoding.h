// The two encodings the reading pane needs: base64 for bytes that travel
// inside JSON, and the character-set label under which the page decodes an
// HTML body stored in a Windows code page.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quellbox::viewer {

// RFC 4648 base64, standard alphabet, "=" padding, no line breaks; the
// output is built in one buffer of exactly 4 * ceil(n / 3) characters.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

// The label of the 26 code pages the page's decoder knows (932
// "shift_jis", 1252 "windows-1252", 28591 "iso-8859-1", ...); "utf-8" for
// 65001 and for every other value.
[[nodiscard]] std::string_view charset_for_codepage(std::uint32_t codepage) noexcept;

}  // namespace quellbox::viewer
