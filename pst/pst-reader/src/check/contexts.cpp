#include "check/contexts.h"

#include <limits>
#include <map>
#include <optional>

#include "pst/format/le.h"
#include "pst/format/ltp/bth.h"
#include "pst/format/ltp/heap.h"
#include "pst/format/ltp/property_context.h"
#include "pst/format/ndb/block.h"
#include "pst/format/ndb/subnode.h"

namespace pst::check {
namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// The table opened as every reader opens it, for its rows' widened cells.
Result<void> open_table_whole(const PstFile& file, std::uint64_t bid_data, std::uint64_t bid_sub) {
  auto blocks = read_node_blocks(file, bid_data);
  if (!blocks) return fail(std::move(blocks.error()));
  auto heap = open_heap_on_node(std::move(*blocks), file.layout().max_block_data, file.layout().wide_hids);
  if (!heap) return fail(std::move(heap.error()));
  SubnodeMap subnodes;
  if (bid_sub != 0) {
    auto map = read_subnode_tree(file, bid_sub);
    if (!map) return fail(std::move(map.error()));
    subnodes = std::move(*map);
  }
  const SubnodeBlocksReader reader = [&](std::uint32_t nid) { return read_subnode_blocks(subnodes, file, nid); };
  auto table = open_table_context(*heap, file.options().max_table_rows, reader);
  if (!table) return fail(std::move(table.error()));
  return {};
}

// The heap blocks of one node, each read when an allocation in it is first
// asked for and judged as opening the heap judges it, then kept for the
// walk: only the blocks the asked allocations lie in are ever held.
class HeapBlocks {
 public:
  HeapBlocks(const PstFile& file, std::vector<std::uint64_t> bids) : file_(file), bids_(std::move(bids)) {}

  // Block `n`, or none when it cannot be read or is not a sound heap block.
  const Bytes* block(std::size_t n) {
    if (n >= bids_.size()) return nullptr;
    if (auto found = held_.find(n); found != held_.end()) return &found->second;
    auto read = read_block(file_, bids_[n]);
    if (!read) return nullptr;
    if (!check_heap_block(*read, n, file_.layout().max_block_data, file_.layout().wide_hids)) return nullptr;
    return &held_.emplace(n, std::move(*read)).first->second;
  }

  Result<ByteView> resolve(std::uint32_t hid) {
    const std::optional<HidPlace> place = hid_place(hid, file_.layout().wide_hids);
    const Bytes* bytes = place ? block(place->block) : nullptr;
    std::optional<ByteView> allocation;
    if (bytes != nullptr) allocation = heap_block_allocation(*bytes, place->block, place->index);
    if (!allocation) return fail(err::HeapIdInvalid{hid, "not an allocation of the heap"});
    return *allocation;
  }

 private:
  const PstFile& file_;
  std::vector<std::uint64_t> bids_;
  std::map<std::size_t, Bytes> held_;
};

// What the context holds, read through `heap`, and the refusal of a
// heap B-tree whose repeated key differs. Any other fault leaves the part it
// lies in unjudged: opening the context names it.
struct Judged {
  LenientReads reads;
  std::optional<PstError> refusal;
};

Judged judge(HeapBlocks& heap, std::uint64_t max_rows) {
  Judged out;
  const Bytes* head = heap.block(0);
  if (head == nullptr || head->size() < 8) return out;
  const std::uint8_t client = (*head)[3];
  const std::uint32_t root = read_u32_le(*head, 4);
  const AllocationResolver resolve = [&heap](std::uint32_t hid) { return heap.resolve(hid); };
  const auto keys = [&](std::uint32_t header, std::uint64_t limit) {
    auto bth = open_bth(resolve, header, limit);
    if (bth) {
      out.reads.keys_out_of_order = bth->out_of_order();
    } else if (is_repeated_key_refusal(bth.error())) {
      out.refusal = std::move(bth.error());
    }
  };
  if (client == kPropertyContextSignature) {
    keys(root, kNoLimit);
    return out;
  }
  if (client != kTableContextSignature) return out;
  auto tcinfo = resolve(root);
  if (!tcinfo) return out;
  const ColumnOrder order = tcinfo_column_order(*tcinfo);
  if (order == ColumnOrder::NotATable) return out;
  out.reads.columns_out_of_order = order == ColumnOrder::OutOfOrder;
  out.reads.widened = tcinfo_widened_columns(*tcinfo);
  keys(read_u32_le(*tcinfo, 10), max_rows);
  return out;
}

}  // namespace

Result<LenientReads> look_closer(const PstFile& file, std::uint64_t bid_data, std::uint64_t bid_sub,
                                 const DataBlockSize& data_block) {
  std::vector<std::uint64_t> bids;
  auto walked = walk_node_data(file, bid_data, [&](std::uint64_t bid) {
    bids.push_back(bid);
    return data_block(bid);
  });
  if (!walked) return fail(std::move(walked.error()));
  HeapBlocks heap(file, std::move(bids));
  Judged judged = judge(heap, file.options().max_table_rows);
  if (judged.refusal) return fail(std::move(*judged.refusal));
  // Widened cells are judged row by row, which only the whole table shows.
  if (!judged.reads.widened.empty()) {
    if (auto opened = open_table_whole(file, bid_data, bid_sub); !opened && is_widened_cell_refusal(opened.error())) {
      return fail(std::move(opened.error()));
    }
  }
  return std::move(judged.reads);
}

}  // namespace pst::check
