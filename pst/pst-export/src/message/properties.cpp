#include "pst/message/properties.h"

namespace pst {
namespace {

// The cell under the column `tag`, or null when the table has no such
// column or the row has no value in it.
const std::vector<std::uint8_t>* cell_of(std::span<const std::uint32_t> columns, TableCells cells, std::uint32_t tag) {
  const auto at = std::find(columns.begin(), columns.end(), tag);
  if (at == columns.end()) return nullptr;
  const auto index = static_cast<std::size_t>(at - columns.begin());
  if (index >= cells.size() || !cells[index]) return nullptr;
  return &*cells[index];
}

std::uint32_t tag_of(std::uint16_t prop_id, std::uint16_t type) { return std::uint32_t{prop_id} << 16 | type; }

}  // namespace

std::optional<std::string> read_cell_text(std::span<const std::uint32_t> columns, TableCells cells,
                                          std::uint16_t prop_id) {
  if (const auto* cell = cell_of(columns, cells, tag_of(prop_id, kPtUnicode))) {
    return string_value_text(kPtUnicode, *cell);
  }
  if (const auto* cell = cell_of(columns, cells, tag_of(prop_id, kPtString8))) {
    return string_value_text(kPtString8, *cell);
  }
  return std::nullopt;
}

std::optional<std::int32_t> read_cell_long(std::span<const std::uint32_t> columns, TableCells cells,
                                           std::uint16_t prop_id) {
  const auto* cell = cell_of(columns, cells, tag_of(prop_id, kPtLong));
  if (!cell || cell->size() < 4) return std::nullopt;
  return static_cast<std::int32_t>(read_u32_le(*cell, 0));
}

}  // namespace pst
