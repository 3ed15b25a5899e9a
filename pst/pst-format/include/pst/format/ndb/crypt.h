// The encodings of external block data (the header's bCryptMethod).
//
//   VALUE NAME     DECODING
//       0 none     the bytes as stored
//       1 permute  NDB_CRYPT_PERMUTE (MS-PST 5.1): every byte b becomes I[b]
//       2 cyclic   NDB_CRYPT_CYCLIC (MS-PST 5.2): keyed by the low 32 bits of
//                  the block's BID; the same function encodes and decodes
//
// Internal blocks (XBLOCK, XXBLOCK, SLBLOCK, SIBLOCK) are never encoded; the
// caller decides which blocks to pass.
#pragma once

#include <cstdint>
#include <span>

namespace pst {

inline constexpr std::uint8_t kCryptNone = 0;
inline constexpr std::uint8_t kCryptPermute = 1;
inline constexpr std::uint8_t kCryptCyclic = 2;

// Decodes `data` in place. Method 0 leaves it alone, 1 is permute and any
// other value cyclic (the header parser refuses values above 2).
void decode_block_data(std::uint8_t method, std::uint64_t bid, std::span<std::uint8_t> data) noexcept;

}  // namespace pst
