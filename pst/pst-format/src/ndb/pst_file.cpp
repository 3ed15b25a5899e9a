#include "pst/format/ndb/pst_file.h"

#include <algorithm>

#include "pst/format/byte_source.h"
#include "pst/format/ndb/btree.h"

namespace pst {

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
  auto node_pages = walk_btree(*source, header->nbt_root, kNodeBTreePage, layout, options,
                               [&](const BTreePage& page, std::size_t i) { return visit_node_entry(nodes, page, i); });
  if (!node_pages) return fail(std::move(node_pages.error()));

  BlockIndex blocks;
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
  nodes.shrink_to_fit();
  blocks.shrink_to_fit();
  return PstFile(std::move(source), *header, options, std::move(nodes), std::move(blocks), std::move(pages));
}

}  // namespace pst
