// The node and block indexes: the leaf entries of the two B-trees, loaded
// once at open and never changed afterwards.
//
// Both are sorted flat vectors: a file may hold millions of entries and every
// block read looks one up, so a binary search over contiguous memory beats a
// node-based map in both speed and size. A B-tree walk yields its leaves in
// ascending key order, so loading is a run of appends.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pst/format/page/btree_page.h"

namespace pst {

// Traits: `key(entry)` is the key an entry is stored under, `lookup(k)` turns
// a wanted key into that form.
template <class Entry, class Traits>
class SortedIndex {
 public:
  using Key = decltype(Traits::key(std::declval<const Entry&>()));

  // Adds an entry; false (and nothing added) when its key is present already.
  bool insert(const Entry& entry) {
    const Key key = Traits::key(entry);
    if (entries_.empty() || Traits::key(entries_.back()) < key) {
      entries_.push_back(entry);
      return true;
    }
    auto at = lower_bound(key);
    if (at != entries_.end() && Traits::key(*at) == key) return false;
    entries_.insert(at, entry);
    return true;
  }

  // The entry stored under `key`, or null.
  [[nodiscard]] const Entry* find(Key wanted) const {
    const Key key = Traits::lookup(wanted);
    auto at = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const Entry& e, Key k) { return Traits::key(e) < k; });
    return at != entries_.end() && Traits::key(*at) == key ? &*at : nullptr;
  }

  // Gives back the room that growing by appends left over (up to as much
  // again as the entries need), once the index is loaded.
  void shrink_to_fit() { entries_.shrink_to_fit(); }

  // Room for `count` entries, so that loading them copies none; room that
  // is never filled is never touched, so it takes no memory.
  void reserve(std::size_t count) { entries_.reserve(count); }
  [[nodiscard]] std::size_t capacity() const noexcept { return entries_.capacity(); }

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  // In ascending key order.
  [[nodiscard]] auto begin() const noexcept { return entries_.begin(); }
  [[nodiscard]] auto end() const noexcept { return entries_.end(); }

 private:
  typename std::vector<Entry>::iterator lower_bound(Key key) {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const Entry& e, Key k) { return Traits::key(e) < k; });
  }

  std::vector<Entry> entries_;
};

struct NodeIndexTraits {
  static std::uint32_t key(const NodeEntry& e) noexcept { return e.nid; }
  static std::uint32_t lookup(std::uint32_t nid) noexcept { return nid; }
};

// Bit 0 of a BID is reserved: blocks are stored and looked up without it.
struct BlockIndexTraits {
  static std::uint64_t key(const BlockEntry& e) noexcept { return e.bid & ~std::uint64_t{1}; }
  static std::uint64_t lookup(std::uint64_t bid) noexcept { return bid & ~std::uint64_t{1}; }
};

// NID -> NodeEntry.
using NodeIndex = SortedIndex<NodeEntry, NodeIndexTraits>;
// BID with bit 0 cleared -> BlockEntry.
using BlockIndex = SortedIndex<BlockEntry, BlockIndexTraits>;

}  // namespace pst
