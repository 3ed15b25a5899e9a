/*
 * Turns a logical node tree into a 16-byte digest and puts into words where two trees first part.
 * One recursive walk feeds the hasher, whether a tree still holds its rows or a sink digested them
 * during the read; both ways must feed the same bytes, or a source and its copy would seem to
 * differ. In the second case the walk pairs tables with row digests purely by their order. Trees
 * with embedded messages are renumbered before digesting, which needs the rows in the tree, so the
 * streaming path reads those messages a second time.
 */
#include "engine/copy/tree_digest.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "pst/format/messaging/folder.h"
#include "pst/reader/node_tree.h"
#include "pst/writer/embedded.h"

namespace pst::engine {
namespace {

using Hasher = DigestHasher;

// The count ahead of the children keeps the nesting in the digest: a node with two children and a
// node with one child and a grandchild feed different numbers.
void feed_raw(Hasher& h, const RawSubnode& raw) {
  h.u64(raw.nid);
  h.blob(raw.data);
  h.u64(raw.subnodes.size());
  for (const RawSubnode& sub : raw.subnodes) feed_raw(h, sub);
}

// A table's rows go in as a digest of their own, the same whether the rows
// are at hand or were digested one by one as they were read.
class RowsHasher {
 public:
  void row(const LogicalRow& row) {
    ++count_;
    h_.u64(row.row_id);
    h_.u64(row.cells.size());
    for (const auto& cell : row.cells) {
      // The flag keeps an absent cell apart from an empty one: the first feeds 0, the second feeds
      // 1 and then a length of 0.
      h_.u64(cell ? 1 : 0);
      if (cell) h_.blob(*cell);
    }
  }
  struct Done {
    std::uint64_t count;
    TreeDigest digest;
  };
  // Ends the hash, so it is the last call on a hasher; the next table needs a fresh one.
  Done done() { return {count_, h_.done()}; }

 private:
  Hasher h_;
  std::uint64_t count_ = 0;
};

// The tables' rows of a tree read with a sink, in the tree's order.
using StreamedRows = std::vector<RowsHasher::Done>;

// The top node's own NID is where it lies in its file, not its content.
void feed(Hasher& h, const LogicalTree& tree, bool top, const StreamedRows* streamed, std::size_t& next) {
  h.u64(top ? 0 : tree.nid);
  // Which kind of node this is goes in first, so an empty property context and an empty table do
  // not digest alike.
  h.u64(tree.node.index());
  if (const auto* props = std::get_if<logical::Properties>(&tree.node)) {
    h.u64(props->properties.size());
    for (const LogicalProperty& p : props->properties) {
      // ID and type share one number: ID 0x0037 with type 0x001F feeds 0x0037001F.
      h.u64((std::uint64_t{p.prop_id} << 16) | p.prop_type);
      h.blob(p.value);
    }
  } else {
    const auto& table = std::get<logical::Table>(tree.node);
    h.u64(table.columns.size());
    for (std::uint32_t tag : table.columns) h.u64(tag);
    RowsHasher::Done rows{};
    if (streamed != nullptr) {
      // `next` runs through the whole recursion, so the nth table met here takes the nth digest.
      // That holds only if the read ended its tables in this walk's order, a node before its
      // subnodes; running out means the two have come apart.
      if (next >= streamed->size()) throw std::logic_error("a table read without its rows");
      rows = (*streamed)[next++];
    } else {
      RowsHasher r;
      for (const LogicalRow& row : table.rows) r.row(row);
      rows = r.done();
    }
    h.u64(rows.count);
    h.bytes(rows.digest.data(), rows.digest.size());
  }
  h.u64(tree.subnodes.size());
  for (const LogicalTree& sub : tree.subnodes) feed(h, sub, false, streamed, next);
  h.u64(tree.raw.size());
  for (const RawSubnode& raw : tree.raw) feed_raw(h, raw);
}

// Keeps one digest for each table ended, and only the current table's hash state, so memory does
// not grow with the rows.
class DigestingSink final : public TreeRowSink {
 public:
  void begin() override { current_ = RowsHasher(); }
  void row(const LogicalRow& row) override { current_.row(row); }
  void end() override { ended_.push_back(current_.done()); }
  [[nodiscard]] std::size_t tables() const override { return ended_.size(); }
  // Drops the digests of tables ended after the mark that `tables` gave, so what a reader takes
  // back does not shift the pairing of later tables.
  void back_to(std::size_t tables) override { ended_.resize(tables); }
  [[nodiscard]] const StreamedRows& ended() const { return ended_; }

 private:
  RowsHasher current_;
  StreamedRows ended_;
};

// Pads to at least four digits: 0x37 becomes "0x0037", while a longer NID keeps all of its digits.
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
      // The smaller ID is named because in ascending lists it is the one the other side lacks:
      // 0x0037, 0x0E06 against 0x0E06 alone gives 0x0037.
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

}  // namespace

TreeDigest digest_of(const LogicalTree& tree) {
  Hasher h;
  std::size_t next = 0;
  feed(h, tree, true, nullptr, next);
  return h.done();
}

// Goes depth first and stops at the first difference, each level putting its subnode in front:
// "subnode 0x8025: table row 3 differs". The NIDs of `a` and `b` themselves are not compared, in
// keeping with the digest.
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
  return writer::has_embedded_message(tree) ? digest_of(writer::comparable(tree)) : digest_of(tree);
}

tl::expected<TreeDigest, CopyError> read_comparable_digest(const PstFile& file, std::uint32_t nid) {
  DigestingSink sink;
  // The rows go to the sink during this read, so the tree is fed below with the sink's digests in
  // their place.
  auto tree = read_node_tree(file, nid, file.options(), sink);
  if (!tree) return tl::unexpected(std::move(tree.error()));
  if (writer::has_embedded_message(*tree)) {
    // The renumbering works on whole trees; messages with embedded ones are
    // rare and read again with their rows.
    auto whole = read_node_tree(file, nid, file.options());
    if (!whole) return tl::unexpected(std::move(whole.error()));
    return comparable_digest(*whole);
  }
  Hasher h;
  std::size_t next = 0;
  feed(h, *tree, true, &sink.ended(), next);
  // A digest left over means the sink saw a table that the tree does not hold. The value would
  // then not stand for the tree, so this is thrown as a broken rule rather than returned as a read
  // error.
  if (next != sink.ended().size()) throw std::logic_error("rows of no table read");
  return h.done();
}

}  // namespace pst::engine
