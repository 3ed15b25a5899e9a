// Properties by ID in a sorted property list.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ndb/bytes.h"
#include "pst/format/messaging/properties.h"
#include "pst/format/messaging/tags.h"
#include "pst/reader/logical.h"

namespace pst::writer {

// Sets (adds or replaces) property `id`.
void set_property(logical::Properties& props, std::uint16_t id, std::uint16_t type, Bytes value);
void erase_property(logical::Properties& props, std::uint16_t id);
[[nodiscard]] const LogicalProperty* find_property(const logical::Properties& props, std::uint16_t id);

[[nodiscard]] Bytes le32(std::uint32_t v);
// UTF-16LE of ASCII text.
[[nodiscard]] Bytes utf16(std::string_view ascii);

}  // namespace pst::writer
