// The two block encodings of MS-PST (bCryptMethod): NDB_CRYPT_PERMUTE and
// NDB_CRYPT_CYCLIC, both over the published 768-byte mpbbCrypt table
// (MS-PST section 5.1). Only external (data) blocks are ever encoded.
#pragma once

#include <cstdint>
#include <span>

namespace pstb {

enum class Crypt : std::uint8_t { None = 0, Permute = 1, Cyclic = 2 };

// mpbbCrypt: R = [0, 256), S = [256, 512), I = [512, 768).
std::span<const std::uint8_t, 768> crypt_table();

// Writes stored bytes from plain ones (permute: R[b]; cyclic is its own inverse).
void encode(Crypt method, std::uint64_t bid, std::span<std::uint8_t> data);
// Reads plain bytes from stored ones (permute: I[b]).
void decode(Crypt method, std::uint64_t bid, std::span<std::uint8_t> data);

}  // namespace pstb
