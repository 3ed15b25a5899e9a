/*
 * Looks up, sets and erases properties by binary search. The list must come in ascending by ID;
 * inserting at the place found keeps it so.
 */
#include "store/properties.h"

#include <algorithm>

namespace pst::writer {
namespace {

template <class Props>
auto position(Props& props, std::uint16_t id) {
  // Gives the first entry whose ID is not below `id`, or the end. Among IDs 1, 5 and 9, a search
  // for 6 lands on 9, so callers must still compare the ID.
  return std::lower_bound(props.properties.begin(), props.properties.end(), id,
                          [](const LogicalProperty& p, std::uint16_t wanted) { return p.prop_id < wanted; });
}

}  // namespace

void set_property(logical::Properties& props, std::uint16_t id, std::uint16_t type, Bytes value) {
  LogicalProperty p{.value = std::move(value), .prop_id = id, .prop_type = type};
  auto at = position(props, id);
  if (at != props.properties.end() && at->prop_id == id) {
    *at = std::move(p);
  } else {
    props.properties.insert(at, std::move(p));
  }
}

void erase_property(logical::Properties& props, std::uint16_t id) {
  auto at = position(props, id);
  if (at != props.properties.end() && at->prop_id == id) props.properties.erase(at);
}

const LogicalProperty* find_property(const logical::Properties& props, std::uint16_t id) {
  auto at = position(props, id);
  // The pointer leads into the list itself, so a later insert or erase can invalidate it.
  return at != props.properties.end() && at->prop_id == id ? &*at : nullptr;
}

Bytes le32(std::uint32_t v) {
  Bytes b;
  append_le(b, v, 4);
  return b;
}

// Each byte becomes one code unit, "A" giving 41 00, with no terminator; this holds for ASCII
// only.
Bytes utf16(std::string_view ascii) {
  Bytes b;
  b.reserve(2 * ascii.size());
  for (char c : ascii) {
    b.push_back(static_cast<std::uint8_t>(c));
    b.push_back(0);
  }
  return b;
}

}  // namespace pst::writer
