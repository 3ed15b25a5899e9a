// Logical nodes: one node read whole, for copying, into a value that owns all
// its bytes and holds no reference into the file. A property context becomes
// its properties with their values; a table context becomes its column tags
// and every row with the bytes of every cell. Values stored by reference (in
// the node's heap or in one of its subnodes) are fetched and put in place.
//
// Also `CopyError`, what `read_logical_node` fails with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pst/format/ndb/open_options.h"
#include "pst/format/ndb/pst_file.h"
#include "pst/format/ndb/subnode_map.h"

namespace pst {

struct LogicalProperty {
  std::vector<std::uint8_t> value;
  std::uint16_t prop_id = 0;
  std::uint16_t prop_type = 0;  // as stored

  friend bool operator==(const LogicalProperty&, const LogicalProperty&) = default;
};

// A row's cells, one per column in column order, each absent or a value's
// bytes. They lie packed in one buffer, with one word a cell saying where
// each ends: a table of 200,000 recipients costs its bytes and two blocks a
// row, not a block a cell. A row holds less than 2 GiB (no reader or writer
// takes a node's data past 512 MiB).
class RowCells {
 public:
  using Cell = std::optional<std::span<const std::uint8_t>>;

  RowCells() = default;
  RowCells(std::initializer_list<std::optional<std::vector<std::uint8_t>>> cells) {
    for (const auto& cell : cells) push_back(cell);
  }
  RowCells(const std::vector<std::optional<std::vector<std::uint8_t>>>& cells) {  // NOLINT: a row is its cells
    reserve(cells.size());
    for (const auto& cell : cells) push_back(cell);
  }

  [[nodiscard]] std::size_t size() const noexcept { return ends_.size(); }
  [[nodiscard]] bool empty() const noexcept { return ends_.empty(); }
  [[nodiscard]] Cell operator[](std::size_t i) const noexcept {
    if ((ends_[i] & kAbsent) != 0) return std::nullopt;
    const std::uint32_t start = i == 0 ? 0 : ends_[i - 1] & ~kAbsent;
    return std::span<const std::uint8_t>(bytes_).subspan(start, ends_[i] - start);
  }

  void reserve(std::size_t cells, std::size_t bytes = 0) {
    ends_.reserve(cells);
    if (bytes != 0) bytes_.reserve(bytes);
  }
  void push_back(std::nullopt_t) { ends_.push_back(static_cast<std::uint32_t>(bytes_.size()) | kAbsent); }
  void push_back(std::span<const std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
  }
  void push_back(const std::vector<std::uint8_t>& bytes) { push_back(std::span<const std::uint8_t>(bytes)); }
  void push_back(const Cell& cell) { cell ? push_back(*cell) : push_back(std::nullopt); }
  void push_back(const std::optional<std::vector<std::uint8_t>>& cell) {
    cell ? push_back(std::span<const std::uint8_t>(*cell)) : push_back(std::nullopt);
  }
  template <typename T>
  void emplace_back(T&& cell) {
    push_back(std::forward<T>(cell));
  }

  class const_iterator {
   public:
    using value_type = Cell;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const RowCells* cells, std::size_t at) : cells_(cells), at_(at) {}
    Cell operator*() const { return (*cells_)[at_]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++at_;
      return was;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    const RowCells* cells_ = nullptr;
    std::size_t at_ = 0;
  };
  [[nodiscard]] const_iterator begin() const { return {this, 0}; }
  [[nodiscard]] const_iterator end() const { return {this, size()}; }

  friend bool operator==(const RowCells&, const RowCells&) = default;

 private:
  static constexpr std::uint32_t kAbsent = 0x80000000u;
  std::vector<std::uint8_t> bytes_;
  std::vector<std::uint32_t> ends_;  // past each cell's bytes; kAbsent set where it has none
};

struct LogicalRow {
  RowCells cells;            // one per column, in column order
  std::uint32_t row_id = 0;  // dwRowID

  friend bool operator==(const LogicalRow&, const LogicalRow&) = default;
};

namespace logical {
// Ascending prop_id, each ID once.
struct Properties {
  std::vector<LogicalProperty> properties;
  friend bool operator==(const Properties&, const Properties&) = default;
};
// Columns in ascending tag order; rows in ascending row position.
struct Table {
  std::vector<std::uint32_t> columns;
  std::vector<LogicalRow> rows;
  friend bool operator==(const Table&, const Table&) = default;
};
}  // namespace logical

using LogicalNode = std::variant<logical::Properties, logical::Table>;

// A subnode whose data has no form the reader knows (an OLE object's
// storage, say): its bytes as stored, joined, and its own subnodes the same
// way, each under its NID.
struct RawSubnode {
  std::uint32_t nid = 0;
  std::vector<std::uint8_t> data;
  std::vector<RawSubnode> subnodes;  // ascending NID

  friend bool operator==(const RawSubnode&, const RawSubnode&) = default;
};

// One node with every subnode it owns but the values the reader folded into
// its properties or cells (a writer lays out its own value subnodes): a
// message with its recipient table, attachment table and attachments; an
// attachment with its embedded message or OLE object; any other subnode, of
// whatever NID type, read as a node where its data is a property or table
// context and kept as bytes where not.
struct LogicalTree {
  std::uint32_t nid = 0;  // a subnode's NID under its parent; the node's own NID at the top
  LogicalNode node;
  std::vector<LogicalTree> subnodes;  // ascending NID
  std::vector<RawSubnode> raw;        // ascending NID

  friend bool operator==(const LogicalTree&, const LogicalTree&) = default;
};

// What `read_logical_node` fails with: a format error exactly as it came
// (no NID added), or a node that cannot be copied.
class CopyError {
 public:
  struct CannotCopy {
    std::string reason;
  };
  using Kind = std::variant<PstError, CannotCopy>;

  template <class K>
  requires std::is_constructible_v<Kind, K&&> CopyError(K&& kind)
      : kind_(std::forward<K>(kind)) {}  // NOLINT: each kind is a copy error

  [[nodiscard]] const Kind& kind() const noexcept { return kind_; }
  [[nodiscard]] const PstError* pst() const noexcept { return std::get_if<PstError>(&kind_); }
  // The PstError's own text, or "cannot copy: {reason}".
  [[nodiscard]] std::string to_string() const;

 private:
  Kind kind_;
};

std::ostream& operator<<(std::ostream& out, const CopyError& error);

// Takes a table's rows as they are read, for a caller that needs each row
// once (a digest, say) and not a table of 200,000 of them: a table read with
// a sink keeps its columns and no rows. `begin` comes before a table's first
// row, `end` after its last once the table has read whole; a table that
// fails to read gets no `end`.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void begin() = 0;
  virtual void row(const LogicalRow& row) = 0;
  virtual void end() = 0;
};

// Reads the node whose data is `bid_data` (0: none) and whose subnode tree is
// `bid_sub` (0: none): top-level nodes and subnodes alike. Of `options` it
// reads max_table_rows and max_node_data; the referenced values of one node
// may add up to at most max_node_data bytes. The node's other subnodes are
// not read: a caller that needs them reads the subnode map itself.
[[nodiscard]] tl::expected<LogicalNode, CopyError> read_logical_node(const PstFile& file, std::uint64_t bid_data,
                                                                     std::uint64_t bid_sub, const OpenOptions& options);
// The same, leaving the node's subnode map (empty: none) in `subnodes` for a
// caller that reads the node's other subnodes too.
[[nodiscard]] tl::expected<LogicalNode, CopyError> read_logical_node(const PstFile& file, std::uint64_t bid_data,
                                                                     std::uint64_t bid_sub, const OpenOptions& options,
                                                                     SubnodeMap& subnodes);
// The same, also listing in `referenced` the subnodes the node's values and
// Row Matrix were read from (each once, ascending): what the result holds
// folded in, as against the subnodes the node owns besides.
[[nodiscard]] tl::expected<LogicalNode, CopyError> read_logical_node(const PstFile& file, std::uint64_t bid_data,
                                                                     std::uint64_t bid_sub, const OpenOptions& options,
                                                                     SubnodeMap& subnodes,
                                                                     std::vector<std::uint32_t>& referenced,
                                                                     RowSink* rows = nullptr);

}  // namespace pst
