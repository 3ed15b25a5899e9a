/*
 * Reads a B-tree stored in heap allocations into one flat list of records in ascending key order.
 * open_bth checks the tree's header and starts walk_bth_records at the root, which calls itself
 * for each child until it reaches the leaves at level 0. All calls share one BthWalk, holding the
 * visited heap IDs, the record limit and the records gathered so far. An allocation whose records
 * are out of order is sorted into a copy first, while keys outside the parent's range stop the
 * read.
 */
#include "pst/format/ltp/bth.h"

#include <algorithm>

#include "pst/format/le.h"
#include "pst/format/text.h"

namespace pst {
namespace {

using text::cat;

constexpr std::size_t kHeaderSize = 8;

// is_repeated_key_refusal recognises this refusal by its text, so both places must use this
// constant and no other refusal may share the wording.
constexpr std::string_view kRepeatedKey = "keys not strictly ascending: a key repeated with different data";

tl::unexpected<PstError> bth_invalid(std::string detail) { return fail(err::HeapBTreeInvalid{std::move(detail)}); }

bool key_size_allowed(std::uint8_t cb_key) { return cb_key == 2 || cb_key == 4 || cb_key == 8 || cb_key == 16; }

// False when the records of one allocation rise strictly by key; otherwise
// true, with `sorted` holding them in key order, each key once.
Result<bool> sorted_records(ByteView bytes, std::size_t record_size, std::size_t key_size, Bytes& sorted) {
  const std::size_t count = bytes.size() / record_size;
  const auto record = [&](std::size_t j) { return bytes.subspan(j * record_size, record_size); };
  bool ascending = true;
  for (std::size_t j = 1; j < count && ascending; ++j) {
    // Equal neighbours also count as not ascending, so duplicates take the sorting path below.
    ascending = compare_bth_keys(record(j - 1).first(key_size), record(j).first(key_size)) < 0;
  }
  if (ascending) return false;
  std::vector<std::uint32_t> order(count);
  for (std::size_t j = 0; j < count; ++j) order[j] = static_cast<std::uint32_t>(j);
  // Sorts indices instead of whole records. Keys 5, 3, 5 give the order 1, 0, 2; the second 5 is
  // then dropped if its record is identical, and refused otherwise.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return compare_bth_keys(record(a).first(key_size), record(b).first(key_size)) < 0;
  });
  sorted.clear();
  sorted.reserve(bytes.size());
  ByteView last;
  for (const std::uint32_t j : order) {
    const ByteView next = record(j);
    if (sorted.size() > 0 && compare_bth_keys(last.first(key_size), next.first(key_size)) == 0) {
      // The same key twice reads whole only when both copies say the same.
      if (!std::equal(last.begin(), last.end(), next.begin(), next.end())) {
        return bth_invalid(std::string(kRepeatedKey));
      }
      continue;
    }
    sorted.insert(sorted.end(), next.begin(), next.end());
    last = next;
  }
  return true;
}

}  // namespace

bool is_repeated_key_refusal(const PstError& error) noexcept {
  // root() looks past a node wrapper, so the answer is the same after in_node.
  const auto* invalid = error.root().as<err::HeapBTreeInvalid>();
  return invalid != nullptr && invalid->detail == kRepeatedKey;
}

// Compares keys as little-endian unsigned numbers of up to 16 bytes. Bytes 00 01 (256) rank above
// FF 00 (255), because the comparison starts at the last byte.
int compare_bth_keys(ByteView a, ByteView b) noexcept {
  // The last byte is the most significant.
  for (std::size_t i = std::min(a.size(), b.size()); i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

Result<Bth> open_bth(const HeapOnNode& heap, std::uint32_t header_hid, std::uint64_t record_limit) {
  const AllocationResolver resolve = [&heap](std::uint32_t hid) { return resolve_hid(heap, hid); };
  return open_bth(resolve, header_hid, record_limit);
}

Result<Bth> open_bth(const AllocationResolver& resolve, std::uint32_t header_hid, std::uint64_t record_limit) {
  auto header = resolve(header_hid);
  if (!header) return fail(std::move(header.error()));
  if (header->size() != kHeaderSize) return bth_invalid(cat("header is ", header->size(), " bytes, expected 8"));

  const std::uint8_t type = read_u8(*header, 0);
  const std::uint8_t cb_key = read_u8(*header, 1);
  const std::uint8_t cb_ent = read_u8(*header, 2);
  const std::uint8_t levels = read_u8(*header, 3);
  const std::uint32_t root = read_u32_le(*header, 4);
  if (type != kBthType) return bth_invalid(cat("type 0x", text::Hex{type, 2}, ", expected 0xB5"));
  // These bounds also keep the record size above zero, which the walk divides by.
  if (!key_size_allowed(cb_key) || cb_ent < 1 || cb_ent > kBthMaxEntrySize) {
    return bth_invalid(cat("key size ", cb_key, " / entry size ", cb_ent, " not allowed"));
  }
  // The level falls by one with each nested call, so this limit also bounds the recursion depth.
  if (levels > kBthMaxIndexLevels) {
    return bth_invalid(cat(levels, " index levels exceed ", kBthMaxIndexLevels));
  }

  Bth bth(cb_key, cb_ent);
  if (root == 0) return bth;
  // Some writers give an empty tree a root allocation of no bytes instead of
  // hidRoot 0 (real files hold such empty tables): it holds no records. An
  // empty allocation anywhere below the root is still refused.
  if (auto top = resolve(root); top && top->empty()) return bth;

  // A root that could not be resolved above is resolved again by the walk, which returns the
  // error.
  BthWalk walk{.resolve = resolve, .record_limit = record_limit, .visited = {}, .records = std::move(bth)};
  if (auto walked = walk_bth_records(walk, root, levels, std::nullopt, std::nullopt); !walked) {
    return fail(std::move(walked.error()));
  }
  return std::move(walk.records);
}

Result<void> walk_bth_records(BthWalk& walk, std::uint32_t hid, std::uint8_t level, std::optional<ByteView> lower,
                              std::optional<ByteView> upper) {
  // Catches cycles as well as two parents sharing one child, which would deliver the same records
  // twice.
  if (!walk.visited.insert(hid).second) return bth_invalid(cat("heap item 0x", text::Hex{hid}, " referenced twice"));
  auto allocation = walk.resolve(hid);
  if (!allocation) return fail(std::move(allocation.error()));

  const std::size_t key_size = walk.records.key_size();
  // Index records hold a key and a 4-byte child heap ID, leaf records a key and an entry. With
  // 2-byte keys and 6-byte entries that makes 6 and 8 bytes.
  const std::size_t record_size = key_size + (level > 0 ? std::size_t{4} : std::size_t{walk.records.entry_size()});
  ByteView bytes = *allocation;
  if (bytes.empty() || bytes.size() % record_size != 0) {
    return bth_invalid(cat(bytes.size(), " bytes is not a whole number of ", record_size, "-byte records"));
  }
  std::size_t count = bytes.size() / record_size;
  const auto key = [&](std::size_t j) { return bytes.subspan(j * record_size, key_size); };

  // Records out of order are read from a sorted copy of this allocation,
  // which is never larger than a heap block.
  Bytes sorted;
  if (auto reordered = sorted_records(bytes, record_size, key_size, sorted); !reordered) {
    return fail(std::move(reordered.error()));
  } else if (*reordered) {
    walk.records.set_out_of_order();
    // The key lambda captures bytes by reference and reads the sorted copy from here on. Children
    // receive bounds that point into this copy, so it must live until their calls return. The
    // count is taken again because duplicates may be gone.
    bytes = sorted;
    count = bytes.size() / record_size;
  }

  // Every record of the allocation is judged before any is followed or copied.
  for (std::size_t j = 0; j < count; ++j) {
    if ((lower && compare_bth_keys(key(j), *lower) < 0) || (upper && compare_bth_keys(key(j), *upper) >= 0)) {
      return bth_invalid("key outside parent index range");
    }
  }

  for (std::size_t j = 0; j < count; ++j) {
    const ByteView record = bytes.subspan(j * record_size, record_size);
    if (level > 0) {
      const std::uint32_t child = read_u32_le(record, key_size);
      // A child's range ends before the next key, and the last child inherits this allocation's
      // upper bound. Keys 10 and 20 under an upper bound of 40 give the ranges 10 to 19 and 20 to
      // 39.
      const std::optional<ByteView> child_upper = j + 1 < count ? std::optional(key(j + 1)) : upper;
      if (auto walked = walk_bth_records(walk, child, static_cast<std::uint8_t>(level - 1), key(j), child_upper);
          !walked) {
        return walked;
      }
    } else {
      // Tested before appending, so exactly record_limit records are accepted and the next one
      // fails.
      if (walk.records.size() >= walk.record_limit) return fail(err::TooMany{walk.record_limit, "heap B-tree records"});
      walk.records.append(record);
    }
  }
  return {};
}

}  // namespace pst
