// The engine with a fault built in, for the tests of the copy's proof only:
// QUELLBOX_COPY_FAULT names what the copy then loses of every message it
// reads, after its own reading and before writing, which the proof's own
// walk of source and output must find.
//   drop-raw     every subnode kept as bytes (an OLE object's storage)
//   drop-unnamed the subnodes kept as bytes of the message itself, which no
//                value names
//   truncate     the last byte of the message's longest binary or text value
#include <cstdlib>
#include <cstring>

#include "engine/copy/read_ahead.h"
#include "pst/reader/logical.h"

namespace {

using pst::LogicalTree;

void drop_raw(LogicalTree& tree) {
  tree.raw.clear();
  for (LogicalTree& sub : tree.subnodes) drop_raw(sub);
}

void drop_unnamed(LogicalTree& tree) { tree.raw.clear(); }

void truncate(LogicalTree& tree) {
  auto* props = std::get_if<pst::logical::Properties>(&tree.node);
  if (props == nullptr) return;
  pst::LogicalProperty* longest = nullptr;
  for (pst::LogicalProperty& p : props->properties) {
    const bool variable = p.prop_type == 0x0102 || p.prop_type == 0x001F || p.prop_type == 0x001E;
    if (variable && !p.value.empty() && (longest == nullptr || p.value.size() > longest->value.size())) longest = &p;
  }
  if (longest != nullptr) longest->value.pop_back();
}

const bool installed = [] {
  const char* fault = std::getenv("QUELLBOX_COPY_FAULT");
  if (fault == nullptr) return false;
  if (std::strcmp(fault, "drop-raw") == 0) pst::engine::set_copy_fault(drop_raw);
  if (std::strcmp(fault, "drop-unnamed") == 0) pst::engine::set_copy_fault(drop_unnamed);
  if (std::strcmp(fault, "truncate") == 0) pst::engine::set_copy_fault(truncate);
  return true;
}();

}  // namespace
