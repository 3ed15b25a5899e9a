// The heap-on-node (MS-PST 2.3.1) and the heap B-tree (2.3.2) as the builder
// lays them out: allocations packed into blocks as they come, a page map at
// the end of every block, and BTH nodes built bottom-up from sorted records.
//
// Block 0 header (HNHDR, 12 bytes):
//   OFFSET SIZE DESCRIPTION
//        0    2 ibHnpm: offset of the page map
//        2    1 bSig 0xEC
//        3    1 bClientSig: 0xBC property context, 0x7C table context
//        4    4 hidUserRoot
//        8    4 rgbFillLevel (written 0)
// Block n > 0: HNPAGEHDR (ibHnpm, 2 bytes), or HNBITMAPHDR (ibHnpm + 64 bytes of
// fill levels) for n = 8, 136, 264, ...
// Page map (HNPAGEMAP, at an even ibHnpm): cAlloc u16, cFree u16 (0),
// rgibAlloc[cAlloc + 1] u16.
// HID: type bits 0-4 = 0; allocation index (1-based) in bits 5-15 and block
// index in bits 16-31; in the 4 KiB layout index bits 5-18, block bits 19-31.
//
// BTHHEADER (8 bytes): bType 0xB5, cbKey, cbEnt, bIdxLevels, hidRoot u32.
// Leaf allocations hold (key, data) records; index allocations (key, child HID).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pstb/bytes.h"
#include "pstb/layout.h"

namespace pstb {

class Heap {
 public:
  // block_limit bounds the bytes of each heap block (0: the layout's largest
  // block), so a modest heap can be spread over many blocks; an allocation
  // larger than the limit gets a block of its own.
  Heap(Layout layout, std::uint8_t client_signature, std::size_t block_limit = 0);

  std::uint32_t allocate(ByteView bytes);
  std::uint32_t reserve(std::size_t size);  // zero bytes, filled through at()
  std::span<std::uint8_t> at(std::uint32_t hid);
  void set_root(std::uint32_t hid) { root_ = hid; }

  std::size_t block_count() const { return blocks_.size(); }
  bool wide_hids() const { return wide_; }
  // The node's data blocks: headers, allocations and page maps.
  std::vector<Bytes> blocks() const;

 private:
  struct Block {
    Bytes data;                       // allocations, back to back
    std::vector<std::uint16_t> ends;  // end of each allocation within data
  };
  bool fits(const Block& block, std::size_t n, std::size_t size, std::size_t limit) const;

  std::uint8_t client_;
  std::size_t limit_;
  std::size_t max_;
  bool wide_;
  std::uint32_t root_ = 0;
  std::vector<Block> blocks_;
};

// Block n of a heap: its header (block 0 carries the signature, the client
// signature and the root), the allocations back to back ending at `ends`, the
// page map after them.
Bytes heap_block_bytes(std::size_t n, std::uint8_t client_signature, std::uint32_t root, ByteView data,
                       std::span<const std::uint16_t> ends);
std::size_t heap_header_size(std::size_t n);

// A HID: allocation index (1-based) and block index, in the layout's bits.
std::uint32_t make_hid(std::uint32_t block, std::uint32_t index, bool wide_hids);

struct BthRecord {
  Bytes key;
  Bytes data;
};

// Records per leaf and per index allocation (0: as many as one allocation of
// 3580 bytes holds), so that index levels appear with few records.
// How each allocation of a BTH lists its records: by key, as the format
// wants, or as some writers store them: in reverse, or with its last record
// written twice (the copy's data the same, or its first byte changed).
enum class KeyOrder { Ascending, Reversed, Repeated, RepeatedDiffering };

struct BthShape {
  std::size_t leaf_records = 0;
  std::size_t index_records = 0;
  KeyOrder order = KeyOrder::Ascending;
};

// Writes a BTH into the heap and returns the HID of its header. Records are
// sorted by their keys as little-endian numbers; a repeated key is a misuse.
std::uint32_t write_bth(Heap& heap, std::uint8_t key_size, std::uint8_t entry_size, std::vector<BthRecord> records,
                        BthShape shape = {});

}  // namespace pstb
