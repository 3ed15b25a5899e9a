// An opened PST or OST file: its byte source, its checked header, the limits
// it was opened with, and the node and block indexes built from its B-trees.
//
// Opening is always, in this order: header, node B-tree, block B-tree. The
// open reads the header and every page of both trees once and no block. A
// `PstFile` is created complete or not at all, and never changes its header,
// options or indexes afterwards.
//
// Reading is safe from several threads at once: the source reads at offsets,
// the indexes never change (a paged index's cache of pages takes its own
// locks), and the subnode state takes its own lock.
//
// What comes after the B-trees (the message store with its password check,
// and the folder tree) is read by the layers above, over the opened file.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pst/format/byte_source.h"
#include "pst/format/header.h"
#include "pst/format/ndb/index.h"
#include "pst/format/ndb/open_options.h"
#include "pst/format/ndb/subnode_state.h"

namespace pst {

class PstFile {
 public:
  // Opens the file over `source`, whose len() is the file's length. On
  // failure nothing of the partly built file is kept.
  [[nodiscard]] static Result<PstFile> open(std::unique_ptr<ReadAt> source, const OpenOptions& options);

  // A file over indexes found some other way than walking its B-trees (a
  // recovery that scanned the file for them); `pages` ascending.
  [[nodiscard]] static PstFile assemble(std::unique_ptr<ReadAt> source, const Header& header,
                                        const OpenOptions& options, NodeIndex nodes, BlockIndex blocks,
                                        std::vector<std::uint64_t> pages);

  PstFile(PstFile&&) noexcept = default;
  PstFile& operator=(PstFile&&) noexcept = default;

  [[nodiscard]] const ReadAt& source() const noexcept { return *source_; }
  [[nodiscard]] const Header& header() const noexcept { return header_; }
  [[nodiscard]] const PageLayout& layout() const noexcept { return header_.layout; }
  [[nodiscard]] const OpenOptions& options() const noexcept { return options_; }
  [[nodiscard]] const NodeIndex& nodes() const noexcept { return nodes_; }
  [[nodiscard]] const BlockIndex& blocks() const noexcept { return blocks_; }
  // Offsets of every page of both B-trees, ascending.
  [[nodiscard]] std::vector<std::uint64_t> btree_pages() const;
  // The subnode caches and budget, which reading changes through a const file.
  [[nodiscard]] SubnodeState& subnode_state() const noexcept { return *subnodes_; }

 private:
  PstFile(std::shared_ptr<const ReadAt> source, Header header, const OpenOptions& options, NodeIndex nodes,
          BlockIndex blocks, std::vector<std::uint64_t> pages);

  std::shared_ptr<const ReadAt> source_;  // shared with paged indexes
  Header header_;
  OpenOptions options_;
  NodeIndex nodes_;
  BlockIndex blocks_;
  std::vector<std::uint64_t> btree_pages_;  // ascending; of paged indexes only the pages above their leaves
  std::unique_ptr<SubnodeState> subnodes_;  // held apart: it owns a mutex, the file moves
};

}  // namespace pst
