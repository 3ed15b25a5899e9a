// The engine with a fault built in, for the tests of the copy's proof only:
// QUELLBOX_COPY_FAULT names what the copy then loses of every message it
// reads, after its own reading and before writing, which the proof's own
// walk of source and output must find.
//   drop-raw     every subnode kept as bytes (an OLE object's storage)
//   drop-unnamed the subnodes kept as bytes of the message itself, which no
//                value names
//   truncate     the last byte of the message's longest binary or text value
// QUELLBOX_IMPORT_FAULT is the end of the report's name of one imported
// message ("b.eml", "Inbox: message 2"), whose longest binary or text value
// gets one character changed after its digest is taken: the import's proof
// must find that message alone. With "object:" before the name, the byte
// changed is the last of the first subnode kept as bytes (an OLE object's
// compound file) instead.
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/copy/read_ahead.h"
#include "engine/import/import_fault.h"
#include "pst/reader/logical.h"

namespace {

using pst::LogicalTree;

void drop_raw(LogicalTree& tree) {
  tree.raw.clear();
  for (LogicalTree& sub : tree.subnodes) drop_raw(sub);
}

void drop_unnamed(LogicalTree& tree) { tree.raw.clear(); }

pst::LogicalProperty* longest_value(LogicalTree& tree) {
  auto* props = std::get_if<pst::logical::Properties>(&tree.node);
  if (props == nullptr) return nullptr;
  pst::LogicalProperty* longest = nullptr;
  for (pst::LogicalProperty& p : props->properties) {
    const bool variable = p.prop_type == 0x0102 || p.prop_type == 0x001F || p.prop_type == 0x001E;
    if (variable && !p.value.empty() && (longest == nullptr || p.value.size() > longest->value.size())) longest = &p;
  }
  return longest;
}

void truncate(LogicalTree& tree) {
  if (pst::LogicalProperty* longest = longest_value(tree)) longest->value.pop_back();
}

std::string damaged_import;
bool damage_object = false;

pst::RawSubnode* first_raw(LogicalTree& tree) {
  if (!tree.raw.empty()) return &tree.raw.front();
  for (LogicalTree& sub : tree.subnodes) {
    if (pst::RawSubnode* raw = first_raw(sub)) return raw;
  }
  return nullptr;
}

// The low byte of the last UTF-16 unit (or the last byte), so that the
// text stays as valid as it was.
void change_one(LogicalTree& tree, const std::string& item) {
  if (!item.ends_with(damaged_import)) return;
  if (damage_object) {
    if (pst::RawSubnode* raw = first_raw(tree); raw != nullptr && !raw->data.empty()) raw->data.back() ^= 0x01;
    return;
  }
  if (pst::LogicalProperty* longest = longest_value(tree)) {
    const std::size_t at = longest->prop_type == 0x001F && longest->value.size() >= 2 ? longest->value.size() - 2
                                                                                      : longest->value.size() - 1;
    longest->value[at] ^= 0x01;
  }
}

const bool installed = [] {
  const char* fault = std::getenv("QUELLBOX_COPY_FAULT");
  if (fault != nullptr) {
    if (std::strcmp(fault, "drop-raw") == 0) pst::engine::set_copy_fault(drop_raw);
    if (std::strcmp(fault, "drop-unnamed") == 0) pst::engine::set_copy_fault(drop_unnamed);
    if (std::strcmp(fault, "truncate") == 0) pst::engine::set_copy_fault(truncate);
  }
  if (const char* item = std::getenv("QUELLBOX_IMPORT_FAULT"); item != nullptr && *item != '\0') {
    damaged_import = item;
    if (damaged_import.starts_with("object:")) {
      damage_object = true;
      damaged_import.erase(0, 7);
    }
    pst::engine::set_import_fault(change_one);
  }
  return true;
}();

}  // namespace
