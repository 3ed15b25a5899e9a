// Readers of one node's properties as message conversion sees them: the
// records of a node read whole for copying, and the cells of a table row by
// column tag.
//
// They never fail. A property that is absent, of another type or too short
// reads as absent, and the caller takes the field's fallback. Of several
// records with one ID only the first counts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pst/format/messaging/properties.h"  // string_value_text
#include "pst/reader/logical.h"

namespace pst {

// The first record of `prop_id` when it has `prop_type`, else null.
[[nodiscard]] const LogicalProperty* find_property(std::span<const LogicalProperty> records, std::uint16_t prop_id,
                                                   std::uint16_t prop_type);

// Text of a string property, either type.
[[nodiscard]] std::optional<std::string> read_string_property(std::span<const LogicalProperty> records,
                                                              std::uint16_t prop_id);

// A PtypInteger32 of at least 4 bytes, as a signed 32-bit number.
[[nodiscard]] std::optional<std::int32_t> find_long_property(std::span<const LogicalProperty> records,
                                                             std::uint16_t prop_id);

// A PtypBinary's bytes, possibly none: a copy, or moved out of `records`.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> find_binary_property(std::span<const LogicalProperty> records,
                                                                            std::uint16_t prop_id);
[[nodiscard]] std::optional<std::vector<std::uint8_t>> take_binary_property(std::vector<LogicalProperty>& records,
                                                                            std::uint16_t prop_id);

// A PtypTime of at least 8 bytes; a zero FILETIME is absent.
[[nodiscard]] std::optional<std::uint64_t> find_time_property(std::span<const LogicalProperty> records,
                                                              std::uint16_t prop_id);

// Text of the cell of `prop_id` in one table row: the PtypString column
// first, else the PtypString8 one.
[[nodiscard]] std::optional<std::string> read_cell_text(std::span<const std::uint32_t> columns, const LogicalRow& row,
                                                        std::uint16_t prop_id);

// A PtypInteger32 cell of at least 4 bytes, as a signed 32-bit number.
[[nodiscard]] std::optional<std::int32_t> read_cell_long(std::span<const std::uint32_t> columns, const LogicalRow& row,
                                                         std::uint16_t prop_id);

}  // namespace pst
