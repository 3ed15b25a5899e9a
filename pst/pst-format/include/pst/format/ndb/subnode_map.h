// The subnodes of one node (or of one subnode): NID -> SubnodeEntry, as a
// subnode tree lists them (its own entries; nested trees are not merged in).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace pst {

struct SubnodeEntry {
  std::uint32_t nid = 0;       // low 32 bits of the SLENTRY's nid
  std::uint64_t bid_data = 0;  // the subnode's data tree or block
  std::uint64_t bid_sub = 0;   // its own subnode tree, 0 = none

  friend bool operator==(const SubnodeEntry&, const SubnodeEntry&) = default;
};

// An immutable list of entries in ascending NID order. Copies share the
// entries, so a map can be kept by a node, a cache and a reader at once
// without copying what may be millions of entries.
class SubnodeMap {
 public:
  SubnodeMap() = default;
  // `entries` must be strictly ascending by NID (the tree checks see to it).
  explicit SubnodeMap(std::vector<SubnodeEntry> entries)
      : entries_(std::make_shared<const std::vector<SubnodeEntry>>(std::move(entries))) {}

  [[nodiscard]] const SubnodeEntry* find(std::uint32_t nid) const noexcept {
    const auto all = entries();
    auto at =
        std::lower_bound(all.begin(), all.end(), nid, [](const SubnodeEntry& e, std::uint32_t n) { return e.nid < n; });
    return at != all.end() && at->nid == nid ? &*at : nullptr;
  }

  [[nodiscard]] std::span<const SubnodeEntry> entries() const noexcept {
    return entries_ ? std::span<const SubnodeEntry>(*entries_) : std::span<const SubnodeEntry>();
  }
  [[nodiscard]] std::size_t size() const noexcept { return entries().size(); }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] auto begin() const noexcept { return entries().begin(); }
  [[nodiscard]] auto end() const noexcept { return entries().end(); }

  friend bool operator==(const SubnodeMap& a, const SubnodeMap& b) {
    return std::ranges::equal(a.entries(), b.entries());
  }

 private:
  std::shared_ptr<const std::vector<SubnodeEntry>> entries_;
};

}  // namespace pst
