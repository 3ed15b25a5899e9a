// Compressed RTF (MS-OXRTFCP) for message bodies: PidTagRtfCompressed holds a
// 16-byte header and the data.
//   OFFSET SIZE DESCRIPTION
//        0    4 COMPSIZE: bytes after this field
//        4    4 RAWSIZE: bytes of the RTF
//        8    4 COMPTYPE: "LZFu" (0x75465A4C) compressed, "MELA" (0x414C454D) not
//       12    4 CRC of the data (LZFu; 0 for MELA), the format's CRC-32
// LZFu data: a control byte whose bits, least significant first, mark a
// literal (0) or a big-endian 16-bit reference (1): 12 bits of offset into a
// 4096-byte ring pre-loaded with 207 bytes of RTF, 4 bits of length - 2. A
// reference to the ring's write position ends the stream.
#pragma once

#include <string_view>

#include "pstb/bytes.h"

namespace pstb {

// The RTF in the uncompressed form.
Bytes rtf_uncompressed(std::string_view rtf);
// The RTF as LZFu made of literals only (with its end reference and CRC).
Bytes rtf_compressed(std::string_view rtf);

// The two examples of MS-OXRTFCP 3.1, and the RTF each decompresses to.
extern const Bytes kRtfExample1;  // "{\rtf1\ansi\ansicpg1252\pard hello world}\r\n"
extern const Bytes kRtfExample2;  // "{\rtf1 WXYZWXYZWXYZWXYZWXYZ}", a reference that overlaps its own output
inline constexpr std::string_view kRtfExample1Text = "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n";
inline constexpr std::string_view kRtfExample2Text = "{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}";

}  // namespace pstb
