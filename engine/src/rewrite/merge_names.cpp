#include "engine/rewrite/merge_names.h"

#include <map>
#include <string>

#include "pst/format/crc.h"
#include "pst/format/le.h"
#include "pst/import/mail/imported_message.h"
#include "pst/import/mail/name_map.h"
#include "support/le.h"

namespace pst::engine {
namespace {

using support::put_u32;

// A map's hash table: Outlook's 251 buckets, properties 0x1000 and up.
constexpr std::uint32_t kBuckets = 251;

std::string key_of(const mail::PropertyName& name) {
  std::string key(name.guid.begin(), name.guid.end());
  return name.lid ? key + "#" + std::to_string(*name.lid) : key + "s" + name.name;
}

LogicalProperty binary(std::uint16_t id, std::vector<std::uint8_t> value) {
  return {std::move(value), id, 0x0102};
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
  props.properties.push_back({std::move(count), 0x0001, 0x0003});
  props.properties.push_back(binary(0x0002, streams.guids));
  props.properties.push_back(binary(0x0003, streams.entries));
  props.properties.push_back(binary(0x0004, streams.strings));
  for (auto& [bucket, entries] : buckets) {
    props.properties.push_back(binary(static_cast<std::uint16_t>(0x1000 + bucket), std::move(entries)));
  }
  return props;
}

mail::NameMap parsed(const logical::Properties* map) {
  if (!map) return {};
  auto stream = [&](std::uint16_t id) { return mail::binary_of(*map, id).value_or(std::vector<std::uint8_t>{}); };
  return mail::parse_name_map(stream(0x0002), stream(0x0003), stream(0x0004));
}

}  // namespace

JoinedNames join_named_properties(std::span<const logical::Properties* const> maps) {
  JoinedNames joined;
  joined.ids.resize(maps.size());
  if (maps.empty()) return joined;
  mail::NameMap output = parsed(maps[0]);
  // A map may name one property under several IDs: each of them is matched
  // with one of the output's, in order, or gets one of its own.
  std::map<std::string, std::vector<std::uint16_t>> ids_of;
  for (const auto& [id, name] : output) ids_of[key_of(name)].push_back(id);
  std::uint32_t next = output.empty() ? 0x8000 : output.rbegin()->first + 1u;
  bool grown = false;
  std::vector<std::map<std::uint16_t, std::uint16_t>> chosen(maps.size());
  for (std::size_t k = 1; k < maps.size(); ++k) {
    std::map<std::string, std::size_t> used;  // of each name's IDs, how many this input took
    for (const auto& [id, name] : parsed(maps[k])) {
      const std::string key = key_of(name);
      auto& ids = ids_of[key];
      std::size_t& n = used[key];
      if (n == ids.size()) {
        // IDs end at 0xFFFE; a name past them keeps its own ID.
        if (next > 0xFFFE) continue;
        ids.push_back(static_cast<std::uint16_t>(next++));
        output.emplace(ids.back(), name);
        grown = true;
      }
      chosen[k].emplace(id, ids[n++]);
    }
  }
  if (!grown) {
    for (std::size_t k = 1; k < maps.size(); ++k) {
      for (const auto& [from, to] : chosen[k]) {
        if (from != to) joined.ids[k].emplace(from, to);
      }
    }
    return joined;
  }
  // The streams number their entries from 0x8000 in ID order; every
  // input's IDs, the main file's too, follow that numbering.
  const mail::NameStreams streams = mail::build_name_streams(output);
  for (const auto& [id, name] : output) chosen[0].emplace(id, id);
  for (std::size_t k = 0; k < maps.size(); ++k) {
    joined.ids[k].clear();
    for (const auto& [from, to] : chosen[k]) {
      const std::uint16_t final_id = streams.index_of.at(to);
      if (from != final_id) joined.ids[k].emplace(from, final_id);
    }
  }
  joined.map = map_properties(streams);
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
