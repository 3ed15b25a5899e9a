#include "pst/format/ndb/pst_file.h"

#include <algorithm>

#include "pst/format/byte_source.h"
#include "pst/format/ndb/btree.h"

namespace pst {
namespace {

// Indexes smaller than this grow by appends at little cost.
constexpr std::uint64_t kReserveFrom = 4096;
// A root page can claim any depth, so what is reserved on its word alone is
// bounded; a larger index grows past it.
constexpr std::uint64_t kReserveAtMost = std::uint64_t{1} << 22;

// Leaf entries of the Unicode B-trees.
constexpr std::uint64_t kNodeLeafEntrySize = 32;
constexpr std::uint64_t kBlockLeafEntrySize = 24;

// At most as many leaf entries as the B-tree at `root` can hold, from its
// root page: each page below holds at most a page of entries. 0 when the
// file is too short to hold kReserveFrom of them, or the root cannot be
// read, which the walk reports.
std::uint64_t most_leaf_entries(const ReadAt& source, Bref root, std::uint8_t page_type, std::uint64_t leaf_entry_size,
                                const PageLayout& layout, const OpenOptions& options) {
  const std::uint64_t length = source.len();
  const std::uint64_t leaves_per_page = layout.btree_entry_area / leaf_entry_size;
  if (length / layout.page_size * leaves_per_page < kReserveFrom) return 0;
  if (root.ib > length || length - root.ib < layout.page_size) return 0;
  std::vector<std::uint8_t> bytes(layout.page_size);
  if (!source.read_at(root.ib, bytes)) return 0;
  auto page = parse_btree_page(std::move(bytes), root.ib, root.bid, page_type, layout);
  if (!page || page->entry_size == 0 || page->level > options.max_btree_depth) return 0;
  const std::uint64_t cap =
      std::min({options.max_btree_entries, length / layout.page_size * leaves_per_page, kReserveAtMost});
  std::uint64_t most = page->entry_count;
  for (std::uint8_t level = 1; level < page->level && most <= cap; ++level)
    most *= layout.btree_entry_area / page->entry_size;
  if (page->level > 0) most *= leaves_per_page;
  return std::min(most, cap);
}

// Grown by appends, a large index would be copied and its memory touched
// again at every doubling.
template <class Index>
void reserve_for(Index& index, std::uint64_t most) {
  if (most >= kReserveFrom) index.reserve(static_cast<std::size_t>(most));
}

// Room reserved and never filled takes no memory; growth room does.
template <class Index>
void give_back_growth(Index& index) {
  if (index.capacity() - index.size() > index.size() / 8) index.shrink_to_fit();
}

}  // namespace

PstFile::PstFile(std::unique_ptr<ReadAt> source, Header header, const OpenOptions& options, NodeIndex nodes,
                 BlockIndex blocks, std::vector<std::uint64_t> pages)
    : source_(std::move(source)),
      header_(header),
      options_(options),
      nodes_(std::move(nodes)),
      blocks_(std::move(blocks)),
      btree_pages_(std::move(pages)),
      subnodes_(std::make_unique<SubnodeState>()) {}

PstFile PstFile::assemble(std::unique_ptr<ReadAt> source, const Header& header, const OpenOptions& options,
                          NodeIndex nodes, BlockIndex blocks, std::vector<std::uint64_t> pages) {
  return PstFile(std::move(source), header, options, std::move(nodes), std::move(blocks), std::move(pages));
}

Result<PstFile> PstFile::open(std::unique_ptr<ReadAt> source, const OpenOptions& options) {
  const std::uint64_t length = source->len();
  std::vector<std::uint8_t> head(std::min(length, kHeaderSize));
  if (auto read = source->read_at(0, head); !read) return fail(std::move(read.error()));
  auto header = parse_pst_header(head, length);
  if (!header) return fail(std::move(header.error()));
  const PageLayout& layout = header->layout;

  NodeIndex nodes;
  reserve_for(nodes, most_leaf_entries(*source, header->nbt_root, kNodeBTreePage, kNodeLeafEntrySize, layout, options));
  auto node_pages = walk_btree(*source, header->nbt_root, kNodeBTreePage, layout, options,
                               [&](const BTreePage& page, std::size_t i) { return visit_node_entry(nodes, page, i); });
  if (!node_pages) return fail(std::move(node_pages.error()));

  BlockIndex blocks;
  reserve_for(blocks,
              most_leaf_entries(*source, header->bbt_root, kBlockBTreePage, kBlockLeafEntrySize, layout, options));
  const std::uint64_t file_eof = header->file_eof;
  auto block_pages =
      walk_btree(*source, header->bbt_root, kBlockBTreePage, layout, options, [&](const BTreePage& page, std::size_t i) {
        return visit_block_entry(file_eof, layout, blocks, page, i);
      });
  if (!block_pages) return fail(std::move(block_pages.error()));

  std::vector<std::uint64_t> pages = std::move(*node_pages);
  pages.insert(pages.end(), block_pages->begin(), block_pages->end());
  std::sort(pages.begin(), pages.end());
  pages.shrink_to_fit();
  give_back_growth(nodes);
  give_back_growth(blocks);
  return PstFile(std::move(source), *header, options, std::move(nodes), std::move(blocks), std::move(pages));
}

}  // namespace pst
