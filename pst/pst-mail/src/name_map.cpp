/*
 * Converts between a map from property id to name and the three streams that store it: GUIDs,
 * fixed eight-byte entries and strings. Parsing skips entries that point outside the streams,
 * while building numbers the names afresh in map order. The index_of table it returns leads from
 * an old id to the new one.
 */
#include "pst/mail/name_map.h"

#include <algorithm>

#include "pst/format/messaging/properties.h"
#include "pst/mail/msg_format.h"
#include "support/le.h"

namespace pst::mail {
namespace {

using support::put_u32;
using support::read_u32_le;

}  // namespace

NameMap parse_name_map(std::span<const std::uint8_t> guids, std::span<const std::uint8_t> entries,
                       std::span<const std::uint8_t> strings) {
  NameMap names;
  for (std::size_t at = 0; at + 8 <= entries.size(); at += 8) {
    const std::uint32_t number = read_u32_le(entries, at);
    const std::uint32_t kind_index = read_u32_le(entries, at + 4);
    const bool is_string = kind_index & 1;
    // For 0x00050007 the low bit says string, the next 15 bits give GUID index 3, and the high
    // half gives property 5, hence id 0x8005. Indexes from 3 up count 16-byte GUIDs in the stream,
    // so 3 is at offset 0.
    const std::size_t guid_index = (kind_index & 0xFFFF) >> 1;
    const auto prop_index = static_cast<std::uint16_t>(kind_index >> 16);
    // A larger index would wrap past 0xFFFF when 0x8000 is added.
    if (prop_index >= 0x8000) continue;
    PropertyName name;
    if (guid_index == 1) {
      name.guid = msg::kPsMapi;
    } else if (guid_index == 2) {
      name.guid = msg::kPsPublicStrings;
    } else if (guid_index >= 3 && (guid_index - 3) * 16 + 16 <= guids.size()) {
      std::copy_n(guids.begin() + static_cast<std::ptrdiff_t>((guid_index - 3) * 16), 16, name.guid.begin());
    } else {
      continue;
    }
    if (is_string) {
      // Subtracting only after the first test keeps the unsigned arithmetic from wrapping on a bad
      // offset.
      if (number > strings.size() || strings.size() - number < 4) continue;
      const std::uint32_t length = read_u32_le(strings, number);
      if (length > strings.size() - number - 4) continue;
      const auto utf16 = strings.subspan(number + 4, length);
      logical::Properties as_text{{LogicalProperty{
          .value = std::vector<std::uint8_t>(utf16.begin(), utf16.end()), .prop_id = 1, .prop_type = kPtypString}}};
      name.name = text_of(as_text, 1).value_or("");
    } else {
      name.lid = number;
    }
    // When two entries give the same id, the first one stays.
    names.emplace(static_cast<std::uint16_t>(0x8000 + prop_index), std::move(name));
  }
  return names;
}

NameStreams build_name_streams(const NameMap& names) {
  NameStreams out;
  std::vector<std::array<std::uint8_t, 16>> custom;
  std::uint16_t next = 0;
  for (const auto& [id, name] : names) {
    std::uint32_t guid_index = 0;
    if (name.guid == msg::kPsMapi) {
      guid_index = 1;
    } else if (name.guid == msg::kPsPublicStrings) {
      guid_index = 2;
    } else {
      auto at = std::find(custom.begin(), custom.end(), name.guid);
      if (at == custom.end()) {
        custom.push_back(name.guid);
        out.guids.insert(out.guids.end(), name.guid.begin(), name.guid.end());
        // push_back may have moved the array, so the iterator is taken again.
        at = custom.end() - 1;
      }
      guid_index = 3 + static_cast<std::uint32_t>(at - custom.begin());
    }
    if (name.lid) {
      put_u32(out.entries, *name.lid);
      put_u32(out.entries, static_cast<std::uint32_t>(next) << 16 | guid_index << 1);
    } else {
      // A string entry stores the offset of its length prefix. The length leaves out the padding:
      // "abc" has length 6 and fills 12 bytes.
      put_u32(out.entries, static_cast<std::uint32_t>(out.strings.size()));
      put_u32(out.entries, static_cast<std::uint32_t>(next) << 16 | guid_index << 1 | 1);
      const auto utf16 = mail::utf16le(name.name);
      put_u32(out.strings, static_cast<std::uint32_t>(utf16.size()));
      out.strings.insert(out.strings.end(), utf16.begin(), utf16.end());
      while (out.strings.size() % 4) out.strings.push_back(0);
    }
    // Numbering closes gaps: ids 0x8003 and 0x8010 become 0x8000 and 0x8001.
    out.index_of.emplace(id, static_cast<std::uint16_t>(0x8000 + next));
    ++next;
  }
  return out;
}

}  // namespace pst::mail
