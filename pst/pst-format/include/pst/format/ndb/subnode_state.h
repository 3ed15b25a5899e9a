// What reading subnode trees remembers for the life of an opened file: the
// outcome of every tree validated, the budget of entries handed out, and the
// maps last handed out. It changes through a shared reference to the file,
// so the readers of subnode trees hold its lock while they use it.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "pst/format/error.h"
#include "pst/format/ndb/subnode_map.h"

namespace pst {

// A validated subnode tree: its entries with those of every tree nested
// under it (a tree named twice counted twice), and its levels of nesting.
struct SubnodeTreeSize {
  std::uint64_t count = 0;
  std::uint32_t levels = 0;
};

// The subnode maps most recently read from the file, least recently used
// first out, held to a memory bound. A map is keyed by the BID of its tree
// (all 64 bits); a map larger than the bound is never kept.
class SubnodeMapCache {
 public:
  // Messages are mostly read one after another, each map looked up again
  // only while its message is read: a bound that grew with the file would
  // hold maps that are never asked for again.
  static constexpr std::uint64_t kDefaultCapacityBytes = std::uint64_t{1} << 20;

  [[nodiscard]] const SubnodeMap* find(std::uint64_t bid);
  void insert(std::uint64_t bid, SubnodeMap map);

  void set_capacity(std::uint64_t bytes);
  [[nodiscard]] std::uint64_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] std::uint64_t held_bytes() const noexcept { return held_; }
  [[nodiscard]] std::size_t size() const noexcept { return where_.size(); }

 private:
  using Order = std::list<std::pair<std::uint64_t, SubnodeMap>>;

  static std::uint64_t cost(const SubnodeMap& map) noexcept;
  void evict_to(std::uint64_t bytes);

  Order order_;  // most recently used first
  std::unordered_map<std::uint64_t, Order::iterator> where_;
  std::uint64_t capacity_ = kDefaultCapacityBytes;
  std::uint64_t held_ = 0;
};

// The trees most recently found valid, in two generations: when the newer
// fills, the older is dropped whole and the newer takes its place, so the
// bookkeeping keeps within a bound however many trees the file holds. A tree
// that is forgotten is validated again when next met, to the same outcome.
class ValidatedTrees {
 public:
  // Room for the trees of the messages around the one being read, and for
  // trees that many messages share while they are read one after another.
  static constexpr std::size_t kDefaultGeneration = std::size_t{1} << 15;

  // A hit in the older generation moves the tree into the newer one.
  [[nodiscard]] std::optional<SubnodeTreeSize> find(std::uint64_t bid);
  [[nodiscard]] bool contains(std::uint64_t bid) { return find(bid).has_value(); }
  void insert(std::uint64_t bid, SubnodeTreeSize size);
  void merge(const std::unordered_map<std::uint64_t, SubnodeTreeSize>& trees);
  // Another record's trees, its older generation first, so its newest stay newest.
  void merge(const ValidatedTrees& other);

  void set_generation(std::size_t trees);
  [[nodiscard]] std::size_t generation() const noexcept { return generation_; }
  [[nodiscard]] std::size_t size() const noexcept { return newer_.size() + older_.size(); }

 private:
  std::unordered_map<std::uint64_t, SubnodeTreeSize> newer_;
  std::unordered_map<std::uint64_t, SubnodeTreeSize> older_;
  std::size_t generation_ = kDefaultGeneration;
};

struct SubnodeState {
  // Held for every look at or change of the members below but the budget,
  // never while a block is read.
  std::mutex lock;
  // Trees, top or nested, that passed validation; not validated again while
  // they are remembered.
  ValidatedTrees validated;
  // The error of every tree that failed validation as a node's own tree.
  std::unordered_map<std::uint64_t, PstError> failed;
  // Entries of the subnode maps read from the file and handed out so far;
  // only grows. Maps handed out again from `maps` are not counted. Charged
  // without the lock, by threads with records of their own too.
  std::atomic<std::uint64_t> entries_read = 0;
  SubnodeMapCache maps;
};

}  // namespace pst
