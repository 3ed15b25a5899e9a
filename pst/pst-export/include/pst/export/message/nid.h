// NID types (MS-PST 2.2.2.1): the low five bits of a NID, and the NIDs
// the message and folder readers name.
#pragma once

#include <cstdint>

namespace pst::nid {

inline constexpr std::uint32_t kTypeMask = 0x1F;
inline constexpr std::uint32_t kNormalFolder = 0x02;
inline constexpr std::uint32_t kSearchFolder = 0x03;
inline constexpr std::uint32_t kNormalMessage = 0x04;
inline constexpr std::uint32_t kAttachment = 0x05;
inline constexpr std::uint32_t kContentsTable = 0x0E;
inline constexpr std::uint32_t kRecipientTable = 0x692;  // the subnode of a message

[[nodiscard]] constexpr std::uint32_t type_of(std::uint32_t nid) noexcept { return nid & kTypeMask; }

// The node of a folder's table: the folder's NID with another type.
[[nodiscard]] constexpr std::uint32_t with_type(std::uint32_t nid, std::uint32_t type) noexcept {
  return (nid & ~kTypeMask) | type;
}

}  // namespace pst::nid
