/*
 * Finds embedded messages by the low five bits of their NIDs and renumbers them, along with the
 * object properties of the parent that name them. `comparable` does so with a plain counter, so
 * the numbers depend on the order in the tree and not on where the tree came from.
 */
#include "pst/writer/embedded.h"

#include "pst/format/le.h"
#include "pst/format/messaging/properties.h"
#include "store/properties.h"

namespace pst::writer {
namespace {

bool is_embedded_message(std::uint32_t nid) { return (nid & 0x1F) == 0x04 || (nid & 0x1F) == 0x08; }

}  // namespace

bool has_embedded_message(const LogicalTree& tree) {
  for (const LogicalTree& child : tree.subnodes) {
    if (is_embedded_message(child.nid) || has_embedded_message(child)) return true;
  }
  return false;
}

void renumber_embedded(LogicalTree& tree, const std::function<std::uint32_t(std::uint32_t)>& next) {
  for (LogicalTree& child : tree.subnodes) {
    if (is_embedded_message(child.nid)) {
      const std::uint32_t old_nid = child.nid;
      // The old NID is saved first because the parent's object values still hold it in their first
      // four bytes.
      child.nid = next(old_nid);
      if (auto* props = std::get_if<logical::Properties>(&tree.node)) {
        for (LogicalProperty& p : props->properties) {
          if (p.prop_type == kPtypObject && p.value.size() >= 4 && read_u32_le(p.value, 0) == old_nid)
            put_u32(p.value, 0, child.nid);
        }
      }
    }
    renumber_embedded(child, next);
  }
}

LogicalTree comparable(LogicalTree tree) {
  std::uint32_t count = 0;
  // The type bits stay: the first message found, of type 4, becomes 0x24, and a second one 0x44. A
  // parent is numbered before what is nested in it.
  renumber_embedded(tree, [&count](std::uint32_t nid) { return (++count << 5) | (nid & 0x1F); });
  return tree;
}

}  // namespace pst::writer
