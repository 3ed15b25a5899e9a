// Compressed RTF (MS-OXRTFCP): the value of PidTagRtfCompressed (0x1009)
// turned back into RTF bytes.
//
// A stream is a 16-byte header and its data, all integers little-endian:
//
//   OFFSET SIZE DESCRIPTION
//   0      4    COMPSIZE: bytes after this field; the data end at
//               min(stream length, COMPSIZE + 4), later bytes are ignored
//   4      4    RAWSIZE: length of the RTF; the output is cut to it
//   8      4    COMPTYPE: "LZFu" (0x75465A4C) compressed, "MELA" (0x414C454D)
//               stored as it is
//   12     4    CRC of the data (the MS-PST CRC-32); never compared, so a
//               stream with a wrong CRC still decompresses
//   16     ...  data
//
// LZFu data are runs of one control byte and up to eight
// tokens, one per flag bit taken from the least significant bit up: a 0 flag
// is a literal byte, a 1 flag a big-endian 16-bit reference into a 4096-byte
// ring dictionary (upper 12 bits the offset, lower 4 bits the length minus 2).
// The ring starts with the 207-byte text below, the rest zero, and every
// output byte is written into it at the write position, which starts at 207.
// A reference whose offset is the write position marks the end.
//
// The decoder is a pure function: it reads only the bytes it is given and
// never produces more than RAWSIZE bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <tl/expected.hpp>

namespace pst {

inline constexpr std::size_t kLzfuHeaderSize = 16;
inline constexpr std::uint32_t kLzfuCompressed = 0x75465A4Cu;    // "LZFu"
inline constexpr std::uint32_t kLzfuUncompressed = 0x414C454Du;  // "MELA"
inline constexpr std::size_t kLzfuDictionarySize = 4096;
inline constexpr std::size_t kLzfuInitialDictionarySize = 207;

// The pre-loaded start of the ring (MS-OXRTFCP).
[[nodiscard]] std::span<const std::uint8_t, kLzfuInitialDictionarySize> lzfu_initial_dictionary() noexcept;

// Why a stream was refused. There is no text for it: to the message export a
// refused stream simply means the message has no RTF body.
enum class LzfuFault : std::uint8_t {
  TooShort,          // fewer bytes than the header
  CompSizeTooSmall,  // COMPSIZE below the 12 header bytes it counts
  UnknownType,       // COMPTYPE neither "LZFu" nor "MELA"
  TruncatedToken,    // the data end inside a literal or a reference
};

// The RTF of a stream, or why it was refused. Data that end cleanly after a
// token without an end mark give what was decoded so far; a token cut off by
// the data end refuses the whole stream.
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, LzfuFault> lzfu_decode(std::span<const std::uint8_t> stream);

// `lzfu_decode` without the reason: none means no RTF body.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> lzfu_decompress(std::span<const std::uint8_t> stream);

}  // namespace pst
