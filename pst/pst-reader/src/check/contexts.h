// The node pass's closer look at a property or table context whose first
// block the block pass could not settle alone: what the reader reads
// leniently in it, or the error opening it gives.
#pragma once

#include <cstdint>
#include <vector>

#include "pst/format/ltp/table_context.h"
#include "pst/format/ndb/data_tree.h"
#include "pst/format/ndb/pst_file.h"

namespace pst::check {

// What a context holds against the format's rules that the reader reads
// whole all the same.
struct LenientReads {
  bool columns_out_of_order = false;  // a table's descriptors not by tag
  std::vector<ColumnDesc> widened;    // fixed-width columns with wider cells, as the file has them
  bool keys_out_of_order = false;     // a heap B-tree's keys (properties, or a row index)
};

// Judges the context whose data is at `bid_data` (with its subnode tree at
// `bid_sub`). The heap B-tree is walked over only the heap blocks it lies
// in, read one at a time, so a large table's texts are never all held; a
// table with widened cells is opened whole, each row's cells being judged.
// Fails only where a lenient read finds the data not whole (a repeated key
// whose copies differ, a widened cell holding more than its value); other
// faults are left to the readers that open the context. `data_block` gives
// a data block's plain size, as the node pass knows it.
[[nodiscard]] Result<LenientReads> look_closer(const PstFile& file, std::uint64_t bid_data, std::uint64_t bid_sub,
                                               const DataBlockSize& data_block);

}  // namespace pst::check
