// The debug form that diagnostic texts use for values a reader of the text
// must see exactly: an optional number as Some(n) or None, a text in double
// quotes with every character that would not show escaped.
//
//   debug_optional(0x122)   -> Some(290)
//   debug_quoted("a\"b\n")  -> "a\"b\n" (with the backslashes written out)
//   debug_quoted("e\u0301") -> "e\u{301}"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pst {

[[nodiscard]] std::string debug_optional(std::optional<std::uint64_t> value);

// `text` is UTF-8; a malformed sequence stands for U+FFFD, written as it is.
[[nodiscard]] std::string debug_quoted(std::string_view text);

// Whether debug_quoted writes `c` as \u{...} (the short escapes aside).
[[nodiscard]] bool needs_unicode_escape(char32_t c) noexcept;

}  // namespace pst
