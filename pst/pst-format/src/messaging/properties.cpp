#include "pst/format/messaging/properties.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <climits>

#include "pst/format/le.h"
#include "pst/format/ndb/subnode.h"
#include "pst/format/text.h"
#include "pst/format/utf.h"

namespace pst {
namespace {

using text::cat;
using text::Hex;

PstError property_invalid(const NodeContext& ctx, std::uint16_t prop_id, std::string detail) {
  return err::PropertyInvalid{prop_id, ctx.nid, std::move(detail)};
}

// The value of a present property, or absence as PST-M002.
Result<Bytes> require(const NodeContext& ctx, std::uint16_t prop_id, std::uint16_t prop_type) {
  auto value = pc_find_property(ctx, prop_id, prop_type);
  if (!value) return fail(std::move(value.error()));
  if (!*value) return fail(err::MissingProperty{prop_id, ctx.nid});
  return std::move(**value);
}

Result<std::optional<Bytes>> read_reference(const NodeContext& ctx, std::uint32_t hnid) {
  if (hnid == 0) return std::optional<Bytes>(Bytes{});
  const SubnodeValueReader reader = [&](std::uint32_t nid) -> Result<Bytes> {
    if (ctx.unread_subnodes == 0) return read_subnode_value(ctx.node.subnodes, *ctx.file, nid);
    auto subnodes = read_subnode_tree(*ctx.file, ctx.unread_subnodes);
    if (!subnodes) return fail(std::move(subnodes.error()));
    return read_subnode_value(*subnodes, *ctx.file, nid);
  };
  return read_value_reference(ctx.node.heap, hnid, reader);
}

}  // namespace

Result<std::optional<Bytes>> pc_find_property(const NodeContext& ctx, std::uint16_t prop_id, std::uint16_t prop_type) {
  const PcEntry* entry = ctx.properties.find(prop_id);
  if (!entry) return std::optional<Bytes>();
  // The caller's type is a demand: a string stored as 0x001E is not 0x001F.
  if (entry->prop_type != prop_type) {
    return fail(
        property_invalid(ctx, prop_id, cat("type 0x", Hex{entry->prop_type, 4}, ", expected 0x", Hex{prop_type, 4})));
  }
  if (const std::size_t width = inline_value_width(entry->prop_type); width != 0) {
    return std::optional<Bytes>(inline_value_bytes(entry->value, width));
  }
  auto value = read_reference(ctx, entry->value);
  if (!value) return fail(PstError::in_node(std::move(value.error()), ctx.nid));
  return value;
}

Result<std::int32_t> pc_get_i32(const NodeContext& ctx, std::uint16_t prop_id) {
  auto value = require(ctx, prop_id, kPtypInteger32);
  if (!value) return fail(std::move(value.error()));
  return static_cast<std::int32_t>(read_u32_le(*value, 0));
}

Result<std::string> pc_get_display_name(const NodeContext& ctx) {
  auto value = require(ctx, tag::kDisplayName, kPtypString);
  if (!value) return fail(std::move(value.error()));
  return decode_utf16_name(*value, ctx.nid, tag::kDisplayName);
}

Result<bool> pc_get_has_subfolders(const NodeContext& ctx) {
  auto value = require(ctx, tag::kSubfolders, kPtypBoolean);
  if (!value) return fail(std::move(value.error()));
  return read_u8(*value, 0) != 0;
}

Result<Bytes> pc_get_binary(const NodeContext& ctx, std::uint16_t prop_id) {
  return require(ctx, prop_id, kPtypBinary);
}

std::optional<std::string> string_value_text(std::uint16_t type, std::span<const std::uint8_t> bytes) {
  std::string text;
  if (type == kPtypString) {
    text = decode_utf16le_lossy(bytes);
  } else if (type == kPtypString8) {
    text = decode_utf8_lossy(bytes);
  } else {
    return std::nullopt;
  }
  const std::size_t end = text.find_last_not_of('\0');
  text.resize(end == std::string::npos ? 0 : end + 1);
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> pc_get_text(const NodeContext& ctx, std::uint16_t prop_id) {
  if (auto wide = pc_find_property(ctx, prop_id, kPtypString); wide && *wide) {
    return string_value_text(kPtypString, **wide);
  }
  if (auto narrow = pc_find_property(ctx, prop_id, kPtypString8); narrow && *narrow) {
    return string_value_text(kPtypString8, **narrow);
  }
  return std::nullopt;
}

Result<std::string> decode_utf16_name(ByteView bytes, std::uint32_t nid, std::uint16_t prop_id) {
  if (bytes.size() % 2 != 0) {
    return fail(err::PropertyInvalid{prop_id, nid, "UTF-16 string has an odd number of bytes"});
  }
  // A lone surrogate costs its one unit, as in any other text of the store:
  // Outlook and the other readers open such a folder, and a name read with
  // U+FFFD in its place still names it. The folder walk notes it.
  if (auto text = decode_utf16le_strict(bytes)) return std::move(*text);
  return decode_utf16le_lossy(bytes);
}

bool utf16_name_mended(ByteView bytes) { return bytes.size() % 2 == 0 && !decode_utf16le_strict(bytes); }

std::string strip_subject_prefix(std::string_view subject) {
  if (subject.empty() || subject.front() != '\x01') return std::string(subject);
  // The marker's second character says how long the prefix ("RE: ") is; the
  // stored subject keeps that prefix, so only the two marker characters go.
  std::size_t after = 1;
  if (after < subject.size()) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(subject.data());
    const std::size_t length = std::min<std::size_t>(subject.size(), INT32_MAX);
    U8_FWD_1(bytes, after, length);
  }
  return std::string(subject.substr(after));
}

}  // namespace pst
