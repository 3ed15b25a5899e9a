// The node IDs of a store's fixed nodes and the NID types (the low five bits
// of every NID) the messaging layer reads and writes: the one list, beside
// the property IDs of tags.h.
#pragma once

#include <cstdint>

namespace pst {

inline constexpr std::uint32_t kNidMessageStore = 0x21;  // NID_MESSAGE_STORE
inline constexpr std::uint32_t kNidNameToIdMap = 0x61;   // NID_NAME_TO_ID_MAP
inline constexpr std::uint32_t kNidRootFolder = 0x122;   // NID_ROOT_FOLDER
// A message's recipient table: a subnode of the message, under this NID.
inline constexpr std::uint32_t kNidRecipientTable = 0x692;

inline constexpr std::uint32_t kNidTypeMask = 0x1F;
inline constexpr std::uint32_t kNidTypeNormalFolder = 0x02;
inline constexpr std::uint32_t kNidTypeSearchFolder = 0x03;
inline constexpr std::uint32_t kNidTypeNormalMessage = 0x04;
inline constexpr std::uint32_t kNidTypeAttachment = 0x05;
inline constexpr std::uint32_t kNidTypeAssociatedMessage = 0x08;
inline constexpr std::uint32_t kNidTypeHierarchyTable = 0x0D;
inline constexpr std::uint32_t kNidTypeContentsTable = 0x0E;
inline constexpr std::uint32_t kNidTypeAssociatedContentsTable = 0x0F;
inline constexpr std::uint32_t kNidTypeAttachmentTable = 0x11;
inline constexpr std::uint32_t kNidTypeRecipientTable = 0x12;
inline constexpr std::uint32_t kNidTypeLtp = 0x1F;  // a subnode of its own heap, as a large value

[[nodiscard]] constexpr std::uint32_t nid_type(std::uint32_t nid) noexcept { return nid & kNidTypeMask; }
// The NID of another node of the same folder: `nid` with its type replaced.
[[nodiscard]] constexpr std::uint32_t with_nid_type(std::uint32_t nid, std::uint32_t type) noexcept {
  return (nid & ~kNidTypeMask) | type;
}

}  // namespace pst
