#include "engine/rewrite/merge_names.h"

#include <algorithm>
#include <map>
#include <string>

#include "pst/format/crc.h"
#include "pst/format/le.h"
#include "pst/format/messaging/properties.h"
#include "pst/format/messaging/tags.h"
#include "pst/mail/message.h"
#include "pst/mail/name_map.h"
#include "support/le.h"

namespace pst::engine {
namespace {

using support::put_u32;

// A map's hash table: Outlook's 251 buckets, properties kNameidBucketBase
// and up.
constexpr std::uint32_t kBuckets = 251;

std::string key_of(const mail::PropertyName& name) {
  std::string key(name.guid.begin(), name.guid.end());
  return name.lid ? key + "#" + std::to_string(*name.lid) : key + "s" + name.name;
}

LogicalProperty binary(std::uint16_t id, std::vector<std::uint8_t> value) {
  return {std::move(value), id, kPtypBinary};
}

// The map's properties: bucket count, the three streams, and every entry
// again in the bucket its hash picks (a string's entry there holds the
// CRC of its UTF-16 name instead of its offset).
logical::Properties map_properties(const mail::NameStreams& streams) {
  std::map<std::uint32_t, std::vector<std::uint8_t>> buckets;
  for (std::size_t at = 0; at + 8 <= streams.entries.size(); at += 8) {
    std::uint32_t number = read_u32_le(streams.entries, at);
    const std::uint32_t kind = read_u32_le(streams.entries, at + 4);
    if (kind & 1) {
      const std::uint32_t length = read_u32_le(streams.strings, number);
      number = pst_crc32(std::span(streams.strings).subspan(number + 4, length));
    }
    auto& bucket = buckets[(number ^ (kind & 0xFFFF)) % kBuckets];
    put_u32(bucket, number);
    put_u32(bucket, kind);
  }
  logical::Properties props;
  std::vector<std::uint8_t> count;
  put_u32(count, kBuckets);
  props.properties.push_back({std::move(count), tag::kNameidBucketCount, kPtypInteger32});
  props.properties.push_back(binary(tag::kNameidStreamGuid, streams.guids));
  props.properties.push_back(binary(tag::kNameidStreamEntry, streams.entries));
  props.properties.push_back(binary(tag::kNameidStreamString, streams.strings));
  for (auto& [bucket, entries] : buckets) {
    props.properties.push_back(binary(static_cast<std::uint16_t>(tag::kNameidBucketBase + bucket), std::move(entries)));
  }
  return props;
}

mail::NameMap parsed(const logical::Properties* map) {
  if (!map) return {};
  auto stream = [&](std::uint16_t id) { return mail::binary_of(*map, id).value_or(std::vector<std::uint8_t>{}); };
  return mail::parse_name_map(stream(tag::kNameidStreamGuid), stream(tag::kNameidStreamEntry),
                              stream(tag::kNameidStreamString));
}

}  // namespace

JoinedNames join_named_properties(std::span<const logical::Properties* const> maps) {
  JoinedNames joined;
  joined.ids.resize(maps.size());
  if (maps.empty()) return joined;
  mail::NameMap output = parsed(maps[0]);
  std::vector<mail::NameMap> names(maps.size());
  names[0] = output;
  // A map may name one property under several IDs: each of them is matched
  // with one of the output's, in order, or gets one of its own.
  std::map<std::string, std::vector<std::uint16_t>> ids_of;
  for (const auto& [id, name] : output) ids_of[key_of(name)].push_back(id);
  std::uint32_t next = output.empty() ? 0x8000 : output.rbegin()->first + 1u;
  bool grown = false;
  std::vector<std::map<std::uint16_t, std::uint16_t>> chosen(maps.size());
  for (std::size_t k = 1; k < maps.size(); ++k) {
    names[k] = parsed(maps[k]);
    std::map<std::string, std::size_t> used;  // of each name's IDs, how many this input took
    for (const auto& [id, name] : names[k]) {
      const std::string key = key_of(name);
      auto& ids = ids_of[key];
      std::size_t& n = used[key];
      if (n == ids.size()) {
        // IDs end at 0xFFFE; a name past them has none in the output, and
        // its property is one of those the input names not (below).
        if (next > 0xFFFE) continue;
        ids.push_back(static_cast<std::uint16_t>(next++));
        output.emplace(ids.back(), name);
        grown = true;
      }
      chosen[k].emplace(id, ids[n++]);
    }
  }
  // Where the output's named IDs end. Above it no ID has a name.
  std::uint32_t unnamed_from = 0x8000;
  if (grown) {
    // The streams number their entries from 0x8000 in ID order; every
    // input's IDs, the main file's too, follow that numbering.
    const mail::NameStreams streams = mail::build_name_streams(output);
    for (const auto& [id, name] : names[0]) chosen[0].emplace(id, id);
    for (std::size_t k = 0; k < maps.size(); ++k) {
      for (auto& [from, to] : chosen[k]) to = streams.index_of.at(to);
    }
    unnamed_from += static_cast<std::uint32_t>(output.size());
    joined.map = map_properties(streams);
  } else {
    // The main file's map is copied as it is, with any entry it holds that
    // does not read as a name.
    const std::vector<std::uint8_t> entries =
        maps[0] ? mail::binary_of(*maps[0], 0x0003).value_or(std::vector<std::uint8_t>{}) : std::vector<std::uint8_t>{};
    for (std::size_t at = 0; at + 8 <= entries.size(); at += 8) {
      const std::uint32_t index = read_u32_le(entries, at + 4) >> 16;
      if (index < 0x8000) unnamed_from = std::max(unnamed_from, 0x8000 + index + 1);
    }
    if (!output.empty()) unnamed_from = std::max<std::uint32_t>(unnamed_from, output.rbegin()->first + 1u);
  }
  // A property whose ID the input's map does not name (a damaged or
  // partial map, as a store cut in parts by another program has) has no
  // name to be matched by. Left under its ID it would take the name the
  // output gives that ID, or meet a renamed property there and be two
  // values of one ID, which no writer takes. So each input's unnamed IDs,
  // in their order, move to the IDs past the output's names: unnamed
  // there as in the input, and never one of a named property's. Past
  // 0xFFFE there is no ID left, and such a property goes.
  for (std::size_t k = grown ? 0 : 1; k < maps.size(); ++k) {
    std::uint32_t free_id = unnamed_from;
    for (std::uint32_t id = 0x8000; id <= 0xFFFF; ++id) {
      const auto from = static_cast<std::uint16_t>(id);
      std::uint16_t to = 0;
      if (auto named = chosen[k].find(from); named != chosen[k].end()) {
        to = named->second;
      } else if (free_id <= 0xFFFE) {
        to = static_cast<std::uint16_t>(free_id++);
      }
      if (to != from) joined.ids[k].emplace(from, to);
    }
  }
  return joined;
}

SalvagedNames names_that_read(std::span<const std::uint8_t> guids, std::span<const std::uint8_t> entries,
                              std::span<const std::uint8_t> strings) {
  const mail::NameMap names = mail::parse_name_map(guids, entries, strings);
  const mail::NameStreams streams = mail::build_name_streams(names);
  SalvagedNames out;
  for (std::uint32_t id = 0x8000; id <= 0xFFFF; ++id) {
    const auto at = streams.index_of.find(static_cast<std::uint16_t>(id));
    const std::uint16_t to = at == streams.index_of.end() ? 0 : at->second;
    if (to != 0) out.kept.push_back(static_cast<std::uint16_t>(id));
    if (to != id) out.ids.emplace(static_cast<std::uint16_t>(id), to);
  }
  // No name left: an empty map, which the copy leaves to the writer (readers
  // refuse a map without entries).
  if (!names.empty()) out.map = map_properties(streams);
  return out;
}

}  // namespace pst::engine
