// Checked arithmetic for offsets and sizes taken from the file: an offset +
// size goes through here before it is compared with any bound.
#pragma once

#include <cstdint>

namespace pst {

// Adds a and b into `sum`; false when the sum does not fit in 64 bits.
[[nodiscard]] constexpr bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) noexcept {
  return !__builtin_add_overflow(a, b, &sum);
}

}  // namespace pst
