// Heap B-tree (MS-PST 2.3.2): a sorted key-to-data map inside a heap-on-node.
//
// Header (BTHHEADER), the allocation the caller's HID names, exactly 8 bytes:
//   OFFSET SIZE DESCRIPTION
//   0      1    bType: 0xB5
//   1      1    cbKey: key size, 2, 4, 8 or 16
//   2      1    cbEnt: data size of a leaf record, 1 to 32
//   3      1    bIdxLevels: index levels above the leaves, 0 to 8
//   4      4    hidRoot: HID of the root allocation; 0 (or an empty root
//                allocation, which some writers use) = empty tree
//
// Every allocation of the tree is an array of records with no header:
//   leaf (level 0):  key (cbKey), data (cbEnt)
//   index (above 0): key (cbKey), child HID (u32) one level down
// The root is at level bIdxLevels. Keys compare as unsigned little-endian
// integers of cbKey bytes.
//
// `open_bth` walks the whole tree once and checks every allocation on the
// way: reached once only, whole records, keys inside the range [key j,
// key j+1) the parent gives them, and a cap on the leaf records. It returns
// every leaf record, in key order, as an owned copy.
//
// Keys should rise strictly within each allocation. Some writers store an
// allocation's records out of order; each record still carries its own key
// and data, so a sorted copy of that one allocation (at most a heap block)
// reads the tree whole, and the `Bth` says so. A key stored twice is whole
// only when its copies agree: one is kept; copies that differ are refused.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_set>
#include <vector>

#include "pst/format/ltp/heap.h"

namespace pst {

inline constexpr std::uint8_t kBthType = 0xB5;
inline constexpr std::uint8_t kBthMaxIndexLevels = 8;
inline constexpr std::size_t kBthMaxEntrySize = 32;

// One leaf record: views into the `Bth` that holds it.
struct BthRecord {
  ByteView key;
  ByteView data;
};

// Every leaf record of a tree, in ascending key order, owned. The records
// lie back to back in one buffer: a table's row index may have millions of
// them, and two small allocations for each would outweigh the walk.
class Bth {
 public:
  Bth(std::uint8_t key_size, std::uint8_t entry_size) : key_size_(key_size), entry_size_(entry_size) {}

  [[nodiscard]] std::uint8_t key_size() const noexcept { return key_size_; }
  [[nodiscard]] std::uint8_t entry_size() const noexcept { return entry_size_; }
  [[nodiscard]] std::size_t size() const noexcept { return record_size() ? bytes_.size() / record_size() : 0; }
  [[nodiscard]] BthRecord operator[](std::size_t i) const noexcept {
    const ByteView record = ByteView(bytes_).subspan(i * record_size(), record_size());
    return {record.first(key_size_), record.subspan(key_size_)};
  }

  // Appends a record of exactly key_size + entry_size bytes.
  void append(ByteView record) { bytes_.insert(bytes_.end(), record.begin(), record.end()); }

  // Some allocation held its keys out of order, or a key twice with the
  // same data: read from a sorted copy.
  [[nodiscard]] bool out_of_order() const noexcept { return out_of_order_; }
  void set_out_of_order() noexcept { out_of_order_ = true; }

 private:
  [[nodiscard]] std::size_t record_size() const noexcept { return std::size_t{key_size_} + entry_size_; }

  std::uint8_t key_size_;
  std::uint8_t entry_size_;
  bool out_of_order_ = false;
  Bytes bytes_;
};

// Where a walk finds the allocation a HID names; a view that stays valid
// for the whole walk.
using AllocationResolver = std::function<Result<ByteView>(std::uint32_t hid)>;

// `record_limit` is the largest number of leaf records accepted: one more is
// PST-N011 "heap B-tree records". HID failures (PST-L002) pass unchanged;
// structural faults are PST-L003.
[[nodiscard]] Result<Bth> open_bth(const HeapOnNode& heap, std::uint32_t header_hid, std::uint64_t record_limit);
// The same over allocations found elsewhere than in an opened heap, for a
// reader that holds only the heap blocks the tree lies in.
[[nodiscard]] Result<Bth> open_bth(const AllocationResolver& resolve, std::uint32_t header_hid,
                                   std::uint64_t record_limit);

// The recursive step of `open_bth`, shared state of one walk in `walk`.
struct BthWalk {
  const AllocationResolver& resolve;
  std::uint64_t record_limit;
  std::unordered_set<std::uint32_t> visited;
  Bth records;
};
[[nodiscard]] Result<void> walk_bth_records(BthWalk& walk, std::uint32_t hid, std::uint8_t level,
                                            std::optional<ByteView> lower, std::optional<ByteView> upper);

// Whether `error` is open_bth's refusal of a key stored twice whose copies
// differ: the one fault of key order that leaves the tree not whole.
[[nodiscard]] bool is_repeated_key_refusal(const PstError& error) noexcept;

// Orders keys of equal size as unsigned little-endian integers: <0, 0, >0.
[[nodiscard]] int compare_bth_keys(ByteView a, ByteView b) noexcept;

}  // namespace pst
