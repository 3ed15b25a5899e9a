/*
 * Opens a file by parsing its header, walking the node B-tree and then the block B-tree, and
 * keeping both indexes with the shared source in one PstFile. The header comes first because it
 * supplies the page layout, both tree roots and the end of file that block entries are checked
 * against. The first step that fails ends the opening with its error. With paged indexes the walks
 * leave the leaf pages to the indexes, so btree_pages() has to join two lists.
 */
#include "pst/format/ndb/pst_file.h"

#include <algorithm>

#include "pst/format/byte_source.h"
#include "pst/format/ndb/btree.h"

namespace pst {

PstFile::PstFile(std::shared_ptr<const ReadAt> source, Header header, const OpenOptions& options, NodeIndex nodes,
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

Result<PstFile> PstFile::open(std::unique_ptr<ReadAt> owned, const OpenOptions& options) {
  const std::shared_ptr<const ReadAt> source = std::move(owned);
  const std::uint64_t length = source->len();
  // A file shorter than a header gets a buffer of its own length, so the read does not ask for
  // bytes past the end.
  std::vector<std::uint8_t> head(std::min(length, kHeaderSize));
  if (auto read = source->read_at(0, head); !read) return fail(std::move(read.error()));
  auto header = parse_pst_header(head, length);
  if (!header) return fail(std::move(header.error()));
  const PageLayout& layout = header->layout;
  const std::uint64_t file_eof = header->file_eof;
  // A paged index lists its leaves itself.
  const bool paged = options.paged_indexes;
  const auto index = [&]<class Index>(std::uint8_t page_type) {
    return paged ? Index(std::make_shared<LeafPages>(source, page_type, layout, file_eof)) : Index();
  };

  // The index type is spelled out because it appears only in the result and cannot be deduced from
  // the page type.
  NodeIndex nodes = index.operator()<NodeIndex>(kNodeBTreePage);
  auto node_pages = walk_btree(
      *source, header->nbt_root, kNodeBTreePage, layout, options,
      [&](const BTreePage& page, std::size_t i, const BTreePage* parent) {
        return visit_node_entry(nodes, page, i, parent);
      },
      !paged);
  if (!node_pages) return fail(std::move(node_pages.error()));

  BlockIndex blocks = index.operator()<BlockIndex>(kBlockBTreePage);
  auto block_pages = walk_btree(
      *source, header->bbt_root, kBlockBTreePage, layout, options,
      [&](const BTreePage& page, std::size_t i, const BTreePage* parent) {
        return visit_block_entry(file_eof, layout, blocks, page, i, parent);
      },
      !paged);
  if (!block_pages) return fail(std::move(block_pages.error()));

  std::vector<std::uint64_t> pages = std::move(*node_pages);
  pages.insert(pages.end(), block_pages->begin(), block_pages->end());
  // Node pages precede block pages here whatever their offsets, so the joined list needs sorting.
  std::sort(pages.begin(), pages.end());
  pages.shrink_to_fit();
  nodes.shrink_to_fit();
  blocks.shrink_to_fit();
  return PstFile(source, *header, options, std::move(nodes), std::move(blocks), std::move(pages));
}

std::vector<std::uint64_t> PstFile::btree_pages() const {
  std::vector<std::uint64_t> out = btree_pages_;
  // An index that is not paged has no LeafPages, and its leaves are already in the stored list.
  for (const LeafPages* leaves : {nodes_.pages(), blocks_.pages()}) {
    if (!leaves) continue;
    const std::vector<std::uint64_t> offsets = leaves->offsets();
    out.insert(out.end(), offsets.begin(), offsets.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace pst
