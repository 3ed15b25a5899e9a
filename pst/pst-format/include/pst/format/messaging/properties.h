// Property reads on a node opened as a property context: a finder that
// reports absence, required getters that turn absence into PST-M002, and a
// lenient text read that never fails.
//
// A value stored by reference is read on demand: from the node's heap, or as
// the whole data of one of its subnodes. A failed read of it is wrapped with
// the context's NID; a type mismatch (PST-M003) names the NID itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pst/format/messaging/node.h"
#include "pst/format/messaging/tags.h"

namespace pst {

// The property types (MS-OXCDATA 2.11.1) the system reads or writes.
inline constexpr std::uint16_t kPtypInteger16 = 0x0002;
inline constexpr std::uint16_t kPtypInteger32 = 0x0003;
inline constexpr std::uint16_t kPtypBoolean = 0x000B;
inline constexpr std::uint16_t kPtypObject = 0x000D;
inline constexpr std::uint16_t kPtypInteger64 = 0x0014;
inline constexpr std::uint16_t kPtypString8 = 0x001E;
inline constexpr std::uint16_t kPtypString = 0x001F;
inline constexpr std::uint16_t kPtypTime = 0x0040;
inline constexpr std::uint16_t kPtypGuid = 0x0048;
inline constexpr std::uint16_t kPtypBinary = 0x0102;

// The value of property `prop_id` stored with exactly `prop_type`, or none
// when absent. Inline types give their w bytes; an HNID of 0 gives zero
// bytes (present, empty).
[[nodiscard]] Result<std::optional<Bytes>> pc_find_property(const NodeContext& ctx, std::uint16_t prop_id,
                                                            std::uint16_t prop_type);

[[nodiscard]] Result<std::int32_t> pc_get_i32(const NodeContext& ctx, std::uint16_t prop_id);
// PidTagDisplayName as UTF-16 (see `decode_utf16_name`).
[[nodiscard]] Result<std::string> pc_get_display_name(const NodeContext& ctx);
// PidTagSubfolders: true when its byte is not zero.
[[nodiscard]] Result<bool> pc_get_has_subfolders(const NodeContext& ctx);
[[nodiscard]] Result<Bytes> pc_get_binary(const NodeContext& ctx, std::uint16_t prop_id);

// The text of a string value of `type`: PtypString (0x001F) from UTF-16LE
// (U+FFFD for unpaired surrogates, a final odd byte dropped), PtypString8
// (0x001E) as UTF-8 (U+FFFD for invalid sequences); any other type is none.
// Trailing U+0000 characters are dropped and an empty text is none. The one
// rule for string properties, wherever they are read.
[[nodiscard]] std::optional<std::string> string_value_text(std::uint16_t type, std::span<const std::uint8_t> bytes);

// The property as PtypString, else as PtypString8, by `string_value_text`.
// Absence, failure and an empty text all give none.
[[nodiscard]] std::optional<std::string> pc_get_text(const NodeContext& ctx, std::uint16_t prop_id);

// A subject without its prefix marker: when it starts with U+0001, that and
// the one character after it are dropped ("\x01\x05RE: Hello" is "RE: Hello").
[[nodiscard]] std::string strip_subject_prefix(std::string_view subject);

// A name read as UTF-16LE into UTF-8: an odd length is PST-M003 for `nid`
// and `prop_id`; an unpaired surrogate reads as U+FFFD (`utf16_name_mended`
// tells such a name). Nothing is trimmed.
[[nodiscard]] Result<std::string> decode_utf16_name(ByteView bytes, std::uint32_t nid, std::uint16_t prop_id);
// Whether `decode_utf16_name` put U+FFFD for an unpaired surrogate of `bytes`.
[[nodiscard]] bool utf16_name_mended(ByteView bytes);

}  // namespace pst
