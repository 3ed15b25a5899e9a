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

// Text of a string property, either type; a PtypString8 one in `codepage`
// (`string8_codepage`), where its bytes are not UTF-8.
[[nodiscard]] std::optional<std::string> read_string_property(std::span<const LogicalProperty> records,
                                                              std::uint16_t prop_id, std::uint32_t codepage = 0);

// The code page of a message's 8-bit strings: PidTagMessageCodepage, else
// the Windows ANSI code page of PidTagMessageLocaleId, else
// PidTagInternetCodepage; 0 where none is given.
[[nodiscard]] std::uint32_t string8_codepage(std::span<const LogicalProperty> records);
// The same, of a message's node.
[[nodiscard]] std::uint32_t string8_codepage(const NodeContext& ctx);
// A string property of a message's node, read as `read_string_property`
// reads it, so that an entry is named by the subject the message carries.
[[nodiscard]] std::optional<std::string> node_text(const NodeContext& ctx, std::uint16_t prop_id,
                                                   std::uint32_t codepage);

// A PtypString8 value as `read_string_property` reads it in `codepage`.
[[nodiscard]] std::optional<std::string> string8_text(std::span<const std::uint8_t> bytes, std::uint32_t codepage);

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
// first, else the PtypString8 one, read as `read_string_property` reads it.
[[nodiscard]] std::optional<std::string> read_cell_text(std::span<const std::uint32_t> columns, const LogicalRow& row,
                                                        std::uint16_t prop_id, std::uint32_t codepage = 0);

// A PtypInteger32 cell of at least 4 bytes, as a signed 32-bit number.
[[nodiscard]] std::optional<std::int32_t> read_cell_long(std::span<const std::uint32_t> columns, const LogicalRow& row,
                                                         std::uint16_t prop_id);

}  // namespace pst
