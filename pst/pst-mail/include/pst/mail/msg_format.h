// The Outlook message file (MS-OXMSG): a compound file whose storages and
// streams hold one message's properties.
//
//   root                            the message
//     __properties_version1.0       header, then one 16-byte entry a property
//     __substg1.0_TTTTYYYY          a variable-size value: tag in hex, upper case
//     __recip_version1.0_#0000000N  one storage a recipient, with its own
//                                   property stream and value streams
//     __attach_version1.0_#0000000N one storage an attachment; an attached
//       __substg1.0_3701000D        message is this storage, a message again
//     __nameid_version1.0           the names of properties 0x8000 and up
//       __substg1.0_00020102        GUIDs, 16 bytes each (index 3 on)
//       __substg1.0_00030102        entries, 8 bytes each
//       __substg1.0_00040102        string names: u32 byte length, UTF-16LE, padded to 4
//
// Property stream header: 32 bytes at the top (8 reserved; u32 next
// recipient ID, next attachment ID, recipient count, attachment count; 8
// reserved), 24 in an attached message (no last 8), 8 in a recipient or an
// attachment. An entry: u32 tag (type low, ID high), u32 flags, 8 value
// bytes: a fixed-size value in place, else u32 size and 4 reserved.
//
// A name entry: u32 number or string offset, u16 kind and GUID index
// (bit 0: 1 = string; bits 1..15: 1 PS_MAPI, 2 PS_PUBLIC_STRINGS, 3 on the
// GUID stream), u16 property index (ID - 0x8000).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

namespace pst::mail::msg {

inline constexpr const char* kProperties = "__properties_version1.0";
inline constexpr const char* kNameId = "__nameid_version1.0";
inline constexpr const char* kRecipientPrefix = "__recip_version1.0_#";
inline constexpr const char* kAttachmentPrefix = "__attach_version1.0_#";
inline constexpr const char* kEmbeddedStorage = "__substg1.0_3701000D";
inline constexpr std::size_t kTopHeader = 32;
inline constexpr std::size_t kEmbeddedHeader = 24;
inline constexpr std::size_t kChildHeader = 8;
inline constexpr std::size_t kEntrySize = 16;
inline constexpr std::uint16_t kMultiValued = 0x1000;

inline constexpr std::array<std::uint8_t, 16> kPsMapi = {0x28, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                         0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
inline constexpr std::array<std::uint8_t, 16> kPsPublicStrings = {0x29, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                                  0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// The root storage's class: an Outlook message, {00020D0B-0000-0000-C000-000000000046}.
inline constexpr std::array<std::uint8_t, 16> kMessageClassId = {0x0B, 0x0D, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                                 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// The width of a value kept in its entry; 0 for one kept in a stream.
[[nodiscard]] constexpr std::size_t fixed_width(std::uint16_t type) noexcept {
  switch (type) {
    case 0x0002: return 2;
    case 0x0003:
    case 0x0004:
    case 0x000A: return 4;
    case 0x000B: return 1;
    case 0x0005:
    case 0x0006:
    case 0x0007:
    case 0x0014:
    case 0x0040: return 8;
    default: return 0;
  }
}

[[nodiscard]] inline std::string value_stream(std::uint16_t id, std::uint16_t type) {
  char name[32];
  std::snprintf(name, sizeof name, "__substg1.0_%04X%04X", id, type);
  return name;
}

[[nodiscard]] inline std::string child_storage(const char* prefix, std::uint32_t index) {
  char number[16];
  std::snprintf(number, sizeof number, "%08X", index);
  return std::string(prefix) + number;
}

}  // namespace pst::mail::msg
