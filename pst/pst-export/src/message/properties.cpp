/*
 * Finds values by property id, either in a node's property records or in the cells of a table row,
 * and decodes them. Absent, mistyped and too short values all come back as none, so callers cannot
 * tell these cases apart. Record lookups go through first_record, and cell lookups through cell_of
 * with a tag that joins id and type.
 */
#include "pst/export/message/properties.h"

#include <algorithm>

#include "pst/format/le.h"
#include "pst/format/messaging/properties.h"
#include "pst/format/utf.h"

namespace pst {
namespace {

const LogicalProperty* first_record(std::span<const LogicalProperty> records, std::uint16_t prop_id) {
  const auto at = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.prop_id == prop_id; });
  return at == records.end() ? nullptr : &*at;
}

// The cell under the column `tag`, or null when the table has no such
// column or the row has no value in it.
RowCells::Cell cell_of(std::span<const std::uint32_t> columns, const LogicalRow& row, std::uint32_t tag) {
  const auto at = std::find(columns.begin(), columns.end(), tag);
  if (at == columns.end()) return std::nullopt;
  // A column's position is also the index of its cell; a row may hold fewer cells than there are
  // columns, hence the check that follows.
  const auto index = static_cast<std::size_t>(at - columns.begin());
  if (index >= row.cells.size()) return std::nullopt;
  return row.cells[index];
}

// The id fills the upper half and the type the lower: 0x3001 and 0x001F give 0x3001001F.
std::uint32_t tag_of(std::uint16_t prop_id, std::uint16_t type) { return std::uint32_t{prop_id} << 16 | type; }

}  // namespace

// Only the first record with the id is tested. If its type differs the result is null, even when a
// later record has the right one.
const LogicalProperty* find_property(std::span<const LogicalProperty> records, std::uint16_t prop_id,
                                     std::uint16_t prop_type) {
  const LogicalProperty* r = first_record(records, prop_id);
  return r && r->prop_type == prop_type ? r : nullptr;
}

std::optional<std::string> read_string_property(std::span<const LogicalProperty> records, std::uint16_t prop_id) {
  const LogicalProperty* r = first_record(records, prop_id);
  return r ? string_value_text(r->prop_type, r->value) : std::nullopt;
}

std::optional<std::int32_t> find_long_property(std::span<const LogicalProperty> records, std::uint16_t prop_id) {
  const LogicalProperty* r = find_property(records, prop_id, kPtypInteger32);
  if (!r || r->value.size() < 4) return std::nullopt;
  // Bytes after the fourth are ignored, and the bits are read as signed: FF FF FF FF gives -1.
  return static_cast<std::int32_t>(read_u32_le(r->value, 0));
}

std::optional<std::vector<std::uint8_t>> find_binary_property(std::span<const LogicalProperty> records,
                                                              std::uint16_t prop_id) {
  const LogicalProperty* r = find_property(records, prop_id, kPtypBinary);
  if (!r) return std::nullopt;
  return r->value;
}

// Moves the bytes out instead of copying them. The record stays in place with an empty value, so a
// second call returns an empty vector, not none.
std::optional<std::vector<std::uint8_t>> take_binary_property(std::vector<LogicalProperty>& records,
                                                              std::uint16_t prop_id) {
  const LogicalProperty* r = find_property(records, prop_id, kPtypBinary);
  if (!r) return std::nullopt;
  // The pointer found is to const, so its index is used to reach the record that can be moved
  // from.
  return std::move(records[static_cast<std::size_t>(r - records.data())].value);
}

std::optional<std::uint64_t> find_time_property(std::span<const LogicalProperty> records, std::uint16_t prop_id) {
  const LogicalProperty* r = find_property(records, prop_id, kPtypTime);
  if (!r || r->value.size() < 8) return std::nullopt;
  const std::uint64_t filetime = read_u64_le(r->value, 0);
  // A stored time of zero counts as no time.
  if (filetime == 0) return std::nullopt;
  return filetime;
}

std::optional<std::string> read_cell_text(std::span<const std::uint32_t> columns, const LogicalRow& row,
                                          std::uint16_t prop_id) {
  // The kPtypString column wins whenever the row has a cell there; kPtypString8 is tried only when
  // it has none, not when the text cannot be converted.
  if (const auto cell = cell_of(columns, row, tag_of(prop_id, kPtypString))) {
    return string_value_text(kPtypString, *cell);
  }
  if (const auto cell = cell_of(columns, row, tag_of(prop_id, kPtypString8))) {
    return string_value_text(kPtypString8, *cell);
  }
  return std::nullopt;
}

std::optional<std::int32_t> read_cell_long(std::span<const std::uint32_t> columns, const LogicalRow& row,
                                           std::uint16_t prop_id) {
  const auto cell = cell_of(columns, row, tag_of(prop_id, kPtypInteger32));
  if (!cell || cell->size() < 4) return std::nullopt;
  return static_cast<std::int32_t>(read_u32_le(*cell, 0));
}

}  // namespace pst
