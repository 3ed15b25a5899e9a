// Each byte replaced by its entry in a 256-byte table: the permute encoding
// and its decoding, which every byte of an encoded file's data passes
// through when it is read, written and read back.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace pst {

// out[i] = table[in[i]]; `out` may be `in` itself.
void look_up_bytes(const std::array<std::uint8_t, 256>& table, std::span<const std::uint8_t> in,
                   std::uint8_t* out) noexcept;

}  // namespace pst
