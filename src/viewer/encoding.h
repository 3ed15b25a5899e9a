// The two encodings the reading pane needs: base64 for bytes that travel
// inside JSON, and the character-set label under which the page decodes an
// HTML body stored in a Windows code page.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/base64.h"

namespace quellbox::viewer {

// RFC 4648 base64, standard alphabet, "=" padding, no line breaks.
using support::base64_encode;

// The charset name of a code page (`support/code_pages.h`: 932
// "shift_jis", 1252 "windows-1252", 28591 "iso-8859-1", ...), each a label
// the page's TextDecoder knows; "utf-8" for 65001 and every page not known.
[[nodiscard]] std::string_view charset_for_codepage(std::uint32_t codepage) noexcept;

}  // namespace quellbox::viewer
