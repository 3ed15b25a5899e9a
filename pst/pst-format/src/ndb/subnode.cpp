#include "pst/format/ndb/subnode.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "pst/format/le.h"
#include "pst/format/ndb/block.h"
#include "pst/format/ndb/data_tree.h"
#include "pst/format/ndb/pst_file.h"
#include "pst/format/text.h"

namespace pst {
namespace {

using text::cat;
using text::Hex;

constexpr std::uint8_t kSubnodeBlockType = 0x02;
constexpr std::size_t kSlEntrySize = 24;
constexpr std::size_t kSiEntrySize = 16;

tl::unexpected<PstError> subnode_error(std::uint64_t bid, std::string detail) {
  return fail(err::SubnodeBlockInvalid{bid, std::move(detail)});
}

tl::unexpected<PstError> too_many_subnodes(const PstFile& file) {
  return fail(err::TooMany{file.options().max_subnodes, "subnodes"});
}

std::uint32_t entry_key(std::span<const std::uint8_t> entry) {
  return static_cast<std::uint32_t>(read_u64_le(entry, 0));
}

Result<void> check_ascending(std::uint64_t bid, std::span<const std::span<const std::uint8_t>> entries) {
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const std::uint32_t before = entry_key(entries[i - 1]);
    const std::uint32_t key = entry_key(entries[i]);
    if (key <= before) return subnode_error(bid, cat("NIDs not ascending: 0x", Hex{before}, " then 0x", Hex{key}));
  }
  return {};
}

// What the file already knows of the tree at `bid`, copied out under the lock.
std::optional<SubnodeTreeSize> validated_size(SubnodeState& state, std::uint64_t bid) {
  const std::lock_guard guard(state.lock);
  return state.validated.find(bid);
}

// Validates the tree at `bid` and every tree below it. For a node's own tree
// `top_map` receives the map read on the way, so that the first read of a
// node's subnodes does not read its top block twice. Each tree that passes is
// recorded, so a tree named again (within this validation, or a later one
// while the file remembers it) is only counted, never read again; every read adds at least one entry to
// `counter`, which bounds the reads of one validation by max_subnodes.
Result<std::uint32_t> validate(const PstFile& file, SubnodeState& state, std::uint64_t bid, std::uint32_t depth,
                               std::uint64_t& counter, std::unordered_map<std::uint64_t, SubnodeTreeSize>& results,
                               SubnodeMap* top_map) {
  const std::uint64_t limit = file.options().max_subnodes;
  // A node's own tree was just looked up by the caller; were it looked up
  // again, another thread could have validated it in between, and the map
  // would not be read.
  std::optional<SubnodeTreeSize> known;
  if (!top_map) known = validated_size(state, bid);
  if (!known) {
    if (auto in_results = results.find(bid); in_results != results.end()) known = in_results->second;
  }
  if (known) {
    if (depth + known->levels - 1 > kMaxSubnodeNesting)
      return subnode_error(bid, cat("subnodes nested more than ", kMaxSubnodeNesting, " levels deep"));
    counter += known->count;
    if (counter > limit) return too_many_subnodes(file);
    return known->levels;
  }
  if (depth > kMaxSubnodeNesting)
    return subnode_error(bid, cat("subnodes nested more than ", kMaxSubnodeNesting, " levels deep (a cycle?)"));

  const std::uint64_t before = counter;
  auto map = read_subnode_map(file, bid);
  if (!map) return fail(std::move(map.error()));
  counter += map->size();
  if (counter > limit) return too_many_subnodes(file);

  std::uint32_t levels = 1;
  for (const SubnodeEntry& entry : *map) {
    if (entry.bid_sub == 0) continue;
    auto nested = validate(file, state, entry.bid_sub, depth + 1, counter, results, nullptr);
    if (!nested) return nested;
    levels = std::max(levels, *nested + 1);
  }
  results[bid] = SubnodeTreeSize{.count = counter - before, .levels = levels};
  if (top_map) *top_map = std::move(*map);
  return levels;
}

// Charges a map read from the file to the file's budget and keeps it in
// `state` for next time. The caller holds the state's lock; the budget is
// the file's, whichever state keeps the map.
Result<SubnodeMap> hand_out(const PstFile& file, SubnodeState& state, std::uint64_t bid, SubnodeMap map) {
  std::atomic<std::uint64_t>& read = file.subnode_state().entries_read;
  const std::uint64_t limit = subnode_budget(file.nodes().size());
  std::uint64_t before = read.load(std::memory_order_relaxed);
  do {
    if (before + map.size() > limit) return fail(err::TooMany{limit, "subnode entries read in this file"});
  } while (!read.compare_exchange_weak(before, before + map.size(), std::memory_order_relaxed));
  state.maps.insert(bid, map);
  return map;
}

// The records of their own that this thread's reads go through, by file.
thread_local std::vector<std::pair<const PstFile*, SubnodeState*>> own_states;

SubnodeState& state_of(const PstFile& file) {
  for (const auto& [owner, state] : own_states) {
    if (owner == &file) return *state;
  }
  return file.subnode_state();
}

Result<const SubnodeEntry*> find_subnode(const SubnodeMap& map, std::uint32_t nid) {
  const SubnodeEntry* entry = map.find(nid);
  if (!entry) return fail(err::ValueRefInvalid{nid, "no such subnode"});
  return entry;
}

}  // namespace

std::vector<std::span<const std::uint8_t>> decode_entry_array(std::span<const std::uint8_t> bytes,
                                                              std::size_t entry_size) {
  std::vector<std::span<const std::uint8_t>> entries;
  entries.reserve(bytes.size() / entry_size);
  for (std::size_t at = 0; bytes.size() - at >= entry_size; at += entry_size)
    entries.push_back(bytes.subspan(at, entry_size));
  return entries;
}

Result<SubnodeBlock> read_subnode_block(const PstFile& file, std::uint64_t bid, bool below_top) {
  if (!is_internal_bid(bid)) return subnode_error(bid, "expected an internal block");
  auto block = read_block(file, bid);
  if (!block) return fail(std::move(block.error()));
  SubnodeBlock result;
  result.bytes = std::move(*block);
  const std::span<const std::uint8_t> bytes(result.bytes);

  if (bytes.size() <= 7) return subnode_error(bid, cat(bytes.size(), " bytes is too short"));
  const std::uint8_t btype = read_u8(bytes, 0);
  if (btype != kSubnodeBlockType) return subnode_error(bid, cat("block type 0x", Hex{btype, 2}, ", expected 0x02"));
  result.level = read_u8(bytes, 1);
  if (result.level > 1 || (result.level == 1 && below_top))
    return subnode_error(bid, cat("level ", result.level, " not allowed here"));
  const std::size_t entry_size = result.level == 0 ? kSlEntrySize : kSiEntrySize;
  const std::uint16_t count = read_u16_le(bytes, 2);
  if (count == 0 || bytes.size() != 8 + count * entry_size)
    return subnode_error(bid, cat(count, " entries do not match block size ", bytes.size()));
  if (count > file.options().max_subnodes) return too_many_subnodes(file);
  result.entries = decode_entry_array(bytes.subspan(8), entry_size);
  return result;
}

Result<void> insert_slblock_entries(const PstFile& file, std::uint64_t bid,
                                    std::span<const std::span<const std::uint8_t>> entries, std::uint32_t lower,
                                    std::optional<std::uint32_t> upper, std::vector<SubnodeEntry>& map) {
  if (auto ascending = check_ascending(bid, entries); !ascending) return ascending;
  for (const auto& entry : entries) {
    const std::uint32_t key = entry_key(entry);
    if (key < lower || (upper && key >= *upper))
      return subnode_error(bid, cat("NID 0x", Hex{key}, " outside parent key range"));
    map.push_back({.nid = key, .bid_data = read_u64_le(entry, 8), .bid_sub = read_u64_le(entry, 16)});
    if (map.size() > file.options().max_subnodes) return too_many_subnodes(file);
  }
  return {};
}

Result<SubnodeMap> read_subnode_map(const PstFile& file, std::uint64_t bid) {
  auto top = read_subnode_block(file, bid, false);
  if (!top) return fail(std::move(top.error()));
  std::vector<SubnodeEntry> map;
  if (top->level == 0) {
    map.reserve(top->entries.size());
    if (auto inserted = insert_slblock_entries(file, bid, top->entries, 0, std::nullopt, map); !inserted)
      return fail(std::move(inserted.error()));
    return SubnodeMap(std::move(map));
  }

  if (auto ascending = check_ascending(bid, top->entries); !ascending) return fail(std::move(ascending.error()));
  for (std::size_t i = 0; i < top->entries.size(); ++i) {
    const std::uint64_t child = read_u64_le(top->entries[i], 8);
    auto leaf = read_subnode_block(file, child, true);
    if (!leaf) return fail(std::move(leaf.error()));
    const auto upper = i + 1 < top->entries.size() ? std::optional(entry_key(top->entries[i + 1])) : std::nullopt;
    if (auto inserted = insert_slblock_entries(file, child, leaf->entries, entry_key(top->entries[i]), upper, map);
        !inserted)
      return fail(std::move(inserted.error()));
  }
  return SubnodeMap(std::move(map));
}

// Blocks are read without the state's lock, so that threads listing one file
// wait on each other only for the lookups and the bookkeeping. Two threads
// meeting the same unknown tree both validate it; each read is charged.
Result<SubnodeMap> read_subnode_tree(const PstFile& file, std::uint64_t bid_sub) {
  return read_subnode_tree(file, bid_sub, state_of(file));
}

Result<SubnodeMap> read_subnode_tree(const PstFile& file, std::uint64_t bid_sub, SubnodeState& state) {
  bool valid_before = false;
  {
    const std::lock_guard guard(state.lock);
    if (state.validated.contains(bid_sub)) {
      if (const SubnodeMap* cached = state.maps.find(bid_sub)) return *cached;
      valid_before = true;
    } else if (auto failed = state.failed.find(bid_sub); failed != state.failed.end()) {
      return fail(failed->second);
    }
  }
  if (valid_before) {
    auto map = read_subnode_map(file, bid_sub);
    if (!map) return map;
    const std::lock_guard guard(state.lock);
    return hand_out(file, state, bid_sub, std::move(*map));
  }

  std::uint64_t counter = 0;
  std::unordered_map<std::uint64_t, SubnodeTreeSize> results;
  SubnodeMap top;
  auto valid = validate(file, state, bid_sub, 1, counter, results, &top);
  const std::lock_guard guard(state.lock);
  // Nested trees that passed stay known as valid even when the top failed.
  state.validated.merge(results);
  if (!valid) {
    state.failed.emplace(bid_sub, valid.error());
    return fail(std::move(valid.error()));
  }
  return hand_out(file, state, bid_sub, std::move(top));
}

void adopt_subnode_findings(const PstFile& file, SubnodeState& own) {
  SubnodeState& state = file.subnode_state();
  if (&own == &state) return;
  const std::scoped_lock guard(state.lock, own.lock);
  state.validated.merge(own.validated);
  state.failed.merge(own.failed);
}

OwnSubnodes::OwnSubnodes(const PstFile& file, std::optional<Keep> keep) : file_(file) {
  {
    SubnodeState& shared = file.subnode_state();
    const std::scoped_lock guard(shared.lock, state_.lock);
    state_.validated.set_generation(keep ? keep->trees_a_generation : shared.validated.generation());
    state_.maps.set_capacity(keep ? keep->map_bytes : shared.maps.capacity());
  }
  own_states.emplace_back(&file, &state_);
}

OwnSubnodes::~OwnSubnodes() {
  std::erase_if(own_states, [&](const auto& own) { return own.second == &state_; });
  adopt_subnode_findings(file_, state_);
}

Result<std::vector<std::vector<std::uint8_t>>> read_subnode_blocks(const SubnodeMap& map, const PstFile& file,
                                                                   std::uint32_t nid) {
  auto entry = find_subnode(map, nid);
  if (!entry) return fail(std::move(entry.error()));
  return read_node_blocks(file, (*entry)->bid_data);
}

Result<std::vector<std::uint8_t>> read_subnode_value(const SubnodeMap& map, const PstFile& file, std::uint32_t nid) {
  auto entry = find_subnode(map, nid);
  if (!entry) return fail(std::move(entry.error()));
  return read_node_data(file, (*entry)->bid_data);
}

}  // namespace pst
