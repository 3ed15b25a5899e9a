/*
 * Builds and reads the property lists that stand for a message, its recipients and its
 * attachments. The setters turn a value into little-endian bytes or UTF-16LE text and pass through
 * one insertion routine, which keeps the list sorted by ID with one entry per ID. The readers go
 * the other way: they look an ID up, check the stored type and size, and give an empty result when
 * either does not fit, so a caller can't tell a missing property from a mistyped one.
 */
#include "pst/mail/message.h"

#include <algorithm>

#include "pst/format/le.h"
#include "pst/format/messaging/properties.h"
#include "pst/format/utf.h"
#include "support/le.h"
#include "support/utf8.h"

namespace pst::mail {
namespace {

using support::le_bytes;

}  // namespace

MailNote nuls_kept_note(std::size_t nuls) {
  return {"its text holds " + std::to_string(nuls) + (nuls == 1 ? " NUL character" : " NUL characters") +
          ", each kept as U+FFFD: a text of the store would end at it"};
}

PropertyBag& PropertyBag::set(std::uint16_t id, std::uint16_t type, std::vector<std::uint8_t> value) {
  auto& list = props_.properties;
  // The binary search relies on the list being in ascending ID order already, and inserting at the
  // place found keeps it so.
  auto at = std::lower_bound(list.begin(), list.end(), id,
                             [](const LogicalProperty& p, std::uint16_t key) { return p.prop_id < key; });
  LogicalProperty property{.value = std::move(value), .prop_id = id, .prop_type = type};
  // A second set of the same ID replaces the type along with the value.
  if (at != list.end() && at->prop_id == id) {
    *at = std::move(property);
  } else {
    list.insert(at, std::move(property));
  }
  return *this;
}

PropertyBag& PropertyBag::text(std::uint16_t id, std::string_view utf8) { return set(id, kPtypString, utf16le(utf8)); }
PropertyBag& PropertyBag::i32(std::uint16_t id, std::int32_t value) {
  // Through the unsigned cast -1 goes out as 0xFFFFFFFF, which i32_of casts back to -1.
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

// Scans from the front, so it needs no sorted list; the pointer refers into `props` and lasts only
// until that list changes.
const LogicalProperty* find(const logical::Properties& props, std::uint16_t id) {
  for (const LogicalProperty& p : props.properties) {
    if (p.prop_id == id) return &p;
  }
  return nullptr;
}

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
  // A value of nothing but NULs gives an empty string, not nullopt.
  return text;
}

std::optional<std::int32_t> i32_of(const logical::Properties& props, std::uint16_t id) {
  const LogicalProperty* p = find(props, id);
  if (!p || p->prop_type != kPtypInteger32 || p->value.size() < 4) return std::nullopt;
  return static_cast<std::int32_t>(support::read_u32_le(p->value, 0));
}

std::optional<std::uint64_t> time_of(const logical::Properties& props, std::uint16_t id) {
  const LogicalProperty* p = find(props, id);
  if (!p || p->prop_type != kPtypTime || p->value.size() < 8) return std::nullopt;
  return support::read_u64_le(p->value, 0);
}

std::optional<std::vector<std::uint8_t>> binary_of(const logical::Properties& props, std::uint16_t id) {
  const LogicalProperty* p = find(props, id);
  if (!p || p->prop_type != kPtypBinary) return std::nullopt;
  return p->value;
}

std::vector<std::uint8_t> utf16le(std::string_view utf8) { return support::encode_utf16le(utf8); }

std::optional<std::uint64_t> filetime_from_unix(std::int64_t seconds) {
  constexpr std::int64_t kEpoch = 11'644'473'600;
  constexpr std::int64_t kMax = static_cast<std::int64_t>(UINT64_MAX / 10'000'000) - kEpoch;
  // Checked before the addition, so neither it nor the multiplication can overflow:
  // -11,644,473,600 gives 0, and 0 gives 116,444,736,000,000,000.
  if (seconds < -kEpoch || seconds > kMax) return std::nullopt;
  return static_cast<std::uint64_t>(seconds + kEpoch) * 10'000'000;
}

}  // namespace pst::mail
