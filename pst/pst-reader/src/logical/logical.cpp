/*
 * Copies one node out of the file as either a list of properties or a table, with values stored
 * outside their entry or cell fetched into plain bytes. The public overloads all lead to
 * `read_node`, which reads the data blocks and the subnode tree, opens the heap over them and lets
 * the heap's client signature choose between the two forms. Both forms fetch through
 * `NodeReader::reference`, so one byte limit covers the whole node. The first error ends the copy.
 * A caller may also collect the subnode ids that were looked up, and take the rows one by one
 * through a sink.
 */
#include "pst/reader/logical.h"

#include <algorithm>
#include <ostream>

#include "pst/format/ltp/heap.h"
#include "pst/format/ltp/property_context.h"
#include "pst/format/ltp/table_context.h"
#include "pst/format/ndb/data_tree.h"
#include "pst/format/ndb/subnode.h"
#include "pst/format/text.h"

namespace pst {
namespace {

using text::cat;

using Copied = tl::expected<LogicalNode, CopyError>;

tl::unexpected<CopyError> copy_failed(PstError error) { return tl::unexpected(CopyError(std::move(error))); }

// One read of a node: its heap, its subnodes and the running total of the
// bytes fetched through references.
class NodeReader {
 public:
  // Keeps references and pointers only, so the file, heap, subnode map and options must outlive
  // the reader. The byte total is never reset, which is why each node needs a reader of its own.
  NodeReader(const PstFile& file, const HeapOnNode& heap, const SubnodeMap& subnodes, const OpenOptions& options,
             std::vector<std::uint32_t>* referenced, RowSink* sink)
      : file_(file), heap_(heap), subnodes_(subnodes), options_(options), referenced_(referenced), sink_(sink) {}

  // The value an HNID names, counted against max_node_data; 0 gives a
  // present value of zero bytes.
  Result<Bytes> reference(std::uint32_t hnid) {
    // Called back when the value has to come from a subnode. The id is noted before the read, so
    // it is listed even if that read fails.
    const SubnodeValueReader reader = [this](std::uint32_t nid) {
      note(nid);
      return read_subnode_value(subnodes_, file_, nid);
    };
    auto value = read_value_reference(heap_, hnid, reader);
    if (!value) return fail(std::move(value.error()));
    // An absent value becomes empty bytes here, so callers cannot tell it from a value of zero
    // length.
    Bytes bytes = std::move(*value).value_or(Bytes{});
    total_ += bytes.size();
    // Reaching the limit exactly is allowed. With a limit of 100, values of 60 and 40 bytes pass,
    // and one more byte fails with a total of 101.
    if (total_ > options_.max_node_data) {
      return fail(err::TooLarge{total_, options_.max_node_data, "values of one node"});
    }
    return bytes;
  }

  Copied properties() {
    auto pc = open_property_context(heap_);
    if (!pc) return copy_failed(std::move(pc.error()));
    logical::Properties out;
    out.properties.reserve(pc->size());
    for (const PcEntry& entry : pc->entries()) {
      LogicalProperty property{.value = {}, .prop_id = entry.prop_id, .prop_type = entry.prop_type};
      // A nonzero width means that the entry itself holds the value, which is then not counted
      // against the limit. Width 0 means that `entry.value` is a reference to follow.
      if (const std::size_t width = inline_value_width(entry.prop_type); width != 0) {
        property.value = inline_value_bytes(entry.value, width);
      } else {
        auto value = reference(entry.value);
        if (!value) return copy_failed(std::move(value.error()));
        property.value = std::move(*value);
      }
      out.properties.push_back(std::move(property));
    }
    return out;
  }

  Copied table() {
    // Subnodes asked for while the table is opened are noted like those of cell values, but their
    // bytes bypass `reference` and so do not enter `total_`.
    const SubnodeBlocksReader reader = [this](std::uint32_t nid) {
      note(nid);
      return read_subnode_blocks(subnodes_, file_, nid);
    };
    auto tc = open_table_context(heap_, options_.max_table_rows, reader);
    if (!tc) return copy_failed(std::move(tc.error()));
    logical::Table out{.columns = collect_column_tags(tc->columns), .rows = {}};
    // The sink hears nothing until the table has opened. With a sink, the returned table carries
    // its columns and no rows.
    if (sink_ != nullptr) {
      sink_->begin();
    } else {
      out.rows.reserve(tc->rows.size());
    }
    for (const TableRow& row : tc->rows) {
      LogicalRow copied{.cells = {}, .row_id = row.row_id};
      copied.cells.reserve(tc->columns.size());
      for (const ColumnDesc& column : tc->columns) {
        CellValue cell = read_row_cell(tc->ceb_offset, row.bytes, column);
        if (auto* inline_bytes = std::get_if<cell::Inline>(&cell)) {
          copied.cells.emplace_back(std::move(inline_bytes->bytes));
        } else if (const auto* ref = std::get_if<cell::Reference>(&cell)) {
          auto value = reference(ref->hnid);
          // Leaves without calling `end()`, although the sink may already have received earlier
          // rows. A sink can therefore take its rows as complete only once `end()` has come.
          if (!value) return copy_failed(std::move(value.error()));
          copied.cells.emplace_back(std::move(*value));
        } else {
          // The empty optional holds the column's place, so that cell i still belongs to column i,
          // and keeps a missing cell apart from one with zero bytes.
          copied.cells.emplace_back(std::nullopt);
        }
      }
      if (sink_ != nullptr) {
        sink_->row(copied);
      } else {
        out.rows.push_back(std::move(copied));
      }
    }
    if (sink_ != nullptr) sink_->end();
    return out;
  }

 private:
  // Appends without looking for duplicates; `read_node` removes them once the copy has succeeded.
  void note(std::uint32_t nid) {
    if (referenced_ != nullptr) referenced_->push_back(nid);
  }

  const PstFile& file_;
  const HeapOnNode& heap_;
  const SubnodeMap& subnodes_;
  const OpenOptions& options_;
  std::vector<std::uint32_t>* referenced_;
  RowSink* sink_;
  std::uint64_t total_ = 0;
};

tl::expected<LogicalNode, CopyError> read_node(const PstFile& file, std::uint64_t bid_data, std::uint64_t bid_sub,
                                               const OpenOptions& options, SubnodeMap& subnodes,
                                               std::vector<std::uint32_t>* referenced, RowSink* rows) {
  // Emptied first, so that a failure before the new tree is read cannot leave the caller with
  // another node's subnodes. A later failure, such as in the heap, leaves the new map in place.
  subnodes = {};
  std::vector<Bytes> blocks;
  if (bid_data != 0) {
    auto read = read_node_blocks(file, bid_data);
    if (!read) return copy_failed(std::move(read.error()));
    blocks = std::move(*read);
  }
  if (bid_sub != 0) {
    auto map = read_subnode_tree(file, bid_sub);
    if (!map) return copy_failed(std::move(map.error()));
    subnodes = std::move(*map);
  }
  // No data is an empty block list, which the heap refuses.
  auto heap = open_heap_on_node(std::move(blocks), file.layout().max_block_data, file.layout().wide_hids);
  if (!heap) return copy_failed(std::move(heap.error()));

  NodeReader reader(file, *heap, subnodes, options, referenced, rows);
  auto node = [&]() -> Copied {
    switch (heap->client_signature()) {
      case kPropertyContextSignature: return reader.properties();
      case kTableContextSignature: return reader.table();
      default:
        // The heap itself opened, so this is reported as a kind of node that cannot be copied and
        // not as a `PstError`.
        return tl::unexpected(CopyError(CopyError::CannotCopy{
            cat("heap type 0x", text::Hex{heap->client_signature(), 2}, ", expected a property or table context")}));
    }
  }();
  // `std::unique` drops only neighbouring duplicates, hence the sort: 5, 3, 5 becomes 3, 5, 5 and
  // then 3, 5. After a failure the list stays in the order noted, duplicates included.
  if (node && referenced != nullptr) {
    std::sort(referenced->begin(), referenced->end());
    referenced->erase(std::unique(referenced->begin(), referenced->end()), referenced->end());
  }
  return node;
}

}  // namespace

std::string CopyError::to_string() const {
  if (const auto* e = std::get_if<PstError>(&kind_)) return e->to_string();
  return cat("cannot copy: ", std::get<CannotCopy>(kind_).reason);
}

std::ostream& operator<<(std::ostream& out, const CopyError& error) { return out << error.to_string(); }

tl::expected<LogicalNode, CopyError> read_logical_node(const PstFile& file, std::uint64_t bid_data,
                                                       std::uint64_t bid_sub, const OpenOptions& options) {
  // For callers with no use for the subnode map, which is dropped on return.
  SubnodeMap subnodes;
  return read_logical_node(file, bid_data, bid_sub, options, subnodes);
}

tl::expected<LogicalNode, CopyError> read_logical_node(const PstFile& file, std::uint64_t bid_data,
                                                       std::uint64_t bid_sub, const OpenOptions& options,
                                                       SubnodeMap& subnodes) {
  return read_node(file, bid_data, bid_sub, options, subnodes, nullptr, nullptr);
}

tl::expected<LogicalNode, CopyError> read_logical_node(const PstFile& file, std::uint64_t bid_data,
                                                       std::uint64_t bid_sub, const OpenOptions& options,
                                                       SubnodeMap& subnodes, std::vector<std::uint32_t>& referenced,
                                                       RowSink* rows) {
  // `note` only appends, so ids from an earlier call would otherwise be mixed with this node's.
  referenced.clear();
  return read_node(file, bid_data, bid_sub, options, subnodes, &referenced, rows);
}

}  // namespace pst
