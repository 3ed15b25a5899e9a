// The names of named properties as a PST's name-to-ID map (node 0x61) and
// an MSG's __nameid_version1.0 storage both keep them: a GUID stream, an
// entry stream and a string stream of the same layout (see msg_format.h).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "pst/mail/message.h"

namespace pst::mail {

using NameMap = std::map<std::uint16_t, PropertyName>;  // local ID >= 0x8000 -> name

// Entries that name a GUID or a string outside their streams are left out.
[[nodiscard]] NameMap parse_name_map(std::span<const std::uint8_t> guids, std::span<const std::uint8_t> entries,
                                     std::span<const std::uint8_t> strings);

// The three streams of `names`, its entries in ascending ID order with
// property indexes from 0, so that entry k is named property 0x8000 + k
// (the caller remaps its IDs by `index_of`).
struct NameStreams {
  std::vector<std::uint8_t> guids;
  std::vector<std::uint8_t> entries;
  std::vector<std::uint8_t> strings;
  std::map<std::uint16_t, std::uint16_t> index_of;  // old local ID -> new ID
};
[[nodiscard]] NameStreams build_name_streams(const NameMap& names);

}  // namespace pst::mail
