// A small walk over builder output, from the header's roots down, for tests
// that check the bytes against the map the build returned.
#pragma once

#include <cstdint>
#include <vector>

#include "pstb/file.h"

namespace pstb::testing {

struct Leaf {
  std::uint64_t key = 0;
  std::uint64_t entry = 0;  // file offset of the leaf entry
};

struct Walked {
  std::vector<Leaf> leaves;    // in tree order
  std::vector<PageRef> pages;  // every page met
  int depth = 0;               // levels of pages
};

inline Walked walk_tree(const BuiltFile& f, std::uint64_t root_ib) {
  Walked w;
  const auto& L = f.info();
  auto visit = [&](auto& self, std::uint64_t ib, int depth) -> void {
    const std::uint64_t c = f.page_counts(ib);
    const std::uint16_t count = L.wide_btree_counts ? f.u16(c) : f.u8(c);
    const std::uint8_t level = f.page_level(ib);
    w.pages.push_back({ib, f.u64(f.page_trailer(ib) + 8), level, count});
    w.depth = std::max(w.depth, depth);
    for (std::uint16_t i = 0; i < count; ++i) {
      const std::uint64_t e = f.btree_entry(ib, i);
      if (level > 0)
        self(self, f.u64(e + 16), depth + 1);
      else
        w.leaves.push_back({f.u64(e), e});
    }
  };
  visit(visit, root_ib, 1);
  return w;
}

}  // namespace pstb::testing
