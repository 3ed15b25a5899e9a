#include "pst/format/ndb/data_tree.h"

#include <algorithm>
#include <unordered_set>

#include "pst/format/le.h"
#include "pst/format/ndb/block.h"
#include "pst/format/ndb/pst_file.h"
#include "pst/format/text.h"

namespace pst {
namespace {

using text::cat;
using text::Hex;

constexpr std::uint8_t kDataTreeBlockType = 0x01;

PstError tree_error(std::uint64_t bid, std::string detail) { return err::DataTreeInvalid{bid, std::move(detail)}; }

// Every BID of one tree, bit 0 cleared: a block named twice is refused.
class SeenBlocks {
 public:
  Result<void> add(std::uint64_t top, std::uint64_t bid) {
    if (!seen_.insert(block_key(bid)).second) return fail(tree_error(top, cat("block 0x", Hex{bid}, " listed twice")));
    return {};
  }

 private:
  std::unordered_set<std::uint64_t> seen_;
};

Result<void> check_total(std::uint64_t bid, std::uint64_t held, std::uint64_t declared) {
  if (held != declared) return fail(tree_error(bid, cat("children hold ", held, " bytes, header says ", declared)));
  return {};
}

}  // namespace

std::vector<std::uint64_t> read_bid_array(std::span<const std::uint8_t> block, std::size_t count) {
  std::vector<std::uint64_t> bids(count);
  for (std::size_t i = 0; i < count; ++i) bids[i] = read_u64_le(block, 8 + 8 * i);
  return bids;
}

Result<XBlock> read_xblock(const PstFile& file, std::uint64_t bid, bool below_top) {
  if (!is_internal_bid(bid)) return fail(tree_error(bid, "expected an internal block"));
  auto block = read_block(file, bid);
  if (!block) return fail(std::move(block.error()));
  const std::span<const std::uint8_t> bytes(*block);

  if (bytes.size() <= 7) return fail(tree_error(bid, cat(bytes.size(), " bytes is too short")));
  const std::uint8_t btype = read_u8(bytes, 0);
  if (btype != kDataTreeBlockType) return fail(tree_error(bid, cat("block type 0x", Hex{btype, 2}, ", expected 0x01")));
  const std::uint8_t level = read_u8(bytes, 1);
  if (level != 1 && (below_top || level != 2)) return fail(tree_error(bid, cat("level ", level, " not allowed here")));
  const std::uint16_t count = read_u16_le(bytes, 2);
  if (count == 0 || bytes.size() != 8 + 8 * std::size_t{count})
    return fail(tree_error(bid, cat(count, " entries do not match block size ", bytes.size())));
  const std::uint32_t total = read_u32_le(bytes, 4);
  const std::uint64_t limit = file.options().max_node_data;
  if (total > limit) return fail(err::TooLarge{.size = total, .limit = limit, .what = "node data"});
  return XBlock{.total = total, .level = level, .children = read_bid_array(bytes, count)};
}

namespace {

// One data block of the tree topped by `top`: it must be external, and
// `data(bid)` (which reads it, or knows it) gives its plain size, which
// counts towards the top's declared total.
template <class Data>
Result<void> take_data_block(std::uint64_t top, std::uint64_t bid, std::uint32_t top_total, std::uint64_t& running,
                             Data& data) {
  if (is_internal_bid(bid))
    return fail(tree_error(top, cat("child 0x", Hex{bid}, " is internal where a data block is required")));
  auto size = data(bid);
  if (!size) return fail(std::move(size.error()));
  running += *size;
  if (running > top_total) return fail(tree_error(top, cat("children exceed declared size ", top_total)));
  return {};
}

// The one walk of a data tree, in the order of its blocks, with every check;
// what happens to a data block is up to `data`.
template <class Data>
Result<void> walk_data_tree(const PstFile& file, std::uint64_t bid, Data& data) {
  if (!is_internal_bid(bid)) {
    auto size = data(bid);
    if (!size) return fail(std::move(size.error()));
    return {};
  }

  auto top = read_xblock(file, bid, false);
  if (!top) return fail(std::move(top.error()));
  SeenBlocks seen;
  std::uint64_t running = 0;
  for (std::uint64_t child : top->children) {
    if (auto added = seen.add(bid, child); !added) return fail(std::move(added.error()));
    if (top->level == 1) {
      if (auto taken = take_data_block(bid, child, top->total, running, data); !taken) return taken;
      continue;
    }
    auto xblock = read_xblock(file, child, true);
    if (!xblock) return fail(std::move(xblock.error()));
    const std::uint64_t before = running;
    for (std::uint64_t grandchild : xblock->children) {
      if (auto added = seen.add(bid, grandchild); !added) return fail(std::move(added.error()));
      if (auto taken = take_data_block(bid, grandchild, top->total, running, data); !taken) return taken;
    }
    if (auto held = check_total(child, running - before, xblock->total); !held) return fail(held.error());
  }
  return check_total(bid, running, top->total);
}

}  // namespace

Result<std::vector<std::uint8_t>> read_data_block(const PstFile& file, std::uint64_t top, std::uint64_t bid,
                                                  std::uint32_t top_total, std::uint64_t& running) {
  std::vector<std::uint8_t> kept;
  auto keep = [&](std::uint64_t data_bid) -> Result<std::uint64_t> {
    auto block = read_block(file, data_bid);
    if (!block) return fail(std::move(block.error()));
    kept = std::move(*block);
    return kept.size();
  };
  if (auto taken = take_data_block(top, bid, top_total, running, keep); !taken) return fail(taken.error());
  return kept;
}

Result<std::vector<std::vector<std::uint8_t>>> read_node_blocks(const PstFile& file, std::uint64_t bid) {
  std::vector<std::vector<std::uint8_t>> blocks;
  auto keep = [&](std::uint64_t data_bid) -> Result<std::uint64_t> {
    auto block = read_block(file, data_bid);
    if (!block) return fail(std::move(block.error()));
    blocks.push_back(std::move(*block));
    return blocks.back().size();
  };
  if (auto walked = walk_data_tree(file, bid, keep); !walked) return fail(std::move(walked.error()));
  return blocks;
}

Result<void> walk_node_data(const PstFile& file, std::uint64_t bid, const DataBlockSize& data_block) {
  return walk_data_tree(file, bid, data_block);
}

// Each block goes straight into the joined value, so a large value is held
// once and not also as its blocks, and room is made once: growing it would
// hold it twice while it moves. Room is made ahead only for what the top's
// own entries can hold (an XXBLOCK's entries are XBLOCKs, each naming at
// most a block's worth of BIDs): a damaged total costs little before the
// blocks are there.
Result<std::vector<std::uint8_t>> read_node_data(const PstFile& file, std::uint64_t bid) {
  std::vector<std::uint8_t> joined;
  if (is_internal_bid(bid)) {
    auto top = read_xblock(file, bid, false);
    if (!top) return fail(std::move(top.error()));
    const std::uint64_t block = file.layout().max_block_data;
    constexpr std::uint64_t kXblockHead = 8;
    constexpr std::uint64_t kBid = 8;
    const std::uint64_t per_entry = top->level == 1 ? block : (block - kXblockHead) / kBid * block;
    joined.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(top->total, std::uint64_t{top->children.size()} * per_entry)));
  }
  auto append = [&](std::uint64_t data_bid) -> Result<std::uint64_t> {
    auto block = read_block(file, data_bid);
    if (!block) return fail(std::move(block.error()));
    if (joined.empty() && !is_internal_bid(bid)) {
      joined = std::move(*block);
      return joined.size();
    }
    joined.insert(joined.end(), block->begin(), block->end());
    return block->size();
  };
  if (auto walked = walk_data_tree(file, bid, append); !walked) return fail(std::move(walked.error()));
  return joined;
}

}  // namespace pst
