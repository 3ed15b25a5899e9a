/*
 * Allocations are appended to the newest block until one does not fit; that block is then closed,
 * its fill level noted, and the next one opened. Blocks can reach the writer out of number order,
 * since some wait for later levels, so written_ is indexed by block number. The B-tree builder
 * works on top of this: it allocates leaves, then index levels over them, and last patches a
 * header allocated beforehand. The root and any patches must be in place before finish, which
 * renders what is left and gives the block list away.
 */
#include "ltp/heap.h"

#include <algorithm>

#include "pst/format/le.h"
#include "pst/format/ltp/bth.h"
#include "pst/format/ltp/heap.h"

namespace pst::writer {
namespace {

constexpr std::size_t kBlockLimit = 8176;
constexpr std::size_t kMaxAllocationsPerBlock = 0x7FF;  // 11 bits of index

// Block 0 has 2 bytes of map offset, 2 of signatures, 4 of root and 4 for eight levels, 12 in all.
// Blocks 8, 136, 264 and so on have the map offset and 128 levels of 4 bits: 2 + 64 = 66.
std::size_t header_size(std::size_t n) {
  if (n == 0) return 12;
  return n >= 8 && n % 128 == 8 ? 66 : 2;
}

// A block's size once finished: header, data, an even page map offset,
// then cAlloc, cFree and the cAlloc + 1 offsets.
std::size_t finished_size(std::size_t n, std::size_t data, std::size_t allocations) {
  // Two allocations of 3580 bytes in block 1 end at 2 + 7160 = 7162, already even, so the finished
  // size is 7162 + 4 + 6 = 7172.
  const std::size_t map = (header_size(n) + data + 1) / 2 * 2;
  return map + 4 + 2 * (allocations + 1);
}

// MS-PST's fill levels: how much room a block still has, in 16 steps.
std::uint8_t fill_level(std::size_t size) {
  // The min keeps the subtraction from wrapping. A size of 7172 leaves 1004 bytes, and the first
  // step that reaches is 768, so the level is 7.
  const std::size_t room = kBlockLimit - std::min(size, kBlockLimit);
  constexpr std::size_t kSteps[] = {3584, 2560, 2048, 1792, 1536, 1280, 1024, 768, 512, 256, 128, 64, 32, 16, 8};
  std::uint8_t level = 0;
  for (std::size_t step : kSteps) {
    if (room >= step) return level;
    ++level;
  }
  return 15;
}

bool holds_levels(std::size_t n) { return n == 0 || header_size(n) == 66; }

}  // namespace

tl::expected<std::uint32_t, WriterError> HeapBuilder::allocate(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxAllocation) return tl::unexpected(WriterError(writer_err::BlockTooLarge{bytes.size()}));
  const std::size_t n = written_.size();
  const Block* current = n == 0 ? nullptr : &pending_.at(n - 1);
  // Measured as if the bytes and their map entry were already in, so a finished block stays within
  // the limit. With no block yet, the null test stops the expression before n - 1 is used.
  const bool fits =
      current != nullptr && current->offsets.size() < kMaxAllocationsPerBlock &&
      finished_size(n - 1, current->data.size() + bytes.size(), current->offsets.size() + 1) <= kBlockLimit;
  if (!fits) {
    // The block number has to fit the upper 16 bits of an HID.
    if (n >= 0xFFFF) return tl::unexpected(WriterError(writer_err::StreamTooLarge{n * kBlockLimit}));
    if (n > 0) {
      // This must precede the new entry in written_, whose last element close_current takes as the
      // block to close.
      if (auto closed = close_current(); !closed) return tl::unexpected(closed.error());
    }
    // Filled to near the limit before it goes: grown once, not by doubling.
    pending_.emplace(n, Block{}).first->second.data.reserve(kBlockLimit);
    written_.push_back({0, 0});
  }
  const std::size_t at = written_.size() - 1;
  Block& block = pending_.at(at);
  block.offsets.push_back(static_cast<std::uint16_t>(block.data.size()));
  block.data.insert(block.data.end(), bytes.begin(), bytes.end());
  const auto index = static_cast<std::uint32_t>(block.offsets.size());
  // Indexes count from 1 and the low five bits stay zero: the first allocation of block 0 is 0x20,
  // the third of block 2 is 0x20060.
  return (static_cast<std::uint32_t>(at) << 16) | (index << 5);
}

// The last block is full: its level is known, and it goes out unless its
// header waits for levels; a levels block whose 128 blocks are all closed
// goes out with it.
tl::expected<void, WriterError> HeapBuilder::close_current() {
  const std::size_t n = written_.size() - 1;
  const Block& block = pending_.at(n);
  // One level is pushed per block in number order, so levels_[n] belongs to block n.
  levels_.push_back(fill_level(finished_size(n, block.data.size(), block.offsets.size())));
  if (!holds_levels(n)) {
    if (auto w = write(n); !w) return w;
  }
  // Closing block 135 releases block 8, whose header covers 8 to 135; closing 263 releases 136.
  // Block 0 is not released here, as its root and patches may still change.
  if (n >= 8 + 127 && (n - 8 - 127) % 128 == 0) return write(n - 127);
  return {};
}

tl::expected<void, WriterError> HeapBuilder::write(std::size_t n) {
  auto at = pending_.find(n);
  const Bytes bytes = render(n, at->second);
  auto bid = writer_.block(bytes, false);
  if (!bid) return tl::unexpected(bid.error());
  written_[n] = {*bid, bytes.size()};
  pending_.erase(at);
  return {};
}

Bytes HeapBuilder::render(std::size_t n, const Block& block) const {
  auto put_levels = [&](Bytes& b, std::size_t at, std::size_t first, std::size_t count) {
    // The even entry goes in the low half of the byte, so levels 15 and 7 give 0x7F. Levels not
    // known stay zero.
    for (std::size_t i = 0; i < count && first + i < levels_.size(); ++i)
      b[at + i / 2] |= static_cast<std::uint8_t>(levels_[first + i] << (4 * (i % 2)));
  };
  const std::size_t h = header_size(n);
  const std::size_t map = (h + block.data.size() + 1) / 2 * 2;
  Bytes b(map + 4 + 2 * (block.offsets.size() + 1), 0);
  put_u16(b, 0, static_cast<std::uint16_t>(map));
  if (n == 0) {
    b[2] = kHeapSignature;
    b[3] = client_signature_;
    put_u32(b, 4, root_);
    put_levels(b, 8, 0, 8);
  } else if (h == 66) {
    put_levels(b, 2, n, 128);
  }
  std::copy(block.data.begin(), block.data.end(), b.begin() + static_cast<std::ptrdiff_t>(h));
  put_u16(b, map, static_cast<std::uint16_t>(block.offsets.size()));
  put_u16(b, map + 2, 0);
  for (std::size_t i = 0; i < block.offsets.size(); ++i)
    put_u16(b, map + 4 + 2 * i, static_cast<std::uint16_t>(h + block.offsets[i]));
  // The extra offset marks the end of the last allocation; an allocation's length is the next
  // offset less its own.
  put_u16(b, map + 4 + 2 * block.offsets.size(), static_cast<std::uint16_t>(h + block.data.size()));
  return b;
}

tl::expected<std::vector<WrittenBlock>, WriterError> HeapBuilder::finish() {
  if (written_.empty()) {
    pending_.emplace(0, Block{});
    written_.push_back({0, 0});
  }
  const Block& last = pending_.at(written_.size() - 1);
  // The last block's level has to be known before the loop, because the waiting headers rendered
  // there may include it.
  levels_.push_back(fill_level(finished_size(written_.size() - 1, last.data.size(), last.offsets.size())));
  while (!pending_.empty()) {
    if (auto w = write(pending_.begin()->first); !w) return tl::unexpected(w.error());
  }
  return std::move(written_);
}

void HeapBuilder::patch(std::uint32_t hid, std::span<const std::uint8_t> bytes) {
  // A block already written is no longer in pending_, and at would throw. The bytes must be no
  // longer than the allocation, or they would run into the next one.
  Block& block = pending_.at(hid >> 16);
  const std::size_t at = block.offsets.at(((hid >> 5) & 0x7FF) - 1);
  std::copy(bytes.begin(), bytes.end(), block.data.begin() + static_cast<std::ptrdiff_t>(at));
}

tl::expected<std::uint32_t, WriterError> reserve_bth_header(HeapBuilder& heap) {
  const Bytes room(8, 0);
  return heap.allocate(room);
}

tl::expected<void, WriterError> build_bth(HeapBuilder& heap, std::uint32_t header_hid, std::uint8_t key_size,
                                          std::uint8_t data_size, std::span<const std::uint8_t> records) {
  Bytes header = {kBthType, key_size, data_size, 0, 0, 0, 0, 0};
  std::uint32_t root = 0;
  if (!records.empty()) {
    // Leaves of as many records as an allocation holds, then index levels
    // of (first key, HID) until one allocation is left.
    std::size_t record = key_size + data_size;
    // The leaves are allocated from `records` as they stand; only the
    // (smaller) index levels are built here.
    std::span<const std::uint8_t> level = records;
    std::vector<std::uint8_t> index_level;
    std::uint8_t levels = 0;
    for (;;) {
      // With 8-byte records an allocation holds 447. A thousand of them make leaves of 447, 447
      // and 106, then one index allocation of three entries, so the header says one level.
      const std::size_t per = kMaxAllocation / record;
      const std::size_t count = level.size() / record;
      std::vector<std::uint8_t> parents;
      for (std::size_t i = 0; i < count; i += per) {
        const std::size_t n = std::min(per, count - i);
        auto hid = heap.allocate(std::span(level).subspan(i * record, n * record));
        if (!hid) return tl::unexpected(hid.error());
        const auto key = level.subspan(i * record, key_size);
        parents.insert(parents.end(), key.begin(), key.end());
        append_le(parents, *hid, 4);
      }
      // One allocation held the whole level, so parents has a single entry and its HID, just after
      // the key, is the root.
      if (count <= per) {
        root = read_u32_le(parents, key_size);
        break;
      }
      // The old level is last read above, so its storage may be replaced here; level is pointed at
      // the new bytes at once.
      index_level = std::move(parents);
      level = index_level;
      record = key_size + 4u;
      ++levels;
    }
    header[3] = levels;
  }
  put_u32(header, 4, root);
  // Done for an empty tree too, whose root and level count are zero.
  heap.patch(header_hid, header);
  return {};
}

}  // namespace pst::writer
