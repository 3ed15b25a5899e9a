// Heaps, heap B-trees, property contexts and table contexts laid out an
// allocation at a time, for the unit tests of one LTP layer: the test decides
// which block each allocation goes to and damages the bytes it wants to see
// refused. Whole nodes come from pstb/ltp.h; the byte layouts are drawn in
// pstb/heap.h and pstb/ltp.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "pstb/bytes.h"
#include "pstb/heap.h"
#include "pstb/image.h"

namespace pstb {

inline constexpr std::uint16_t kMaxBlockData512 = 8176;
inline constexpr std::uint16_t kMaxBlockData4k = 65512;

// Little-endian UTF-16 code units, as string properties hold them.
[[nodiscard]] Bytes utf16le(std::u16string_view units);
[[nodiscard]] Bytes le_bytes(std::uint64_t value, std::size_t width);

// Packs allocations into heap blocks in the order they are made, opening a
// new block when one would overflow; `finish` writes headers and page maps.
class HeapWriter {
 public:
  explicit HeapWriter(std::uint8_t client_signature, bool wide_hids = false,
                      std::uint16_t max_block_data = kMaxBlockData512);

  std::uint32_t allocate(ByteView bytes);
  std::uint32_t allocate(const Bytes& bytes) { return allocate(ByteView(bytes)); }
  // Puts the next allocation into a block of its own.
  void next_block();
  void set_user_root(std::uint32_t hid) { user_root_ = hid; }
  [[nodiscard]] bool wide_hids() const { return wide_hids_; }
  [[nodiscard]] std::uint16_t max_block_data() const { return max_block_data_; }
  [[nodiscard]] std::size_t block_count() const { return blocks_.size(); }

  [[nodiscard]] std::vector<Bytes> finish() const;

 private:
  struct Block {
    Bytes data;
    std::vector<std::uint16_t> ends;
  };
  [[nodiscard]] std::size_t used(std::size_t block) const;

  std::uint8_t client_signature_;
  bool wide_hids_;
  std::uint16_t max_block_data_;
  std::uint32_t user_root_ = 0;
  std::vector<Block> blocks_;
};

// The allocations of a heap B-tree: leaves of at most `per_allocation`
// records, index levels of as many (at least 2) above them until one
// allocation is left, the header last. Returns the HID of its header. No
// records gives a tree with hidRoot 0.
std::uint32_t write_bth(HeapWriter& heap, std::uint8_t key_size, std::uint8_t entry_size,
                        const std::vector<std::pair<Bytes, Bytes>>& records, std::size_t per_allocation = 1000);

// A whole property context; the entries must be in ascending ID order.
struct PcValue {
  std::uint16_t prop_id;
  std::uint16_t prop_type;
  std::uint32_t value;  // inline value or HNID
};
std::uint32_t write_pc(HeapWriter& heap, const std::vector<PcValue>& entries, std::size_t per_allocation = 1000);

// A TCOLDESC as written.
struct ColumnSpec {
  std::uint32_t tag = 0;
  std::uint16_t offset = 0;
  std::uint8_t width = 0;
  std::uint8_t ceb_bit = 0;
};

// The row layout a writer would choose for `tags`: 8- and 4-byte cells, then
// 2-byte, then 1-byte cells, then the existence bitmap; PidTagLtpRowId at 0
// (bit 0) and PidTagLtpRowVer at 4 (bit 1) when listed.
struct TableLayout {
  std::vector<ColumnSpec> columns;
  std::uint16_t end_4b = 4, end_2b = 4, end_1b = 4, end_bm = 4;

  static TableLayout for_tags(std::vector<std::uint32_t> tags);
  [[nodiscard]] std::size_t column(std::uint32_t tag) const;
};

[[nodiscard]] Bytes encode_tcinfo(const TableLayout& layout, std::uint32_t hid_row_index, std::uint32_t hnid_rows);

// One row: its ID in bytes 0-3 and each present cell with its existence bit;
// `cells` has one element per column of the layout, each as wide as its column.
[[nodiscard]] Bytes encode_row(const TableLayout& layout, std::uint32_t row_id,
                               const std::vector<std::optional<Bytes>>& cells);

// A Row Matrix of `rows` in blocks of the layout's largest size, the last one
// shorter: no row crosses a block, as the format requires.
[[nodiscard]] std::vector<Bytes> row_matrix_blocks(const std::vector<Bytes>& rows, std::uint16_t max_block_data);

// Stores data blocks as one node's data: the block itself when there is one,
// else an XBLOCK over them. Returns the data's BID.
std::uint64_t store_blocks(NdbImage& image, const std::vector<Bytes>& blocks);

// A heap writer for the layout of `image`.
HeapWriter heap_for(const NdbImage& image, std::uint8_t client_signature);

}  // namespace pstb
