#include "pst/format/ltp/bth.h"

#include <algorithm>

#include "pst/format/le.h"
#include "pst/format/text.h"

namespace pst {
namespace {

using text::cat;

constexpr std::size_t kHeaderSize = 8;

tl::unexpected<PstError> bth_invalid(std::string detail) { return fail(err::HeapBTreeInvalid{std::move(detail)}); }

bool key_size_allowed(std::uint8_t cb_key) { return cb_key == 2 || cb_key == 4 || cb_key == 8 || cb_key == 16; }

}  // namespace

int compare_bth_keys(ByteView a, ByteView b) noexcept {
  // The last byte is the most significant.
  for (std::size_t i = std::min(a.size(), b.size()); i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

Result<Bth> open_bth(const HeapOnNode& heap, std::uint32_t header_hid, std::uint64_t record_limit) {
  auto header = resolve_hid(heap, header_hid);
  if (!header) return fail(std::move(header.error()));
  if (header->size() != kHeaderSize) return bth_invalid(cat("header is ", header->size(), " bytes, expected 8"));

  const std::uint8_t type = read_u8(*header, 0);
  const std::uint8_t cb_key = read_u8(*header, 1);
  const std::uint8_t cb_ent = read_u8(*header, 2);
  const std::uint8_t levels = read_u8(*header, 3);
  const std::uint32_t root = read_u32_le(*header, 4);
  if (type != kBthType) return bth_invalid(cat("type 0x", text::Hex{type, 2}, ", expected 0xB5"));
  if (!key_size_allowed(cb_key) || cb_ent < 1 || cb_ent > kBthMaxEntrySize) {
    return bth_invalid(cat("key size ", cb_key, " / entry size ", cb_ent, " not allowed"));
  }
  if (levels > kBthMaxIndexLevels) {
    return bth_invalid(cat(levels, " index levels exceed ", kBthMaxIndexLevels));
  }

  Bth bth(cb_key, cb_ent);
  if (root == 0) return bth;
  // Some writers give an empty tree a root allocation of no bytes instead of
  // hidRoot 0 (real files hold such empty tables): it holds no records. An
  // empty allocation anywhere below the root is still refused.
  if (auto top = resolve_hid(heap, root); top && top->empty()) return bth;

  BthWalk walk{.heap = heap, .record_limit = record_limit, .visited = {}, .records = std::move(bth)};
  if (auto walked = walk_bth_records(walk, root, levels, std::nullopt, std::nullopt); !walked) {
    return fail(std::move(walked.error()));
  }
  return std::move(walk.records);
}

Result<void> walk_bth_records(BthWalk& walk, std::uint32_t hid, std::uint8_t level, std::optional<ByteView> lower,
                              std::optional<ByteView> upper) {
  if (!walk.visited.insert(hid).second) return bth_invalid(cat("heap item 0x", text::Hex{hid}, " referenced twice"));
  auto allocation = resolve_hid(walk.heap, hid);
  if (!allocation) return fail(std::move(allocation.error()));

  const std::size_t key_size = walk.records.key_size();
  const std::size_t record_size = key_size + (level > 0 ? std::size_t{4} : std::size_t{walk.records.entry_size()});
  const ByteView bytes = *allocation;
  if (bytes.empty() || bytes.size() % record_size != 0) {
    return bth_invalid(cat(bytes.size(), " bytes is not a whole number of ", record_size, "-byte records"));
  }
  const std::size_t count = bytes.size() / record_size;
  const auto key = [&](std::size_t j) { return bytes.subspan(j * record_size, key_size); };

  // Every record of the allocation is judged before any is followed or copied.
  for (std::size_t j = 0; j < count; ++j) {
    if (j > 0 && compare_bth_keys(key(j - 1), key(j)) >= 0) return bth_invalid("keys not strictly ascending");
    if ((lower && compare_bth_keys(key(j), *lower) < 0) || (upper && compare_bth_keys(key(j), *upper) >= 0)) {
      return bth_invalid("key outside parent index range");
    }
  }

  for (std::size_t j = 0; j < count; ++j) {
    const ByteView record = bytes.subspan(j * record_size, record_size);
    if (level > 0) {
      const std::uint32_t child = read_u32_le(record, key_size);
      const std::optional<ByteView> child_upper = j + 1 < count ? std::optional(key(j + 1)) : upper;
      if (auto walked = walk_bth_records(walk, child, static_cast<std::uint8_t>(level - 1), key(j), child_upper);
          !walked) {
        return walked;
      }
    } else {
      if (walk.records.size() >= walk.record_limit) return fail(err::TooMany{walk.record_limit, "heap B-tree records"});
      walk.records.append(record);
    }
  }
  return {};
}

}  // namespace pst
