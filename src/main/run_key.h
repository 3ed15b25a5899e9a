// The key of one run: 16 bytes from the system's random source, written as
// 20 characters of Z85 (ZeroMQ RFC 32). The shell puts it into the page's
// own start-up script, which sends it with every command call; a call
// without it (another frame, another origin, anything that did not get the
// script) is refused before its body is read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quellbox {

inline constexpr std::size_t kRunKeyBytes = 16;
inline constexpr std::size_t kRunKeyLength = 20;

// Z85 of bytes whose count is a multiple of 4 (each group of 4, read
// big-endian, becomes 5 digits of base 85, most significant first); nothing
// for any other count.
[[nodiscard]] std::optional<std::string> z85_encode(std::span<const std::uint8_t> bytes);

// A fresh key from getrandom(2), or nothing when the system gives no
// randomness (start-up cannot go on without one).
[[nodiscard]] std::optional<std::string> draw_run_key();

// Whether `candidate` is `key`, in time that does not depend on where they
// first differ.
[[nodiscard]] bool same_key(std::string_view key, std::string_view candidate) noexcept;

}  // namespace quellbox
