/*
 * Turns a heap whose B-tree maps 2-byte property IDs to 6-byte records into a sorted list of
 * entries, and fetches values that lie elsewhere. Opening copies each record's type and raw 32-bit
 * value without interpreting them. That value can later be expanded to its own bytes or followed
 * as a reference into the heap or a subnode.
 */
#include "pst/format/ltp/property_context.h"

#include <algorithm>
#include <limits>

#include "pst/format/le.h"
#include "pst/format/ltp/bth.h"
#include "pst/format/text.h"

namespace pst {
namespace {

using text::cat;

tl::unexpected<PstError> pc_invalid(std::string detail) { return fail(err::PropertyContextInvalid{std::move(detail)}); }

}  // namespace

// Binary search, so entries_ must stay in ascending prop_id order. The pointer refers into that
// vector and is null for an absent ID.
const PcEntry* PropertyContext::find(std::uint16_t prop_id) const noexcept {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), prop_id,
                             [](const PcEntry& e, std::uint16_t id) { return e.prop_id < id; });
  return it != entries_.end() && it->prop_id == prop_id ? &*it : nullptr;
}

// Low byte first: 0x1234 at width 2 gives 34 12. Width must not exceed 4, as shifting 32 bits or
// more is undefined.
Bytes inline_value_bytes(std::uint32_t value, std::size_t width) {
  Bytes bytes(width);
  for (std::size_t i = 0; i < width; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return bytes;
}

Result<PropertyContext> open_property_context(const HeapOnNode& heap) {
  if (heap.client_signature() != kPropertyContextSignature) {
    return pc_invalid(cat("heap client signature 0x", text::Hex{heap.client_signature(), 2}, ", expected 0xBC"));
  }
  auto bth = open_bth(heap, heap.user_root(), std::numeric_limits<std::uint64_t>::max());
  if (!bth) return fail(std::move(bth.error()));
  if (bth->key_size() != 2 || bth->entry_size() != 6) {
    return pc_invalid(cat("BTH key/entry sizes ", bth->key_size(), "/", bth->entry_size(), ", expected 2/6"));
  }

  // The walk hands the records over in strictly ascending key order, which is
  // the order the context keeps.
  std::vector<PcEntry> entries;
  entries.reserve(bth->size());
  for (std::size_t i = 0; i < bth->size(); ++i) {
    const BthRecord record = (*bth)[i];
    // The size check above keeps these fixed offsets inside the record.
    entries.push_back({.value = read_u32_le(record.data, 2),
                       .prop_id = read_u16_le(record.key, 0),
                       .prop_type = read_u16_le(record.data, 0)});
  }
  return PropertyContext(std::move(entries));
}

Result<std::optional<Bytes>> read_value_reference(const HeapOnNode& heap, std::uint32_t hnid,
                                                  const SubnodeValueReader& reader) {
  // Zero refers to nothing, which differs from a present value of no bytes.
  if (hnid == 0) return std::optional<Bytes>();
  if (hnid_is_subnode(hnid)) {
    auto value = reader(hnid);
    if (!value) return fail(std::move(value.error()));
    return std::optional<Bytes>(std::move(*value));
  }
  auto allocation = resolve_hid(heap, hnid);
  if (!allocation) return fail(std::move(allocation.error()));
  return std::optional<Bytes>(Bytes(allocation->begin(), allocation->end()));
}

}  // namespace pst
