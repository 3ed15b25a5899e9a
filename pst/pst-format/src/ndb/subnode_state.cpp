/*
 * Remembers subnode trees that passed validation and caches their maps, both within set limits.
 * Validated trees live in two generations, and the older is dropped whole when the newer fills up;
 * maps are evicted one by one, least recently used first. Nothing here locks, so callers must hold
 * the lock of the state that owns these objects.
 */
#include "pst/format/ndb/subnode_state.h"

#include <algorithm>

namespace pst {

std::optional<SubnodeTreeSize> ValidatedTrees::find(std::uint64_t bid) {
  if (auto at = newer_.find(bid); at != newer_.end()) return at->second;
  auto at = older_.find(bid);
  if (at == older_.end()) return std::nullopt;
  const SubnodeTreeSize size = at->second;
  // A hit moves the tree to the newer generation. The size was copied first because insert may
  // replace older_ and free the entry.
  insert(bid, size);
  return size;
}

void ValidatedTrees::insert(std::uint64_t bid, SubnodeTreeSize size) {
  // With a generation of 2, a third insert moves the first two trees to older_ and starts newer_
  // with the third.
  if (newer_.size() >= generation_) {
    older_ = std::move(newer_);
    newer_.clear();
  }
  newer_.insert_or_assign(bid, size);
}

void ValidatedTrees::merge(const std::unordered_map<std::uint64_t, SubnodeTreeSize>& trees) {
  for (const auto& [bid, size] : trees) insert(bid, size);
}

void ValidatedTrees::merge(const ValidatedTrees& other) {
  merge(other.older_);
  merge(other.newer_);
}

void ValidatedTrees::set_generation(std::size_t trees) {
  generation_ = std::max<std::size_t>(trees, 1);
  newer_.clear();
  older_.clear();
}

// A map's entries plus a fixed share for the list and hash nodes that hold it.
std::uint64_t SubnodeMapCache::cost(const SubnodeMap& map) noexcept { return map.size() * sizeof(SubnodeEntry) + 128; }

const SubnodeMap* SubnodeMapCache::find(std::uint64_t bid) {
  auto at = where_.find(bid);
  if (at == where_.end()) return nullptr;
  order_.splice(order_.begin(), order_, at->second);
  return &at->second->second;
}

void SubnodeMapCache::insert(std::uint64_t bid, SubnodeMap map) {
  const std::uint64_t bytes = cost(map);
  if (bytes > capacity_ || where_.contains(bid)) return;
  // The size test above keeps this subtraction from wrapping below zero.
  evict_to(capacity_ - bytes);
  order_.emplace_front(bid, std::move(map));
  where_.emplace(bid, order_.begin());
  held_ += bytes;
}

void SubnodeMapCache::set_capacity(std::uint64_t bytes) {
  capacity_ = bytes;
  evict_to(capacity_);
}

void SubnodeMapCache::evict_to(std::uint64_t bytes) {
  while (held_ > bytes && !order_.empty()) {
    held_ -= cost(order_.back().second);
    where_.erase(order_.back().first);
    order_.pop_back();
  }
}

}  // namespace pst
