// Subnode trees (MS-PST 2.2.2.8.3.3): the subnodes a node owns, each with a
// NID of its own, its data and possibly a nested subnode tree.
//
// SLBLOCK (cLevel 0) and SIBLOCK (cLevel 1, only at the top of a tree), as
// read_block returns them:
//
//   OFFSET SIZE             DESCRIPTION
//        0 1                btype: 0x02
//        1 1                cLevel: 0 SLBLOCK, 1 SIBLOCK
//        2 2                cEnt: entries, at least 1, at most max_subnodes
//        4 4                dwPadding: not read
//        8 cEnt x entry     SLENTRY (24 bytes) or SIENTRY (16 bytes)
//
//   SLENTRY: nid u64 +0 (low 32 bits), bidData u64 +8, bidSub u64 +16 (0: none)
//   SIENTRY: nid u64 +0 (low 32 bits: the least NID of its SLBLOCK), bid u64 +8
//
// The block is exactly 8 + cEnt x entry bytes. NIDs ascend strictly, and an
// SLBLOCK below an SIBLOCK holds only NIDs in [its key, the next key).
//
// A node's tree is validated with every tree nested under it once per file
// (ascending NIDs, at most 32 levels, at most max_subnodes entries), and the
// outcome is remembered. The maps handed out are bounded by a budget of
// max(100,000, 64 x the nodes of the file) entries read from the file over
// its whole life; a map handed out again from the file's cache of recent
// maps costs nothing, so a viewer that shows the same messages again and
// again never runs the budget down.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "pst/format/ndb/subnode_map.h"
#include "pst/format/ndb/subnode_state.h"
#include "pst/format/result.h"

namespace pst {

class PstFile;

inline constexpr std::uint32_t kMaxSubnodeNesting = 32;

// One SLBLOCK or SIBLOCK, checked: its level and its entries.
struct SubnodeBlock {
  std::uint8_t level = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<std::span<const std::uint8_t>> entries;  // into `bytes`

  SubnodeBlock() = default;
  SubnodeBlock(const SubnodeBlock&) = delete;  // `entries` point into `bytes`
  SubnodeBlock& operator=(const SubnodeBlock&) = delete;
  SubnodeBlock(SubnodeBlock&&) noexcept = default;
  SubnodeBlock& operator=(SubnodeBlock&&) noexcept = default;
};

// The entries handed out over a file's life before PST-N011.
[[nodiscard]] constexpr std::uint64_t subnode_budget(std::uint64_t node_count) noexcept {
  return std::max<std::uint64_t>(100'000, 64 * node_count);
}

// The subnode map of a node's tree (its bidSub), validated and counted
// against the budget.
[[nodiscard]] Result<SubnodeMap> read_subnode_tree(const PstFile& file, std::uint64_t bid_sub);

// The same for one of several threads that share a pass over many nodes:
// `own` stands in for the file's record of validated trees and recent maps,
// so that the threads wait on each other only to charge the file's budget.
// Given the file's own state, this is the call above.
[[nodiscard]] Result<SubnodeMap> read_subnode_tree(const PstFile& file, std::uint64_t bid_sub, SubnodeState& own);

// After such a pass: the file takes in the trees `own` found valid or not.
void adopt_subnode_findings(const PstFile& file, SubnodeState& own);

// While one lives, the calling thread's reads of the subnode trees of `file`
// through the call without a state go through a record of the thread's own,
// made with the file's bounds, which the file takes in when it ends. Threads
// that read many messages of one file side by side then wait on each other
// for none of it: the budget is charged without a lock. For the thread that
// made it; one a file.
class OwnSubnodes {
 public:
  // What its record keeps, when not as much as the file's: a thread that
  // meets each tree once, and each map again only while its message is
  // read, wants little. Records as large as the file's, which serves every
  // reader, would each grow with the messages read until their bounds.
  struct Keep {
    std::size_t trees_a_generation;  // trees found valid
    std::uint64_t map_bytes;         // maps handed out
  };

  explicit OwnSubnodes(const PstFile& file, std::optional<Keep> keep = std::nullopt);
  ~OwnSubnodes();
  OwnSubnodes(const OwnSubnodes&) = delete;
  OwnSubnodes& operator=(const OwnSubnodes&) = delete;

 private:
  const PstFile& file_;
  SubnodeState state_;
};

// Reads one tree (an SLBLOCK, or an SIBLOCK with its SLBLOCKs) without
// looking at nested trees.
[[nodiscard]] Result<SubnodeMap> read_subnode_map(const PstFile& file, std::uint64_t bid);

// Reads and checks one SLBLOCK or SIBLOCK; below the top only an SLBLOCK passes.
[[nodiscard]] Result<SubnodeBlock> read_subnode_block(const PstFile& file, std::uint64_t bid, bool below_top);

// Appends the SLENTRYs of the SLBLOCK `bid` to `map`: NIDs ascending and in
// [lower, upper), the map never above max_subnodes.
[[nodiscard]] Result<void> insert_slblock_entries(const PstFile& file, std::uint64_t bid,
                                                  std::span<const std::span<const std::uint8_t>> entries,
                                                  std::uint32_t lower, std::optional<std::uint32_t> upper,
                                                  std::vector<SubnodeEntry>& map);

// Consecutive pieces of `entry_size` bytes; a shorter remainder is dropped.
[[nodiscard]] std::vector<std::span<const std::uint8_t>> decode_entry_array(std::span<const std::uint8_t> bytes,
                                                                            std::size_t entry_size);

// The data blocks of subnode `nid` of `map` (for table contexts).
[[nodiscard]] Result<std::vector<std::vector<std::uint8_t>>> read_subnode_blocks(const SubnodeMap& map,
                                                                                 const PstFile& file,
                                                                                 std::uint32_t nid);

// The data of subnode `nid` of `map`, joined (for property values).
[[nodiscard]] Result<std::vector<std::uint8_t>> read_subnode_value(const SubnodeMap& map, const PstFile& file,
                                                                   std::uint32_t nid);

}  // namespace pst
