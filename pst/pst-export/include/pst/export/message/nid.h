// The property IDs message conversion and the folder listing read
// (MS-OXPROPS), by their canonical names.
#pragma once

#include <cstdint>

namespace pst {

// The one property type message conversion reads that the format library
// does not name; the others are its kPtyp* constants.
inline constexpr std::uint16_t kPtypTime = 0x0040;

}  // namespace pst

namespace pst::tag {

inline constexpr std::uint16_t kImportance = 0x0017;
inline constexpr std::uint16_t kMessageClass = 0x001A;
inline constexpr std::uint16_t kTransportMessageHeaders = 0x007D;
inline constexpr std::uint16_t kSubject = 0x0037;
inline constexpr std::uint16_t kClientSubmitTime = 0x0039;
inline constexpr std::uint16_t kSentRepresentingName = 0x0042;
inline constexpr std::uint16_t kSentRepresentingAddressType = 0x0064;
inline constexpr std::uint16_t kSentRepresentingEmailAddress = 0x0065;
inline constexpr std::uint16_t kSenderName = 0x0C1A;
inline constexpr std::uint16_t kRecipientType = 0x0C15;
inline constexpr std::uint16_t kSenderAddressType = 0x0C1E;
inline constexpr std::uint16_t kSenderEmailAddress = 0x0C1F;
inline constexpr std::uint16_t kMessageDeliveryTime = 0x0E06;
inline constexpr std::uint16_t kMessageFlags = 0x0E07;
inline constexpr std::uint16_t kMessageSize = 0x0E08;
inline constexpr std::uint16_t kBody = 0x1000;
inline constexpr std::uint16_t kRtfCompressed = 0x1009;
inline constexpr std::uint16_t kHtml = 0x1013;
inline constexpr std::uint16_t kInternetMessageId = 0x1035;
inline constexpr std::uint16_t kInternetReferences = 0x1039;
inline constexpr std::uint16_t kInReplyToId = 0x1042;
inline constexpr std::uint16_t kDisplayName = 0x3001;
inline constexpr std::uint16_t kAddressType = 0x3002;
inline constexpr std::uint16_t kEmailAddress = 0x3003;
inline constexpr std::uint16_t kCreationTime = 0x3007;
inline constexpr std::uint16_t kLastModificationTime = 0x3008;
inline constexpr std::uint16_t kSmtpAddress = 0x39FE;
inline constexpr std::uint16_t kInternetCodepage = 0x3FDE;
inline constexpr std::uint16_t kAttachDataBinary = 0x3701;
inline constexpr std::uint16_t kAttachFilename = 0x3704;
inline constexpr std::uint16_t kAttachMethod = 0x3705;
inline constexpr std::uint16_t kAttachLongFilename = 0x3707;
inline constexpr std::uint16_t kAttachMimeTag = 0x370E;
inline constexpr std::uint16_t kAttachContentId = 0x3712;
inline constexpr std::uint16_t kSenderSmtpAddress = 0x5D01;
inline constexpr std::uint16_t kSentRepresentingSmtpAddress = 0x5D02;

}  // namespace pst::tag

// NID types (MS-PST 2.2.2.1): the low five bits of a NID.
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
