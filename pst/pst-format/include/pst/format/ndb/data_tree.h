// Data trees (MS-PST 2.2.2.8.3.2): a node's data as one external block or as
// a tree of internal blocks over them.
//
// XBLOCK (cLevel 1, children are data blocks) and XXBLOCK (cLevel 2, children
// are XBLOCKs; only at the top of a tree), as read_block returns them:
//
//   OFFSET SIZE     DESCRIPTION
//        0 1        btype: 0x01
//        1 1        cLevel: 1 or 2
//        2 2        cEnt: number of children, at least 1
//        4 4        lcbTotal: bytes of data below this block
//        8 8 x cEnt rgbid: the children's BIDs, in data order
//
// The block is exactly 8 + 8 x cEnt bytes long. A tree names every block at
// most once (bit 0 of a BID ignored), and every lcbTotal is what its data
// blocks hold, after inflation, exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "pst/format/result.h"

namespace pst {

class PstFile;

// One XBLOCK or XXBLOCK, checked.
struct XBlock {
  std::uint32_t total = 0;  // lcbTotal
  std::uint8_t level = 0;   // cLevel
  std::vector<std::uint64_t> children;
};

// The data blocks of the node data at `bid`, in order: one block when `bid`
// is external, else the blocks below the tree it names.
[[nodiscard]] Result<std::vector<std::vector<std::uint8_t>>> read_node_blocks(const PstFile& file, std::uint64_t bid);

// Reads one data block of a tree, or knows it, and gives its plain size.
using DataBlockSize = std::function<Result<std::uint64_t>(std::uint64_t bid)>;

// Walks the data tree at `bid` with every check of read_node_blocks, in the
// same order and with the same errors, but hands each data block's BID to
// `data_block` instead of reading it: a caller that has read every block
// already (the integrity check) walks a tree reading only its XBLOCKs.
[[nodiscard]] Result<void> walk_node_data(const PstFile& file, std::uint64_t bid, const DataBlockSize& data_block);

// The same data joined into one buffer, allocated once.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_node_data(const PstFile& file, std::uint64_t bid);

// Reads and checks one XBLOCK or XXBLOCK; below the top only an XBLOCK passes.
// A total above the file's max_node_data fails before any child is read.
[[nodiscard]] Result<XBlock> read_xblock(const PstFile& file, std::uint64_t bid, bool below_top);

// Reads one data block of the tree topped by `top`, adding its length to
// `running`; a running total past `top_total` fails and drops the block.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_data_block(const PstFile& file, std::uint64_t top,
                                                                std::uint64_t bid, std::uint32_t top_total,
                                                                std::uint64_t& running);

// The `count` little-endian BIDs from byte 8 of an XBLOCK or XXBLOCK, which
// must hold them.
[[nodiscard]] std::vector<std::uint64_t> read_bid_array(std::span<const std::uint8_t> block, std::size_t count);

}  // namespace pst
