// The numbers of the archive's records that the writer and the scanner
// both read or write.
#pragma once

#include <cstdint>

namespace pst::mail {

inline constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;  // a field that says "see the ZIP64 record"
inline constexpr std::uint16_t kUtf8Names = 0x0800;   // general purpose flag: names are UTF-8
inline constexpr std::uint16_t kDeflate = 8;          // the compression method

}  // namespace pst::mail
