// Readers of one node's properties as message conversion sees them: a list
// of records {prop_id, prop_type, value bytes}, as a node read whole for
// copying gives it, and the cells of a table row by column tag.
//
// They never fail. A property that is absent, of another type or too short
// reads as absent, and the caller takes the field's fallback.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pst/le.h"
#include "pst/message/decode.h"

namespace pst {

inline constexpr std::uint16_t kPtLong = 0x0003;
inline constexpr std::uint16_t kPtSystime = 0x0040;
inline constexpr std::uint16_t kPtBinary = 0x0102;

template <class Record>
concept PropertyRecord = requires(const Record& r) {
  { r.prop_id } -> std::convertible_to<std::uint16_t>;
  { r.prop_type } -> std::convertible_to<std::uint16_t>;
  {std::span<const std::uint8_t>(r.value)};
};

// The first record of `prop_id`, whatever its type, or null.
template <PropertyRecord Record>
[[nodiscard]] const Record* first_property(std::span<const Record> records, std::uint16_t prop_id) {
  const auto at = std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.prop_id == prop_id; });
  return at == records.end() ? nullptr : &*at;
}

// Text of a string property (0x001E as UTF-8, 0x001F as UTF-16LE; any other
// type is absent), without trailing U+0000; empty text is absent.
template <PropertyRecord Record>
[[nodiscard]] std::optional<std::string> read_string_property(std::span<const Record> records, std::uint16_t prop_id) {
  const Record* r = first_property(records, prop_id);
  return r ? string_value_text(r->prop_type, r->value) : std::nullopt;
}

// A PT_LONG of at least 4 bytes, as a signed 32-bit number.
template <PropertyRecord Record>
[[nodiscard]] std::optional<std::int32_t> find_long_property(std::span<const Record> records, std::uint16_t prop_id) {
  const Record* r = first_property(records, prop_id);
  if (!r || r->prop_type != kPtLong || r->value.size() < 4) return std::nullopt;
  return static_cast<std::int32_t>(read_u32_le(r->value, 0));
}

// A PT_BINARY's bytes, possibly none.
template <PropertyRecord Record>
[[nodiscard]] std::optional<std::vector<std::uint8_t>> find_binary_property(std::span<const Record> records,
                                                                            std::uint16_t prop_id) {
  const Record* r = first_property(records, prop_id);
  if (!r || r->prop_type != kPtBinary) return std::nullopt;
  return std::vector<std::uint8_t>(r->value.begin(), r->value.end());
}

// A PT_SYSTIME of at least 8 bytes; a zero FILETIME is absent.
template <PropertyRecord Record>
[[nodiscard]] std::optional<std::uint64_t> find_time_property(std::span<const Record> records, std::uint16_t prop_id) {
  const Record* r = first_property(records, prop_id);
  if (!r || r->prop_type != kPtSystime || r->value.size() < 8) return std::nullopt;
  const std::uint64_t filetime = read_u64_le(r->value, 0);
  if (filetime == 0) return std::nullopt;
  return filetime;
}

// One row's cells, one per column of the table, absent where the row has no value.
using TableCells = std::span<const std::optional<std::vector<std::uint8_t>>>;

// Text of the cell of `prop_id`: the Unicode column first, else the 8-bit one.
[[nodiscard]] std::optional<std::string> read_cell_text(std::span<const std::uint32_t> columns, TableCells cells,
                                                        std::uint16_t prop_id);

// A PT_LONG cell of at least 4 bytes, as a signed 32-bit number.
[[nodiscard]] std::optional<std::int32_t> read_cell_long(std::span<const std::uint32_t> columns, TableCells cells,
                                                         std::uint16_t prop_id);

}  // namespace pst
