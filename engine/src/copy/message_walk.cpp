/*
 * Reduces a message to one digest by walking its node and, recursively, its subnodes, so that the
 * same message in two files can be compared. A node is read as a property context or a table and
 * hashed; a subnode goes the same way where it can, else by its raw bytes. What a copy may change,
 * such as the cut into blocks or the NIDs of embedded messages, stays out of the digest. The steps
 * share a path and a count of subnodes that bound the recursion. The walk can also collect
 * labelled lines, from which the first difference between two walks is named.
 */
#include "engine/copy/message_walk.h"

#include <algorithm>
#include <cstdio>

#include "pst/format/le.h"
#include "pst/format/ltp/heap.h"
#include "pst/format/ltp/property_context.h"
#include "pst/format/ltp/table_context.h"
#include "pst/format/messaging/nids.h"
#include "pst/format/messaging/properties.h"
#include "pst/format/ndb/data_tree.h"
#include "pst/format/ndb/subnode.h"
#include "pst/reader/logical.h"
#include "pst/reader/node_tree.h"

namespace pst::engine {
namespace {

using Walked = tl::expected<TreeDigest, std::string>;

// The width is a minimum, padded with zeros: 0x1F gives 0x001F by default and 0x1F with width 1.
std::string hex(std::uint64_t v, int width = 4) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", width, static_cast<unsigned long long>(v));
  return text;
}

// Six bytes, twelve hex digits, are enough to tell lines apart for a report; equality is judged on
// the whole digest.
std::string short_digest(const TreeDigest& d) {
  std::string out;
  char two[3];
  for (std::size_t i = 0; i < 6; ++i) {
    std::snprintf(two, sizeof two, "%02x", d[i]);
    out += two;
  }
  return out;
}

template <class Bytes>
TreeDigest digest_bytes(const Bytes& bytes) {
  DigestHasher h;
  h.blob(bytes);
  return h.done();
}

// Embedded messages take NIDs out of the file's own count; every other
// subnode keeps the NID its parent's rows and values know it by.
bool numbered_file_wide(std::uint32_t nid) {
  return nid_type(nid) == kNidTypeNormalMessage || nid_type(nid) == kNidTypeAssociatedMessage;
}

class Walker {
 public:
  Walker(const PstFile& file, const NamedIds* renamed, std::vector<std::string>* lines)
      : file_(file), renamed_(renamed), lines_(lines) {}

  // A node whose data is a property or table context, with its subnodes.
  Walked node(std::uint64_t bid_data, std::uint64_t bid_sub, const std::string& where) {
    // Both are filled by the read: the node's subnodes by NID, and the NIDs the read itself
    // followed. The latter must be in ascending order, as they are searched by halving below.
    SubnodeMap map;
    std::vector<std::uint32_t> referenced;
    auto read = read_logical_node(file_, bid_data, bid_sub, file_.options(), map, referenced);
    if (!read) return tl::unexpected(where + ": " + read.error().to_string());
    LogicalNode content = std::move(*read);
    // Renaming comes before hashing, so the digest holds the mapped property ids. It works on a
    // tree, hence the wrapping with a placeholder NID. Embedded messages pass through here too, so
    // the map applies at every depth.
    if (renamed_ != nullptr && !renamed_->empty()) {
      LogicalTree wrapped{.nid = 0, .node = std::move(content), .subnodes = {}, .raw = {}};
      rename_named(wrapped, *renamed_);
      content = std::move(wrapped.node);
    }
    DigestHasher h;
    // Which of the two forms the node has goes in first, so a property context and a table cannot
    // hash alike.
    h.u64(content.index());
    std::vector<std::uint32_t> accounted = referenced;
    if (const auto* props = std::get_if<logical::Properties>(&content)) {
      if (auto done = hash_properties(h, *props, map, referenced, accounted, where); !done) {
        return tl::unexpected(done.error());
      }
    } else {
      hash_table(h, std::get<logical::Table>(content), where);
    }
    if (auto done = hash_unaccounted_subnodes(h, map, std::move(accounted), where); !done) {
      return tl::unexpected(done.error());
    }
    return h.done();
  }

 private:
  // Each property by its tag and value; an object's value by the subnode it
  // names, which is then accounted for.
  tl::expected<void, std::string> hash_properties(DigestHasher& h, const logical::Properties& props,
                                                  const SubnodeMap& map, const std::vector<std::uint32_t>& referenced,
                                                  std::vector<std::uint32_t>& accounted, const std::string& where) {
    h.u64(props.properties.size());
    for (const LogicalProperty& p : props.properties) {
      // Id and type make one number: id 0x0037 with type 0x001F is hashed as 0x0037001F.
      h.u64((std::uint64_t{p.prop_id} << 16) | p.prop_type);
      // Named only for a fault or a line: most properties are neither.
      const auto at = [&] { return where + " property " + hex(p.prop_id) + hex(p.prop_type).substr(2); };
      // An object value too short to hold a NID is hashed as plain bytes in the other branch.
      if (p.prop_type == kPtypObject && p.value.size() >= 4) {
        // The object's subnode in the value's place; its size as stored.
        const std::uint32_t named = read_u32_le(p.value, 0);
        const SubnodeEntry* entry = map.find(named);
        // A subnode that the read already followed for the node's own data cannot also be an
        // object, so naming one fails like naming none.
        if (entry == nullptr || std::binary_search(referenced.begin(), referenced.end(), named)) {
          return tl::unexpected(at() + " names subnode " + hex(named) + ", which the message does not have");
        }
        // The first four bytes, the NID, are skipped, so an object whose subnode has another
        // number in the copy still compares equal. Of an eight-byte value the last four are
        // hashed.
        h.blob(std::span(p.value).subspan(4));
        auto object = subnode(*entry, at() + " object");
        if (!object) return tl::unexpected(object.error());
        h.bytes(object->data(), object->size());
        // Left out of this list, the subnode would be hashed a second time, under its NID.
        accounted.push_back(named);
        if (lines_ != nullptr) line(at(), *object);
      } else {
        h.blob(p.value);
        if (lines_ != nullptr) line(at(), digest_bytes(p.value));
      }
    }
    return {};
  }

  // The columns, then each row by its ID and cells.
  void hash_table(DigestHasher& h, const logical::Table& table, const std::string& where) {
    // Counts go ahead of the items they count, so a column tag cannot be taken for part of a row.
    h.u64(table.columns.size());
    for (std::uint32_t tag : table.columns) h.u64(tag);
    h.u64(table.rows.size());
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
      const LogicalRow& row = table.rows[r];
      // A row gets a digest of its own so that a line can name the row that differs; the table's
      // digest takes the row digests in stored order.
      DigestHasher rh;
      rh.u64(row.row_id);
      rh.u64(row.cells.size());
      for (const auto& cell : row.cells) {
        // The flag keeps a cell that is absent apart from one that is present but empty.
        rh.u64(cell ? 1 : 0);
        if (cell) rh.blob(*cell);
      }
      const TreeDigest d = rh.done();
      h.bytes(d.data(), d.size());
      if (lines_ != nullptr) line(where + " row " + std::to_string(r) + " (" + hex(row.row_id, 1) + ")", d);
    }
    if (lines_ != nullptr) {
      // Serves the line only; the column tags are already in the table's digest.
      DigestHasher ch;
      for (std::uint32_t tag : table.columns) ch.u64(tag);
      line(where + " columns", ch.done());
    }
  }

  // Every subnode no value accounts for, in any order: a file numbers
  // embedded messages as it likes.
  tl::expected<void, std::string> hash_unaccounted_subnodes(DigestHasher& h, const SubnodeMap& map,
                                                            std::vector<std::uint32_t> accounted,
                                                            const std::string& where) {
    // Objects were appended in property order, so the list must be sorted again before it can be
    // searched by halving.
    std::sort(accounted.begin(), accounted.end());
    std::vector<TreeDigest> others;
    for (const SubnodeEntry& entry : map) {
      if (std::binary_search(accounted.begin(), accounted.end(), entry.nid)) continue;
      const std::string at = where + " subnode " + hex(entry.nid, 1);
      auto child = subnode(entry, at);
      if (!child) return tl::unexpected(child.error());
      DigestHasher ch;
      // An embedded message counts by its type alone: NIDs 0x200024 and 0x200044 both go in as
      // type 4. Any other subnode must keep its NID to compare equal.
      ch.u64(numbered_file_wide(entry.nid) ? nid_type(entry.nid) : entry.nid);
      ch.bytes(child->data(), child->size());
      others.push_back(ch.done());
      line(at, others.back());
    }
    // Sorted by digest because renumbered NIDs change the order of the map. Equal digests all stay
    // in, so losing one of two identical subnodes still shows in the count.
    std::sort(others.begin(), others.end());
    h.u64(others.size());
    for (const TreeDigest& d : others) h.bytes(d.data(), d.size());
    return {};
  }

 private:
  // Pushes only on success, so a caller that gets an error must not pop. A subnode tree of 0 means
  // there is none and may recur along the path; any other ID met twice there would recurse without
  // end.
  tl::expected<void, std::string> enter(std::uint64_t bid_sub, const std::string& where) {
    if (path_.size() >= kMaxSubnodeNesting) return tl::unexpected(where + ": subnodes nested too deep");
    if (bid_sub != 0 && std::find(path_.begin(), path_.end(), bid_sub) != path_.end()) {
      return tl::unexpected(where + ": its subnode tree contains itself");
    }
    if (++count_ > kMaxSubnodesOfMessage) return tl::unexpected(where + ": too many subnodes");
    path_.push_back(bid_sub);
    return {};
  }

 public:
  // The path starts with the message's own subnode tree, so a descendant that leads back to it is
  // caught. The message itself has no fallback to raw bytes: if its node cannot be read, the walk
  // fails.
  Walked top(std::uint32_t nid) {
    const std::optional<NodeEntry> entry = file_.nodes().find(nid);
    if (!entry) return tl::unexpected("message " + hex(nid, 1) + " is not in the file");
    path_ = {entry->bid_sub};
    return node(entry->bid_data, entry->bid_sub, "message");
  }

 private:
  // A subnode read as a context where its data is one, else by its bytes.
  Walked subnode(const SubnodeEntry& entry, const std::string& where) {
    if (auto in = enter(entry.bid_sub, where); !in) return tl::unexpected(in.error());
    // Run as a lambda so that each return inside it, error or not, reaches the pop below and the
    // path matches the depth again.
    Walked out = [&]() -> Walked {
      // Tables, attachments and embedded messages are contexts, or damage.
      if (is_structural_subnode(entry.nid)) {
        auto as_node = node(entry.bid_data, entry.bid_sub, where);
        if (!as_node) return as_node;
        DigestHasher h;
        // 1 marks content read as a context and 2 raw bytes, so a subnode that reads as a context
        // on one side only comes out different.
        h.u64(1);
        h.bytes(as_node->data(), as_node->size());
        return h.done();
      }
      std::vector<std::vector<std::uint8_t>> blocks;
      if (entry.bid_data != 0) {
        auto read = read_node_blocks(file_, entry.bid_data);
        if (!read) return tl::unexpected(where + ": " + read.error().to_string());
        blocks = std::move(*read);
      }
      // The signatures only suggest a context: bytes 2 and 3 of the first block must match, and
      // other data may happen to. That is why a failed read here falls through to the bytes
      // instead of ending the walk.
      const bool context =
          !blocks.empty() && blocks.front().size() >= 4 && blocks.front()[2] == kHeapSignature &&
          (blocks.front()[3] == kPropertyContextSignature || blocks.front()[3] == kTableContextSignature);
      if (context) {
        const std::size_t lines_before = lines_ ? lines_->size() : 0;
        if (auto as_node = node(entry.bid_data, entry.bid_sub, where)) {
          DigestHasher h;
          h.u64(1);
          h.bytes(as_node->data(), as_node->size());
          return h.done();
        }
        // Lines added by the abandoned attempt are dropped, or they would be reported beside those
        // of the raw walk. The path needs no such repair, since inner subnodes pop what they
        // pushed.
        if (lines_) lines_->resize(lines_before);
      }
      // No form we read: the bytes, however the file cut them into blocks.
      DigestHasher h;
      h.u64(2);
      // The total size goes in, not the size of each block: blocks of 8000 and 200 bytes hash like
      // one of 8200.
      std::uint64_t size = 0;
      for (const auto& block : blocks) size += block.size();
      h.u64(size);
      for (const auto& block : blocks) h.bytes(block.data(), block.size());
      std::vector<TreeDigest> children;
      if (entry.bid_sub != 0) {
        auto map = read_subnode_tree(file_, entry.bid_sub);
        if (!map) return tl::unexpected(where + ": " + map.error().to_string());
        for (const SubnodeEntry& child : *map) {
          auto sub = subnode(child, where + " subnode " + hex(child.nid, 1));
          if (!sub) return sub;
          DigestHasher ch;
          // Here the NID goes in as it is, whatever its type, and the children keep the tree's
          // order, unlike the subnodes of a node that was read as a context.
          ch.u64(child.nid);
          ch.bytes(sub->data(), sub->size());
          children.push_back(ch.done());
        }
      }
      h.u64(children.size());
      for (const TreeDigest& d : children) h.bytes(d.data(), d.size());
      const TreeDigest d = h.done();
      if (lines_ != nullptr) line(where + " bytes (" + std::to_string(size) + ")", d);
      return d;
    }();
    path_.pop_back();
    return out;
  }

  void line(const std::string& what, const TreeDigest& d) {
    if (lines_ != nullptr) lines_->push_back(what + " " + short_digest(d));
  }

  const PstFile& file_;
  // Null or empty leaves the property ids as stored.
  const NamedIds* renamed_;
  // Null when only the digest is wanted. Lines of inner subnodes come before the line of the
  // subnode that holds them.
  std::vector<std::string>* lines_;
  // The subnode trees from the message down to the subnode being read, used as a stack.
  std::vector<std::uint64_t> path_;
  // Counts every subnode entered and never goes down, so it bounds the work of the whole walk,
  // attempts that were abandoned included.
  std::uint64_t count_ = 0;
};

}  // namespace

// Each call has a walker of its own, so path and count start afresh. Lines are appended to what
// the caller's vector holds; an error is text that names the place in the message.
tl::expected<TreeDigest, std::string> walk_message(const PstFile& file, std::uint32_t nid, const NamedIds* renamed,
                                                   std::vector<std::string>* lines) {
  Walker walker(file, renamed, lines);
  return walker.top(nid);
}

// Sorted copies serve the search while the loops follow the walk's order, so the innermost change
// is named first. If the source has "a 1" and "b 2" and the copy "a 1" and "b 3", the answer names
// "b 2". Empty means that each line occurs on the other side, however many times; it does not
// replace comparing the digests.
std::string first_walk_difference(const std::vector<std::string>& source, const std::vector<std::string>& copy) {
  // Lines of subnodes whose NIDs the copy renumbered may pair off in
  // another order; the first line of either side the other lacks says it.
  std::vector<std::string> a = source, b = copy;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  for (const std::string& l : source) {
    if (!std::binary_search(b.begin(), b.end(), l)) return "the copy lacks or changed: " + l;
  }
  for (const std::string& l : copy) {
    if (!std::binary_search(a.begin(), a.end(), l)) return "the copy adds or changed: " + l;
  }
  return {};
}

}  // namespace pst::engine
