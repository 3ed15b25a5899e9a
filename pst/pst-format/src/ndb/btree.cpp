/*
 * Walks a B-tree depth first from its root, validating each page before going below it, and passes
 * leaf entries to a visitor in ascending key order. The walk returns the offsets of the pages it
 * met, parents before their children. The two visit functions are the receiving end: they parse
 * one leaf entry and add it to the node or block index. The first error, from a page or from the
 * visitor, ends the whole walk.
 */
#include "pst/format/ndb/btree.h"

#include <optional>
#include <unordered_set>

#include "pst/format/byte_source.h"
#include "pst/format/text.h"

namespace pst {
namespace {

// State of a single walk: the visited offsets and the entry count run across the whole tree, so
// each tree needs a fresh object. The constructor's reference arguments are kept as references and
// must outlive it.
class BTreeWalk {
 public:
  BTreeWalk(const ReadAt& source, std::uint8_t page_type, const PageLayout& layout, const OpenOptions& options,
            const LeafVisitor& visitor, bool list_leaves)
      : source_(source),
        page_type_(page_type),
        layout_(layout),
        options_(options),
        visitor_(visitor),
        list_leaves_(list_leaves) {}

  // One page and, below it, its subtree. Keys of the page must lie in
  // [lower, upper); the root has no upper bound, nor a parent.
  Result<void> walk_btree_page(std::uint64_t expected_bid, std::uint64_t offset, const BTreePage* parent,
                               std::uint8_t expected_level, std::uint64_t lower, std::optional<std::uint64_t> upper) {
    const bool is_child = parent != nullptr;
    if (offset % layout_.page_size != 0) return fail(err::NotPageAligned{offset, "B-tree page"});
    // Recorded before the page is read, so a loop ends here: a child reference back to the root's
    // offset fails on the second visit. Two parents sharing one child are refused too.
    if (!visited_.insert(offset).second) return fail(err::BTreePageReused{offset});

    std::vector<std::uint8_t> bytes(layout_.page_size);
    if (auto read = source_.read_at(offset, bytes); !read) return read;
    auto parsed = parse_btree_page(std::move(bytes), offset, expected_bid, page_type_, layout_);
    if (!parsed) return fail(std::move(parsed.error()));
    // The parsed page stays alive during the recursion, since the children's visitors receive it
    // as `parent`. Memory therefore grows with the depth, not with the size of the tree.
    const BTreePage& page = *parsed;
    if (page.level > 0 || list_leaves_) pages_.push_back(offset);

    if (is_child && page.level != expected_level)
      return fail(err::BTreeLevelMismatch{.expected = expected_level, .level = page.level, .offset = offset});
    // The root's level has nothing to be compared with, so it is only capped. As each child must
    // be one level lower, this cap also bounds the recursion.
    if (!is_child && page.level > options_.max_btree_depth)
      return fail(err::BTreeTooDeep{page.level, options_.max_btree_depth});
    // An empty leaf is allowed, as in a tree without entries.
    if (page.level > 0 && page.entry_count == 0)
      return fail(err::BTreePageInvalid{offset, "intermediate page has no entries"});

    const auto keys = btree_page_keys(page, page_type_, 0, page.entry_count);
    if (auto order = check_keys(keys, offset, lower, upper); !order) return order;

    if (page.level > 0) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        const ChildRef ref = parse_child_ref(page.entry(i));
        // A child's keys end where the next sibling's begin; the last child inherits the page's
        // own bound. Keys 10, 20, 30 under an upper bound of 40 give [10, 20), [20, 30) and [30,
        // 40).
        const auto child_upper = i + 1 < keys.size() ? std::optional(keys[i + 1]) : upper;
        auto child = walk_btree_page(ref.child.bid, ref.child.ib, &page, static_cast<std::uint8_t>(page.level - 1),
                                     keys[i], child_upper);
        if (!child) return child;
      }
      return {};
    }

    // The total is for the tree so far, and is tested before the visitor sees this page's entries.
    leaf_entries_ += page.entry_count;
    if (leaf_entries_ > options_.max_btree_entries)
      return fail(err::TooMany{options_.max_btree_entries, "B-tree entries"});
    for (std::size_t i = 0; i < page.entry_count; ++i)
      if (auto visited = visitor_(page, i, parent); !visited) return visited;
    return {};
  }

  // Empties the list, so call it once, after the walk has succeeded.
  std::vector<std::uint64_t> take_pages() { return std::move(pages_); }

 private:
  static Result<void> check_keys(const std::vector<std::uint64_t>& keys, std::uint64_t offset, std::uint64_t lower,
                                 std::optional<std::uint64_t> upper) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::uint64_t key = keys[i];
      // Equal keys fail as well, so duplicates within a page are refused.
      if (i > 0 && key <= keys[i - 1])
        return fail(
            err::BTreeKeyOrder{offset, text::cat("key 0x", text::Hex{key}, " after 0x", text::Hex{keys[i - 1]})});
      // The first key may lie above `lower`; it need not equal the parent's key.
      if (key < lower || (upper && key >= *upper))
        return fail(err::BTreeKeyOrder{offset, text::cat("key 0x", text::Hex{key}, " outside parent range")});
    }
    return {};
  }

  const ReadAt& source_;
  const std::uint8_t page_type_;
  const PageLayout& layout_;
  const OpenOptions& options_;
  const LeafVisitor& visitor_;
  const bool list_leaves_;
  std::unordered_set<std::uint64_t> visited_;
  std::vector<std::uint64_t> pages_;
  std::uint64_t leaf_entries_ = 0;
};

}  // namespace

Result<std::vector<std::uint64_t>> walk_btree(const ReadAt& source, Bref root, std::uint8_t page_type,
                                              const PageLayout& layout, const OpenOptions& options,
                                              const LeafVisitor& visitor, bool list_leaves) {
  BTreeWalk walk(source, page_type, layout, options, visitor, list_leaves);
  // The expected level 0 is a placeholder: without a parent it is not compared.
  if (auto walked = walk.walk_btree_page(root.bid, root.ib, nullptr, 0, 0, std::nullopt); !walked)
    return fail(std::move(walked.error()));
  return walk.take_pages();
}

Result<void> visit_node_entry(NodeIndex& index, const BTreePage& page, std::size_t entry, const BTreePage* parent) {
  index.add_from_leaf(page, entry, parse_node_entry(page.entry(entry)), parent);
  return {};
}

Result<void> visit_block_entry(std::uint64_t file_eof, const PageLayout& layout, BlockIndex& index,
                               const BTreePage& page, std::size_t entry, const BTreePage* parent) {
  // Parsing can fail here, unlike for node entries, because the entry is checked against the
  // file's end and the layout.
  auto block = parse_block_entry(page.entry(entry), file_eof, layout);
  if (!block) return fail(std::move(block.error()));
  // BIDs differing only in bit 0 are one block to the index, so 0x1A4 followed by 0x1A5 is
  // refused.
  if (!index.add_from_leaf(page, entry, *block, parent))
    return fail(err::BTreeKeyOrder{page.offset,
                                   text::cat("BID 0x", text::Hex{block->bid}, " duplicated (reserved bit ignored)")});
  return {};
}

}  // namespace pst
