// Properties by ID in a sorted property list, and the few the store sets.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ndb/bytes.h"
#include "pst/format/messaging/tags.h"
#include "pst/reader/logical.h"

namespace pst::writer {

namespace prop {
inline constexpr std::uint16_t kNameidBucketCount = 0x0001;
inline constexpr std::uint16_t kNameidStreamGuid = 0x0002;
inline constexpr std::uint16_t kNameidStreamEntry = 0x0003;
inline constexpr std::uint16_t kNameidStreamString = 0x0004;
inline constexpr std::uint16_t kMessageFlags = tag::kMessageFlags;
inline constexpr std::uint16_t kRecordKey = tag::kRecordKey;
inline constexpr std::uint16_t kDisplayName = tag::kDisplayName;
inline constexpr std::uint16_t kValidFolderMask = 0x35DF;
inline constexpr std::uint16_t kIpmSubtreeEntryId = tag::kIpmSubTreeEntryId;
inline constexpr std::uint16_t kWastebasketEntryId = tag::kIpmWastebasketEntryId;
inline constexpr std::uint16_t kFinderEntryId = tag::kFinderEntryId;
inline constexpr std::uint16_t kContentCount = tag::kContentCount;
inline constexpr std::uint16_t kContentUnreadCount = tag::kContentUnreadCount;
inline constexpr std::uint16_t kSubfolders = tag::kSubfolders;
inline constexpr std::uint16_t kContainerClass = tag::kContainerClass;
}  // namespace prop

namespace ptype {
inline constexpr std::uint16_t kLong = 0x0003;
inline constexpr std::uint16_t kBoolean = 0x000B;
inline constexpr std::uint16_t kUnicode = 0x001F;
inline constexpr std::uint16_t kBinary = 0x0102;
}  // namespace ptype

// Sets (adds or replaces) property `id`.
void set_property(logical::Properties& props, std::uint16_t id, std::uint16_t type, Bytes value);
void erase_property(logical::Properties& props, std::uint16_t id);
[[nodiscard]] const LogicalProperty* find_property(const logical::Properties& props, std::uint16_t id);

[[nodiscard]] Bytes le32(std::uint32_t v);
// UTF-16LE of ASCII text.
[[nodiscard]] Bytes utf16(std::string_view ascii);

}  // namespace pst::writer
