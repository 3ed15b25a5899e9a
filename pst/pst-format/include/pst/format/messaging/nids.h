// The node IDs of a store's fixed nodes and the NID types (the low five bits
// of every NID) the messaging layer reads and writes: the one list, beside
// the property IDs of tags.h.
#pragma once

#include <array>
#include <cstdint>

namespace pst {

inline constexpr std::uint32_t kNidMessageStore = 0x21;  // NID_MESSAGE_STORE
inline constexpr std::uint32_t kNidNameToIdMap = 0x61;   // NID_NAME_TO_ID_MAP
inline constexpr std::uint32_t kNidRootFolder = 0x122;   // NID_ROOT_FOLDER
// The search management nodes: queues and lists, empty in a new store.
inline constexpr std::uint32_t kNidSearchManagementQueue = 0x1E1;      // NID_SEARCH_MANAGEMENT_QUEUE
inline constexpr std::uint32_t kNidSearchActivityList = 0x201;         // NID_SEARCH_ACTIVITY_LIST
inline constexpr std::uint32_t kNidSearchDomainObject = 0x261;         // NID_SEARCH_DOMAIN_OBJECT
inline constexpr std::uint32_t kNidSearchGathererQueue = 0x281;        // NID_SEARCH_GATHERER_QUEUE
inline constexpr std::uint32_t kNidSearchGathererDescriptor = 0x2A1;   // NID_SEARCH_GATHERER_DESCRIPTOR
inline constexpr std::uint32_t kNidSearchGathererFolderQueue = 0x321;  // NID_SEARCH_GATHERER_FOLDER_QUEUE
inline constexpr std::array<std::uint32_t, 6> kNidSearchNodes = {
    kNidSearchManagementQueue, kNidSearchActivityList,       kNidSearchDomainObject,
    kNidSearchGathererQueue,   kNidSearchGathererDescriptor, kNidSearchGathererFolderQueue};
// The empty tables a new folder's tables are made from.
inline constexpr std::uint32_t kNidHierarchyTableTemplate = 0x60D;           // NID_HIERARCHY_TABLE_TEMPLATE
inline constexpr std::uint32_t kNidContentsTableTemplate = 0x60E;            // NID_CONTENTS_TABLE_TEMPLATE
inline constexpr std::uint32_t kNidAssociatedContentsTableTemplate = 0x60F;  // NID_ASSOC_CONTENTS_TABLE_TEMPLATE
inline constexpr std::uint32_t kNidSearchContentsTableTemplate = 0x610;      // NID_SEARCH_CONTENTS_TABLE_TEMPLATE
// A message's attachment and recipient tables: subnodes of the message
// under these NIDs; the store keeps an empty one of each, as a template,
// as a node of the same NID.
inline constexpr std::uint32_t kNidAttachmentTable = 0x671;  // NID_ATTACHMENT_TABLE
inline constexpr std::uint32_t kNidRecipientTable = 0x692;   // NID_RECIPIENT_TABLE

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
