/*
 * Builds and reads the property lists of imported messages, whose values are held as little-endian
 * bytes. The typed setters turn a value into bytes and hand it to one insertion routine, which
 * keeps the list sorted by ID without duplicates. The typed getters look an ID up and return
 * nothing when it is absent or has another type, so callers need not check the type first. Text
 * goes in as UTF-8 and is stored as UTF-16LE, with U+FFFD in place of malformed input.
 */
#include "pst/import/mail/imported_message.h"

#include <algorithm>

#include "pst/format/le.h"
#include "pst/format/messaging/properties.h"
#include "pst/format/utf.h"

namespace pst::mail {
namespace {

std::vector<std::uint8_t> le_bytes(std::uint64_t value, std::size_t width) {
  std::vector<std::uint8_t> out(width);
  for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

// Needs at least `width` bytes, and `width` of at most 8; the getters check the size before they
// call it.
std::uint64_t read_le(const std::vector<std::uint8_t>& bytes, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return value;
}

// One code point from UTF-8 at `i`, advancing it; U+FFFD for a bad sequence.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i++);
  if (lead < 0x80) return lead;
  std::size_t more = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // `min` is the smallest code point that needs this many bytes, kept to refuse overlong forms
  // later: C0 80 decodes to 0, below 0x80, and becomes U+FFFD.
  if ((lead & 0xE0) == 0xC0) { more = 1; cp = lead & 0x1F; min = 0x80; }
  else if ((lead & 0xF0) == 0xE0) { more = 2; cp = lead & 0x0F; min = 0x800; }
  else if ((lead & 0xF8) == 0xF0) { more = 3; cp = lead & 0x07; min = 0x10000; }
  else return 0xFFFD;
  for (std::size_t k = 0; k < more; ++k) {
    // The offending byte is not consumed, so it is decoded afresh on the next call: E2 41 gives
    // U+FFFD and then "A".
    if (i >= s.size() || (byte(i) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (byte(i++) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

}  // namespace

ImportNote nuls_kept_note(std::size_t nuls) {
  return {"its text holds " + std::to_string(nuls) + (nuls == 1 ? " NUL character" : " NUL characters") +
          ", each kept as U+FFFD: a text of the store would end at it"};
}

PropertyBag& PropertyBag::set(std::uint16_t id, std::uint16_t type, std::vector<std::uint8_t> value) {
  auto& list = props_.properties;
  // The binary search relies on the list being sorted by ID already, which inserting at `at`
  // preserves.
  auto at = std::lower_bound(list.begin(), list.end(), id,
                             [](const LogicalProperty& p, std::uint16_t key) { return p.prop_id < key; });
  LogicalProperty property{.value = std::move(value), .prop_id = id, .prop_type = type};
  // A repeated ID replaces the earlier property whole, type included, so the last call wins.
  if (at != list.end() && at->prop_id == id) {
    *at = std::move(property);
  } else {
    list.insert(at, std::move(property));
  }
  return *this;
}

PropertyBag& PropertyBag::text(std::uint16_t id, std::string_view utf8) { return set(id, kPtypString, utf16le(utf8)); }
PropertyBag& PropertyBag::i32(std::uint16_t id, std::int32_t value) {
  return set(id, kPtypInteger32, le_bytes(static_cast<std::uint32_t>(value), 4));
}
PropertyBag& PropertyBag::boolean(std::uint16_t id, bool value) {
  return set(id, kPtypBoolean, {static_cast<std::uint8_t>(value ? 1 : 0)});
}
PropertyBag& PropertyBag::time(std::uint16_t id, std::uint64_t filetime) {
  return set(id, kPtypTime, le_bytes(filetime, 8));
}
PropertyBag& PropertyBag::binary(std::uint16_t id, std::span<const std::uint8_t> bytes) {
  return set(id, kPtypBinary, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// A linear scan, so the list need not be sorted. The pointer leads into `props` and is good only
// until that list changes.
const LogicalProperty* find(const logical::Properties& props, std::uint16_t id) {
  for (const LogicalProperty& p : props.properties) {
    if (p.prop_id == id) return &p;
  }
  return nullptr;
}

// Handles both string types and drops trailing NULs, so a value stored with its terminator reads
// the same as one without. An empty string gives empty text, not none.
std::optional<std::string> text_of(const logical::Properties& props, std::uint16_t id) {
  const LogicalProperty* p = find(props, id);
  if (!p) return std::nullopt;
  std::string text;
  if (p->prop_type == kPtypString) {
    text = decode_utf16le_lossy(p->value);
  } else if (p->prop_type == kPtypString8) {
    text = decode_utf8_lossy(p->value);
  } else {
    return std::nullopt;
  }
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::optional<std::int32_t> i32_of(const logical::Properties& props, std::uint16_t id) {
  const LogicalProperty* p = find(props, id);
  // A value too short is treated as absent, which keeps `read_le` within its bytes; extra bytes
  // are ignored.
  if (!p || p->prop_type != kPtypInteger32 || p->value.size() < 4) return std::nullopt;
  return static_cast<std::int32_t>(read_le(p->value, 4));
}

std::optional<std::uint64_t> time_of(const logical::Properties& props, std::uint16_t id) {
  const LogicalProperty* p = find(props, id);
  if (!p || p->prop_type != kPtypTime || p->value.size() < 8) return std::nullopt;
  return read_le(p->value, 8);
}

std::optional<std::vector<std::uint8_t>> binary_of(const logical::Properties& props, std::uint16_t id) {
  const LogicalProperty* p = find(props, id);
  if (!p || p->prop_type != kPtypBinary) return std::nullopt;
  return p->value;
}

std::vector<std::uint8_t> utf16le(std::string_view utf8) {
  // Written in place: most text is ASCII, a code unit a byte.
  std::vector<std::uint8_t> out(utf8.size() * 2);
  std::size_t n = 0;
  const auto unit = [&out, &n](char32_t u) {
    out[n++] = static_cast<std::uint8_t>(u & 0xFF);
    out[n++] = static_cast<std::uint8_t>(u >> 8);
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if (byte < 0x80) {
      out[n] = byte;
      out[n + 1] = 0;
      n += 2;
      ++i;
      continue;
    }
    // A sequence of k bytes gives at most two units, never more than 2k bytes.
    const char32_t cp = next_code_point(utf8, i);
    // Above U+FFFF a surrogate pair is written: U+1F600 leaves 0xF600, which splits into D83D and
    // DE00.
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  // Multi-byte characters use less than the room made: a two-byte "é" reserves four bytes and
  // fills two.
  out.resize(n);
  return out;
}

std::optional<std::uint64_t> filetime_from_unix(std::int64_t seconds) {
  // Seconds from 1601, where FILETIME starts, to 1970.
  constexpr std::int64_t kEpoch = 11'644'473'600;
  // The bound is worked out by division, so that neither the addition nor the multiplication by
  // 10,000,000 ticks a second can overflow below. Second 0 gives 116444736000000000.
  constexpr std::int64_t kMax = static_cast<std::int64_t>(UINT64_MAX / 10'000'000) - kEpoch;
  if (seconds < -kEpoch || seconds > kMax) return std::nullopt;
  return static_cast<std::uint64_t>(seconds + kEpoch) * 10'000'000;
}

}  // namespace pst::mail
