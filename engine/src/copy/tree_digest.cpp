#include "engine/copy/tree_digest.h"

#include "pst/format/messaging/folder.h"
#include "pst/writer/embedded.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace pst::engine {
namespace {

using Hasher = DigestHasher;

void feed_raw(Hasher& h, const RawSubnode& raw) {
  h.u64(raw.nid);
  h.blob(raw.data);
  h.u64(raw.subnodes.size());
  for (const RawSubnode& sub : raw.subnodes) feed_raw(h, sub);
}

// The top node's own NID is where it lies in its file, not its content.
void feed(Hasher& h, const LogicalTree& tree, bool top) {
  h.u64(top ? 0 : tree.nid);
  h.u64(tree.node.index());
  if (const auto* props = std::get_if<logical::Properties>(&tree.node)) {
    h.u64(props->properties.size());
    for (const LogicalProperty& p : props->properties) {
      h.u64((std::uint64_t{p.prop_id} << 16) | p.prop_type);
      h.blob(p.value);
    }
  } else {
    const auto& table = std::get<logical::Table>(tree.node);
    h.u64(table.columns.size());
    for (std::uint32_t tag : table.columns) h.u64(tag);
    h.u64(table.rows.size());
    for (const LogicalRow& row : table.rows) {
      h.u64(row.row_id);
      h.u64(row.cells.size());
      for (const auto& cell : row.cells) {
        h.u64(cell ? 1 : 0);
        if (cell) h.blob(*cell);
      }
    }
  }
  h.u64(tree.subnodes.size());
  for (const LogicalTree& sub : tree.subnodes) feed(h, sub, false);
  h.u64(tree.raw.size());
  for (const RawSubnode& raw : tree.raw) feed_raw(h, raw);
}

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", v);
  return text;
}

std::string node_difference(const LogicalNode& a, const LogicalNode& b) {
  if (a.index() != b.index()) return "a property context against a table";
  if (const auto* pa = std::get_if<logical::Properties>(&a)) {
    const auto& pb = std::get<logical::Properties>(b);
    for (std::size_t i = 0; i < std::max(pa->properties.size(), pb.properties.size()); ++i) {
      if (i >= pa->properties.size()) return "property " + hex(pb.properties[i].prop_id) + " added";
      if (i >= pb.properties.size()) return "property " + hex(pa->properties[i].prop_id) + " missing";
      const LogicalProperty& x = pa->properties[i];
      const LogicalProperty& y = pb.properties[i];
      if (x.prop_id != y.prop_id) return "property " + hex(std::min(x.prop_id, y.prop_id)) + " missing or added";
      if (!(x == y)) return "property " + hex(x.prop_id) + " differs";
    }
    return {};
  }
  const auto& ta = std::get<logical::Table>(a);
  const auto& tb = std::get<logical::Table>(b);
  if (ta.columns != tb.columns) return "table columns differ";
  if (ta.rows.size() != tb.rows.size()) {
    return "table rows " + std::to_string(ta.rows.size()) + " against " + std::to_string(tb.rows.size());
  }
  for (std::size_t i = 0; i < ta.rows.size(); ++i) {
    if (!(ta.rows[i] == tb.rows[i])) return "table row " + std::to_string(i) + " differs";
  }
  return {};
}

bool has_embedded_message(const LogicalTree& tree) {
  for (const LogicalTree& sub : tree.subnodes) {
    if (nid_type(sub.nid) == kNidTypeNormalMessage || nid_type(sub.nid) == 0x08 || has_embedded_message(sub)) {
      return true;
    }
  }
  return false;
}

}  // namespace

TreeDigest digest_of(const LogicalTree& tree) {
  Hasher h;
  feed(h, tree, true);
  return h.done();
}

std::string first_difference(const LogicalTree& a, const LogicalTree& b) {
  if (std::string d = node_difference(a.node, b.node); !d.empty()) return d;
  if (a.subnodes.size() != b.subnodes.size()) {
    return std::to_string(a.subnodes.size()) + " subnodes against " + std::to_string(b.subnodes.size());
  }
  for (std::size_t i = 0; i < a.subnodes.size(); ++i) {
    if (a.subnodes[i].nid != b.subnodes[i].nid) return "subnode " + hex(a.subnodes[i].nid) + " renumbered";
    if (std::string d = first_difference(a.subnodes[i], b.subnodes[i]); !d.empty()) {
      return "subnode " + hex(a.subnodes[i].nid) + ": " + d;
    }
  }
  if (a.raw.size() != b.raw.size()) {
    return std::to_string(a.raw.size()) + " subnodes kept as bytes against " + std::to_string(b.raw.size());
  }
  for (std::size_t i = 0; i < a.raw.size(); ++i) {
    if (!(a.raw[i] == b.raw[i])) return "subnode " + hex(a.raw[i].nid) + " differs";
  }
  return {};
}

// The writer gives embedded messages NIDs of their own, so a message and its
// copy are compared with those numbered alike; most messages have none and
// are digested as they are, without a copy.
TreeDigest comparable_digest(const LogicalTree& tree) {
  return has_embedded_message(tree) ? digest_of(writer::comparable(tree)) : digest_of(tree);
}

}  // namespace pst::engine
