// Property context (MS-PST 2.3.3): the property list of one node, a heap with
// client signature 0xBC whose user root is a BTH of 2-byte keys and 6-byte data.
//
// BTH record (PC BTH record):
//   PART OFFSET SIZE DESCRIPTION
//   key  0      2    wPropId: property ID
//   data 0      2    wPropType: property type
//   data 2      4    dwValueHnid: the value itself (inline types) or an HNID
//
// Inline types keep their value in the first w bytes of dwValueHnid:
//   0x0002 PtypInteger16 (2), 0x0003 PtypInteger32 (4), 0x0004 PtypFloating32 (4),
//   0x000A PtypErrorCode (4), 0x000B PtypBoolean (1).
// For every other type dwValueHnid is an HNID: 0 = no stored value; low five
// bits not all zero = a subnode NID whose whole data is the value; else a HID
// of the node's heap.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "pst/format/ltp/heap.h"

namespace pst {

inline constexpr std::uint8_t kPropertyContextSignature = 0xBC;

struct PcEntry {
  std::uint32_t value = 0;  // dwValueHnid
  std::uint16_t prop_id = 0;
  std::uint16_t prop_type = 0;
};

// The entries of one property context in ascending `prop_id` order, each ID
// once (the BTH walk guarantees both).
class PropertyContext {
 public:
  PropertyContext() = default;
  explicit PropertyContext(std::vector<PcEntry> sorted_entries) : entries_(std::move(sorted_entries)) {}

  [[nodiscard]] const PcEntry* find(std::uint16_t prop_id) const noexcept;
  [[nodiscard]] const std::vector<PcEntry>& entries() const noexcept { return entries_; }
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

 private:
  std::vector<PcEntry> entries_;
};

// The width of an inline type's value, or 0 for a type stored by reference.
[[nodiscard]] constexpr std::size_t inline_value_width(std::uint16_t prop_type) noexcept {
  switch (prop_type) {
    case 0x0002: return 2;
    case 0x0003:
    case 0x0004:
    case 0x000A: return 4;
    case 0x000B: return 1;
    default: return 0;
  }
}

// The first `width` bytes of dwValueHnid, little-endian.
[[nodiscard]] Bytes inline_value_bytes(std::uint32_t value, std::size_t width);

// True when an HNID names a subnode rather than a heap allocation.
[[nodiscard]] constexpr bool hnid_is_subnode(std::uint32_t hnid) noexcept { return (hnid & 0x1F) != 0; }

// Fetches the whole data of subnode `nid` of the node being read.
using SubnodeValueReader = std::function<Result<Bytes>(std::uint32_t nid)>;

// Checks the signature and the BTH's record sizes (PST-L004); BTH and HID
// failures (PST-L003, PST-L002) pass unchanged.
[[nodiscard]] Result<PropertyContext> open_property_context(const HeapOnNode& heap);

// The value an HNID refers to, as a copy: none for 0, a subnode's data
// through `reader`, or a heap allocation. Errors pass unchanged.
[[nodiscard]] Result<std::optional<Bytes>> read_value_reference(const HeapOnNode& heap, std::uint32_t hnid,
                                                                const SubnodeValueReader& reader);

}  // namespace pst
