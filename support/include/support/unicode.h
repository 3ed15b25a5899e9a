// The Unicode rules of searching and of address cleaning, over UTF-8 text.
//
// Both are locale-free on purpose: a search or an exported address must not
// change with the language of the machine it runs on. The tables are ICU's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace support {

// The White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
[[nodiscard]] bool is_white_space(char32_t c) noexcept;

// `text` without White_Space at either end. A malformed sequence counts as a
// character that is not white space.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

// The full default lower-case mapping (Unicode toLowercase, no locale
// tailoring): one character may become several (U+0130 gives U+0069 U+0307)
// and a capital sigma at the end of a word becomes the final form U+03C2.
// Replaces the contents of `out`, so that a loop can reuse one buffer.
void lower_case_into(std::string_view text, std::string& out);

[[nodiscard]] std::string lower_case(std::string_view text);

}  // namespace support
