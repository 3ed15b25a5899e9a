/*
 * Looks up typed values among a message's property records, in a node's property context or in a
 * table row, and decodes them from little-endian bytes. A value that is absent, of another type or
 * too short comes back as nullopt or null, not as an error. For 8-bit strings the caller first
 * gets a code page from string8_codepage and then passes it to the text readers, which use it only
 * where the bytes are not valid UTF-8. Nothing is cached, so each lookup of a record scans the
 * list from its start.
 */
#include "pst/reader/properties.h"

#include <algorithm>

#include "pst/format/le.h"
#include "pst/format/messaging/properties.h"
#include "pst/format/messaging/tags.h"
#include "pst/format/utf.h"
#include "support/code_pages.h"

namespace pst {
namespace {

// Matches on the ID alone, whatever the type. The pointer leads into the caller's records, so it
// lasts only as long as they stay in place.
const LogicalProperty* first_record(std::span<const LogicalProperty> records, std::uint16_t prop_id) {
  const auto at = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.prop_id == prop_id; });
  return at == records.end() ? nullptr : &*at;
}

// The cell under the column `tag`, or null when the table has no such
// column or the row has no value in it.
RowCells::Cell cell_of(std::span<const std::uint32_t> columns, const LogicalRow& row, std::uint32_t tag) {
  const auto at = std::find(columns.begin(), columns.end(), tag);
  if (at == columns.end()) return std::nullopt;
  const auto index = static_cast<std::size_t>(at - columns.begin());
  // Cells pair with columns by position, but a row may hold fewer cells than there are columns.
  if (index >= row.cells.size()) return std::nullopt;
  return row.cells[index];
}

// The ID fills the high half and the type the low: 0x0037 with type 0x001F gives 0x0037001F.
std::uint32_t tag_of(std::uint16_t prop_id, std::uint16_t type) { return std::uint32_t{prop_id} << 16 | type; }

// The ANSI code page Windows gives a locale's language (its primary
// language, and for a few the script its sublanguage names).
std::uint32_t ansi_codepage_of_locale(std::uint32_t lcid) {
  // The low ten bits are the primary language: 0x0411 leaves 0x11, so 932.
  switch (lcid & 0x3FF) {
    case 0x11: return 932;                                           // Japanese
    case 0x04: return lcid == 0x0804 || lcid == 0x1004 ? 936 : 950;  // Chinese: simplified, else traditional
    case 0x12: return 949;                                           // Korean
    case 0x1E: return 874;                                           // Thai
    case 0x2A: return 1258;                                          // Vietnamese
    case 0x02:
    case 0x19:
    case 0x22:
    case 0x23:
    case 0x2F:
    case 0x3F:
    case 0x40:
    case 0x44:
    case 0x50: return 1251;  // Bulgarian, Russian, Ukrainian, Belarusian, Macedonian, Kazakh, Kyrgyz, Tatar, Mongolian
    case 0x1A: return lcid == 0x0C1A || lcid == 0x1C1A || lcid == 0x201A ? 1251 : 1250;  // Serbian, Bosnian, Croatian
    case 0x05:
    case 0x0E:
    case 0x15:
    case 0x18:
    case 0x1B:
    case 0x1C:
    case 0x24: return 1250;  // Czech, Hungarian, Polish, Romanian, Slovak, Albanian, Slovenian
    case 0x08: return 1253;  // Greek
    case 0x1F: return 1254;  // Turkish
    case 0x2C:
    // The bits above the language tell the script: 0x082C >> 10 is 2, so 1251, while 0x042C gives
    // 1, so 1254.
    case 0x43: return (lcid >> 10) == 2 ? 1251 : 1254;  // Azeri, Uzbek: Cyrillic, else Latin
    case 0x0D: return 1255;                             // Hebrew
    case 0x01:
    case 0x20:
    case 0x29: return 1256;  // Arabic, Urdu, Farsi
    case 0x25:
    case 0x26:
    case 0x27: return 1257;  // Estonian, Latvian, Lithuanian
    // Unlisted languages land here too, so the result is never 0.
    default: return 1252;
  }
}

bool well_formed_utf8(std::span<const std::uint8_t> bytes) noexcept {
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Char c = next_utf8(bytes.subspan(at));
    if (!c.well_formed) return false;
    at += c.length;
  }
  return true;
}

}  // namespace

const LogicalProperty* find_property(std::span<const LogicalProperty> records, std::uint16_t prop_id,
                                     std::uint16_t prop_type) {
  // Only the first record of the ID is tested; a later one with the wanted type is not found.
  const LogicalProperty* r = first_record(records, prop_id);
  return r && r->prop_type == prop_type ? r : nullptr;
}

// UTF-8 where the bytes are that (as most writers of 8-bit strings write,
// and all plain ASCII is), else the code page; the lossy UTF-8 reading,
// which keeps no character, only where the code page does not decode them.
std::optional<std::string> string8_text(std::span<const std::uint8_t> bytes, std::uint32_t codepage) {
  // The UTF-8 test and the code page see only what precedes the first zero byte, so stray bytes
  // after a terminator cannot sway the choice.
  const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  const std::span<const std::uint8_t> text(bytes.begin(), end);
  // 0 means no code page is known and 65001 is UTF-8 itself; both leave the work to the UTF-8
  // reading below.
  if (codepage != 0 && codepage != 65001 && !well_formed_utf8(text)) {
    if (auto decoded = support::decode_ansi_codepage(text, codepage)) {
      if (decoded->empty()) return std::nullopt;
      return decoded;
    }
  }
  return string_value_text(kPtypString8, bytes);
}

std::optional<std::string> read_string_property(std::span<const LogicalProperty> records, std::uint16_t prop_id,
                                                std::uint32_t codepage) {
  const LogicalProperty* r = first_record(records, prop_id);
  if (!r) return std::nullopt;
  return r->prop_type == kPtypString8 ? string8_text(r->value, codepage) : string_value_text(r->prop_type, r->value);
}

namespace {

// Holds the order of preference once for both overloads below, which differ only in how they fetch
// an integer property.
template <class LongProperty>
std::uint32_t codepage_of(const LongProperty& long_property) {
  const auto given = [&](std::uint16_t id) -> std::uint32_t {
    const auto value = long_property(id);
    // Zero and negative values count as not given, so the next property is tried.
    return value && *value > 0 ? static_cast<std::uint32_t>(*value) : 0;
  };
  if (const std::uint32_t codepage = given(tag::kMessageCodepage)) return codepage;
  // A locale always yields a code page, so the internet code page is reached only without one:
  // locale 0x0419 gives 1251 even if that property says 65001.
  if (const std::uint32_t lcid = given(tag::kMessageLocaleId)) return ansi_codepage_of_locale(lcid);
  return given(tag::kInternetCodepage);
}

}  // namespace

std::uint32_t string8_codepage(std::span<const LogicalProperty> records) {
  return codepage_of([records](std::uint16_t id) { return find_long_property(records, id); });
}

std::uint32_t string8_codepage(const NodeContext& ctx) {
  return codepage_of([&ctx](std::uint16_t id) -> std::optional<std::int32_t> {
    auto value = pc_find_property(ctx, id, kPtypInteger32);
    // A failed lookup, a missing value and one under four bytes all count as not given.
    if (!value || !*value || (*value)->size() < 4) return std::nullopt;
    return static_cast<std::int32_t>(read_u32_le(**value, 0));
  });
}

std::optional<std::string> node_text(const NodeContext& ctx, std::uint16_t prop_id, std::uint32_t codepage) {
  // The Unicode form wins when present, even if its text then comes out as nullopt; the 8-bit form
  // is tried only when this lookup finds nothing.
  if (auto wide = pc_find_property(ctx, prop_id, kPtypString); wide && *wide) {
    return string_value_text(kPtypString, **wide);
  }
  if (auto narrow = pc_find_property(ctx, prop_id, kPtypString8); narrow && *narrow) {
    return string8_text(**narrow, codepage);
  }
  return std::nullopt;
}

std::optional<std::int32_t> find_long_property(std::span<const LogicalProperty> records, std::uint16_t prop_id) {
  const LogicalProperty* r = find_property(records, prop_id, kPtypInteger32);
  if (!r || r->value.size() < 4) return std::nullopt;
  return static_cast<std::int32_t>(read_u32_le(r->value, 0));
}

std::optional<std::vector<std::uint8_t>> find_binary_property(std::span<const LogicalProperty> records,
                                                              std::uint16_t prop_id) {
  const LogicalProperty* r = find_property(records, prop_id, kPtypBinary);
  if (!r) return std::nullopt;
  return r->value;
}

std::optional<std::vector<std::uint8_t>> take_binary_property(std::vector<LogicalProperty>& records,
                                                              std::uint16_t prop_id) {
  const LogicalProperty* r = find_property(records, prop_id, kPtypBinary);
  if (!r) return std::nullopt;
  // Moves the bytes out to spare a copy. The record itself stays in the list, so a second call
  // finds it again and returns an empty vector, not nullopt.
  return std::move(records[static_cast<std::size_t>(r - records.data())].value);
}

std::optional<std::uint64_t> find_time_property(std::span<const LogicalProperty> records, std::uint16_t prop_id) {
  const LogicalProperty* r = find_property(records, prop_id, kPtypTime);
  if (!r || r->value.size() < 8) return std::nullopt;
  const std::uint64_t filetime = read_u64_le(r->value, 0);
  // A time of zero is treated as unset.
  if (filetime == 0) return std::nullopt;
  return filetime;
}

std::optional<std::string> read_cell_text(std::span<const std::uint32_t> columns, const LogicalRow& row,
                                          std::uint16_t prop_id, std::uint32_t codepage) {
  // The type is part of the column tag, so the two string forms are separate columns, and a row
  // with no Unicode cell can still have an 8-bit one.
  if (const auto cell = cell_of(columns, row, tag_of(prop_id, kPtypString))) {
    return string_value_text(kPtypString, *cell);
  }
  if (const auto cell = cell_of(columns, row, tag_of(prop_id, kPtypString8))) return string8_text(*cell, codepage);
  return std::nullopt;
}

std::optional<std::int32_t> read_cell_long(std::span<const std::uint32_t> columns, const LogicalRow& row,
                                           std::uint16_t prop_id) {
  const auto cell = cell_of(columns, row, tag_of(prop_id, kPtypInteger32));
  if (!cell || cell->size() < 4) return std::nullopt;
  return static_cast<std::int32_t>(read_u32_le(*cell, 0));
}

}  // namespace pst
