// Blocks and the trees over them: data blocks (encoded as the file says),
// data trees (XBLOCK, XXBLOCK) for data past one block, subnode trees
// (SLBLOCK, SIBLOCK), and the block index entries of all of them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ndb/output.h"
#include "pst/writer/encoding.h"
#include "pst/writer/spool.h"

namespace pst::writer {

struct BlockRecord {  // one block index entry
  std::uint64_t bid;
  std::uint64_t ib;
  std::uint16_t cb;

  static constexpr std::size_t kSpooled = 18;  // its size in a spool
  void put(std::span<std::uint8_t> to) const;
  [[nodiscard]] static BlockRecord from(std::span<const std::uint8_t> spooled);
};

struct SubnodeRecord {
  std::uint32_t nid;
  std::uint64_t bid_data;
  std::uint64_t bid_sub;
};

inline constexpr std::size_t kMaxBlockData = 8176;
inline constexpr std::size_t kXBlockEntries = (kMaxBlockData - 8) / 8;  // 1021
inline constexpr std::size_t kSlEntries = (kMaxBlockData - 8) / 24;     // 340
inline constexpr std::size_t kSiEntries = (kMaxBlockData - 8) / 16;     // 510
inline constexpr std::size_t kMaxSubnodes = kSlEntries * kSiEntries;    // 173,400

// Permutes a block's data in place, as the file's encoding asks.
void permute_block(std::span<std::uint8_t> data) noexcept;

struct WrittenBlock {
  std::uint64_t bid;
  std::uint64_t size;  // its plain bytes
};

// Blocks laid out on any thread, ahead of the writer that places them:
// each in the frame it will take in the file (data, padding, trailer), data
// blocks already encoded and signed with their CRC. Their BIDs count from
// the first; what depends on where they go is the placing writer's: each
// block's BID and signature, the BIDs internal blocks hold, and the CRC of
// those (BlockWriter::place).
struct StagedBlocks {
  struct Frame {
    std::uint64_t at;    // in `frames`
    std::uint32_t size;  // its allocation
    std::uint16_t cb;
    bool internal;
  };
  Bytes frames;
  std::vector<Frame> list;
};

class BlockWriter {
 public:
  // The block index entries go to `records` as the blocks are written.
  BlockWriter(Output& out, Encoding encoding, Spool records)
      : out_(&out), layout_(out.layout()), encoding_(encoding), records_(std::move(records)) {}
  // Blocks laid out in `staged`, for a writer over an output to place.
  BlockWriter(StagedBlocks& staged, Encoding encoding, const PageLayout& layout)
      : staged_(&staged), layout_(layout), encoding_(encoding) {}

  // One block of at most 8176 bytes; external data is encoded.
  [[nodiscard]] tl::expected<std::uint64_t, WriterError> block(std::span<const std::uint8_t> data, bool internal);
  // Data of any length cut into full blocks: one block, or a data tree.
  [[nodiscard]] tl::expected<std::uint64_t, WriterError> stream(std::span<const std::uint8_t> data);
  // Data already cut into blocks (a heap's, a Row Matrix's), in order.
  [[nodiscard]] tl::expected<std::uint64_t, WriterError> blocks(std::span<const Bytes> blocks);
  // Blocks written already, in data order: the one block, or a data tree.
  [[nodiscard]] tl::expected<std::uint64_t, WriterError> tree(std::span<const WrittenBlock> children);
  // A subnode tree of `entries`, ascending by NID; 0 when there are none.
  [[nodiscard]] tl::expected<std::uint64_t, WriterError> subnodes(std::span<const SubnodeRecord> entries);

  // Places blocks staged elsewhere, in their order, as if written here one
  // by one: the same BIDs, offsets and bytes. Answers what is added to a
  // staged BID to make it the placed one. The output writes the frames
  // from where they lie, and holds `staged` until it has.
  [[nodiscard]] tl::expected<std::uint64_t, WriterError> place(std::shared_ptr<StagedBlocks> staged);

  // Every block's index entry so far, ascending by BID: they are given out
  // in order.
  [[nodiscard]] std::uint64_t record_count() const noexcept { return count_; }
  [[nodiscard]] Spool& records() noexcept { return *records_; }
  [[nodiscard]] std::uint64_t next_bid() const noexcept { return next_index_ << 2; }

 private:
  [[nodiscard]] tl::expected<void, WriterError> record(std::uint64_t bid, std::uint64_t ib, std::uint16_t cb);

  Output* out_ = nullptr;           // the file written to; or
  StagedBlocks* staged_ = nullptr;  // the frames laid out for one
  PageLayout layout_;
  Encoding encoding_;
  std::uint64_t next_index_ = 1;
  std::optional<Spool> records_;  // an output's
  std::uint64_t count_ = 0;
};

}  // namespace pst::writer
