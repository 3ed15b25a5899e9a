// The property IDs of stores, folders, messages, recipients and attachments
// (MS-OXPROPS names without "PidTag"), and the values of the few whose
// numbers mean something: the one list for every library that reads a store
// or writes one. Node IDs are in nids.h.
#pragma once

#include <cstdint>

namespace pst::tag {

// The name-to-ID map's own: its bucket count and three streams, then its
// hash buckets, the first under kNameidBucketBase (a number a message uses
// for kBody).
inline constexpr std::uint16_t kNameidBucketCount = 0x0001;
// An entry of the entry stream refers to the GUID stream by index and, for a string name, to the
// string stream by byte offset, so reordering or cutting one stream breaks the others.
inline constexpr std::uint16_t kNameidStreamGuid = 0x0002;
inline constexpr std::uint16_t kNameidStreamEntry = 0x0003;
inline constexpr std::uint16_t kNameidStreamString = 0x0004;
// Bucket i lies under this ID plus i, so bucket 9 has 0x1009, the number of kRtfCompressed. An ID
// in this range therefore means something only together with the node it was read from.
inline constexpr std::uint16_t kNameidBucketBase = 0x1000;

// IDs only, without the property type. A table column tag needs both, with the ID widened to 32
// bits before the shift: 0x3001 with type 0x001F gives 0x3001001F, as in kTagDisplayName.
inline constexpr std::uint16_t kImportance = 0x0017;
inline constexpr std::uint16_t kMessageClass = 0x001A;
inline constexpr std::uint16_t kPriority = 0x0026;
// The stored text can start with U+0001 and one more character; `strip_subject_prefix` drops the
// two before the subject is shown.
inline constexpr std::uint16_t kSubject = 0x0037;
inline constexpr std::uint16_t kClientSubmitTime = 0x0039;
inline constexpr std::uint16_t kSubjectPrefix = 0x003D;
inline constexpr std::uint16_t kSentRepresentingName = 0x0042;
inline constexpr std::uint16_t kSentRepresentingAddressType = 0x0064;
inline constexpr std::uint16_t kSentRepresentingEmailAddress = 0x0065;
inline constexpr std::uint16_t kConversationTopic = 0x0070;
inline constexpr std::uint16_t kTransportMessageHeaders = 0x007D;
inline constexpr std::uint16_t kRecipientType = 0x0C15;
inline constexpr std::uint16_t kSenderName = 0x0C1A;
inline constexpr std::uint16_t kSenderAddressType = 0x0C1E;
inline constexpr std::uint16_t kSenderEmailAddress = 0x0C1F;
inline constexpr std::uint16_t kDisplayBcc = 0x0E02;
inline constexpr std::uint16_t kDisplayCc = 0x0E03;
inline constexpr std::uint16_t kDisplayTo = 0x0E04;
inline constexpr std::uint16_t kMessageDeliveryTime = 0x0E06;
// A set of bits, to be tested with the kMessageFlag masks below and not compared as a whole.
inline constexpr std::uint16_t kMessageFlags = 0x0E07;
inline constexpr std::uint16_t kMessageSize = 0x0E08;
inline constexpr std::uint16_t kHasAttachments = 0x0E1B;
inline constexpr std::uint16_t kNormalizedSubject = 0x0E1D;
inline constexpr std::uint16_t kAttachSize = 0x0E20;
inline constexpr std::uint16_t kAttachNumber = 0x0E21;
// Entry IDs carry this value as their uid and `resolve_entry_id` checks it, so a store's key can't
// change without its entry IDs.
inline constexpr std::uint16_t kRecordKey = 0x0FF9;
inline constexpr std::uint16_t kObjectType = 0x0FFE;
inline constexpr std::uint16_t kBody = 0x1000;
inline constexpr std::uint16_t kRtfCompressed = 0x1009;
inline constexpr std::uint16_t kHtml = 0x1013;
inline constexpr std::uint16_t kInternetMessageId = 0x1035;
inline constexpr std::uint16_t kInternetReferences = 0x1039;
inline constexpr std::uint16_t kInReplyToId = 0x1042;
inline constexpr std::uint16_t kRowId = 0x3000;
inline constexpr std::uint16_t kDisplayName = 0x3001;
inline constexpr std::uint16_t kAddressType = 0x3002;
inline constexpr std::uint16_t kEmailAddress = 0x3003;
inline constexpr std::uint16_t kCreationTime = 0x3007;
inline constexpr std::uint16_t kLastModificationTime = 0x3008;
inline constexpr std::uint16_t kValidFolderMask = 0x35DF;
inline constexpr std::uint16_t kIpmSubTreeEntryId = 0x35E0;
inline constexpr std::uint16_t kIpmWastebasketEntryId = 0x35E3;
inline constexpr std::uint16_t kFinderEntryId = 0x35E7;
// Stored as a signed 32-bit integer, as is the unread count; `count_from_i32` turns a negative one
// into an error.
inline constexpr std::uint16_t kContentCount = 0x3602;
inline constexpr std::uint16_t kContentUnreadCount = 0x3603;
inline constexpr std::uint16_t kSubfolders = 0x360A;
inline constexpr std::uint16_t kContainerClass = 0x3613;
// The two share one ID and differ in type, and `pc_find_property` matches the type exactly: ask
// with kPtypBinary for plain bytes, with kPtypObject for an embedded message.
inline constexpr std::uint16_t kAttachDataBinary = 0x3701;  // also PidTagAttachDataObject
inline constexpr std::uint16_t kAttachExtension = 0x3703;
inline constexpr std::uint16_t kAttachFilename = 0x3704;
inline constexpr std::uint16_t kAttachMethod = 0x3705;
inline constexpr std::uint16_t kAttachLongFilename = 0x3707;
inline constexpr std::uint16_t kRenderingPosition = 0x370B;
inline constexpr std::uint16_t kAttachMimeTag = 0x370E;
inline constexpr std::uint16_t kAttachContentId = 0x3712;
inline constexpr std::uint16_t kAttachContentLocation = 0x3713;
inline constexpr std::uint16_t kAttachFlags = 0x3714;
inline constexpr std::uint16_t kDisplayType = 0x3900;
inline constexpr std::uint16_t kSmtpAddress = 0x39FE;
inline constexpr std::uint16_t kInternetCodepage = 0x3FDE;
inline constexpr std::uint16_t kMessageLocaleId = 0x3FF1;
inline constexpr std::uint16_t kMessageCodepage = 0x3FFD;
inline constexpr std::uint16_t kSenderSmtpAddress = 0x5D01;
inline constexpr std::uint16_t kSentRepresentingSmtpAddress = 0x5D02;
inline constexpr std::uint16_t kPstPassword = 0x67FF;
inline constexpr std::uint16_t kAttachmentHidden = 0x7FFE;

// Values.
inline constexpr std::int32_t kAttachByValue = 1;
// A value of kAttachMethod, compared for equality, unlike the flag masks that follow.
inline constexpr std::int32_t kAttachEmbeddedMessage = 5;
inline constexpr std::int32_t kAttachMhtmlRef = 0x4;  // PidTagAttachFlags: shown inline by Content-ID
// Masks for kMessageFlags: 0x11 is a message that is read and has attachments.
inline constexpr std::int32_t kMessageFlagRead = 0x01;
inline constexpr std::int32_t kMessageFlagHasAttach = 0x10;
// Values of kRecipientType, one for each recipient row.
inline constexpr std::int32_t kRecipientTo = 1;
inline constexpr std::int32_t kRecipientCc = 2;
inline constexpr std::int32_t kRecipientBcc = 3;
// Values of kObjectType, not of kDisplayType, which has its own numbering.
inline constexpr std::int32_t kObjectTypeMailUser = 6;
inline constexpr std::int32_t kObjectTypeAttachment = 7;

}  // namespace pst::tag
