// The node and block B-trees, bulk-loaded from their sorted entries, and the
// header that names their roots.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "ndb/blocks.h"

namespace pst::writer {

struct NodeRecord {  // one node index entry
  std::uint32_t nid;
  std::uint32_t parent;
  std::uint64_t bid_data;
  std::uint64_t bid_sub;

  static constexpr std::size_t kSpooled = 24;  // its size in a spool
  void put(std::span<std::uint8_t> to) const;
  [[nodiscard]] static NodeRecord from(std::span<const std::uint8_t> spooled);
};

// The entries of a tree handed out one at a time, ascending by key.
template <class Entry>
using NextEntry = std::function<tl::expected<Entry, WriterError>()>;

struct PageRef {
  std::uint64_t bid = 0;
  std::uint64_t ib = 0;
};

// A page of a tree as its parent names it: its first key and where it is.
struct ChildPage {
  std::uint64_t key = 0;
  PageRef page;

  static constexpr std::size_t kSpooled = 24;  // its size in a spool
  void put(std::span<std::uint8_t> to) const;
  [[nodiscard]] static ChildPage from(std::span<const std::uint8_t> spooled);
};

class PageWriter {
 public:
  explicit PageWriter(Output& out) : out_(out) {}
  // `count` entries from `next`: nodes ascending by NID, blocks by BID. The
  // pages are written as they fill, so a tree of any size costs a page a
  // level of memory.
  [[nodiscard]] tl::expected<PageRef, WriterError> node_tree(std::uint64_t count, const NextEntry<NodeRecord>& next);
  // The same over `count` entries from `next` and then `written` leaves
  // written before (`node_leaf`), whose keys all follow those entries'.
  [[nodiscard]] tl::expected<PageRef, WriterError> node_tree(std::uint64_t count, const NextEntry<NodeRecord>& next,
                                                             std::uint64_t written,
                                                             const NextEntry<ChildPage>& next_written);
  // One node B-tree leaf of `entries` (ascending, at most `node_leaf_capacity`),
  // written now, to be a leaf of the tree `node_tree` writes at the end.
  [[nodiscard]] tl::expected<ChildPage, WriterError> node_leaf(std::span<const NodeRecord> entries);
  [[nodiscard]] std::size_t node_leaf_capacity() const noexcept;
  [[nodiscard]] tl::expected<PageRef, WriterError> block_tree(std::uint64_t count, const NextEntry<BlockRecord>& next);
  [[nodiscard]] std::uint64_t next_bid() const noexcept { return next_index_ << 2; }

 private:
  using Child = ChildPage;
  template <class Entry, class Put>
  tl::expected<PageRef, WriterError> tree(std::uint8_t type, std::uint64_t count, const NextEntry<Entry>& next,
                                          std::size_t entry_size, Put put_entry, std::uint64_t written = 0,
                                          const NextEntry<Child>* next_written = nullptr);
  tl::expected<PageRef, WriterError> page(std::uint8_t type, std::uint8_t level, std::size_t count,
                                          std::size_t entry_size, Bytes& bytes);

  Output& out_;
  std::uint64_t next_index_ = 1;
};

struct HeaderFields {
  std::uint8_t crypt = 1;
  std::uint64_t next_block_bid = 0;
  std::uint64_t next_page_bid = 0;
  std::uint32_t unique = 0;
  std::array<std::uint32_t, 32> next_nid_index{};
  Output::Maps maps;
  PageRef nbt_root;
  PageRef bbt_root;
};

// The 564-byte header with both CRCs.
[[nodiscard]] Bytes build_header(const HeaderFields& fields);

}  // namespace pst::writer
