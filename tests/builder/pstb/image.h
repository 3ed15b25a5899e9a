// File images laid out by hand, a structure at a time, for the unit tests of
// the header, the B-tree pages, blocks, data trees and subnode trees: where
// `build` chooses every offset, a test here places each page and block itself
// and damages the bytes afterwards. Every derived field (CRCs, signatures,
// counts, trailers) is filled in unless a test overrides it. The byte layouts
// are the ones pstb/ndb.h draws.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "pstb/bytes.h"
#include "pstb/crypt.h"
#include "pstb/layout.h"
#include "pstb/ndb.h"

namespace pstb {

inline constexpr std::uint64_t kHeaderBytes = 564;
inline constexpr std::uint8_t kPageBbt = 0x80;  // ptypeBBT
inline constexpr std::uint8_t kPageNbt = 0x81;  // ptypeNBT

// A BREF: a BID and the offset it lies at.
struct Ref {
  std::uint64_t bid = 0;
  std::uint64_t ib = 0;
};

struct HeaderFields {
  std::uint32_t magic = 0x4E444221;
  std::uint16_t client = 0x4D53;
  std::uint16_t version = 23;
  std::uint16_t client_version = 19;
  std::uint64_t file_eof = 0x8000;
  std::uint64_t amap_last = 0x4400;
  Ref nbt{0x10, 0x5000};
  Ref bbt{0x14, 0x5200};
  std::uint8_t amap_valid = 2;
  std::uint8_t sentinel = 0x80;
  std::uint8_t crypt = 1;
  std::optional<std::uint32_t> crc_partial;  // computed unless set
  std::optional<std::uint32_t> crc_full;
};

Bytes make_header(const HeaderFields& f);

// One entry of a B-tree page, as three u64 and an optional u32 at +24.
struct PageEntry {
  std::uint64_t a = 0;  // key / nid / bid
  std::uint64_t b = 0;  // child bid / bidData / ib
  std::uint64_t c = 0;  // child ib / bidSub / cb | cRef << 16
  std::uint32_t d = 0;  // nidParent
};

PageEntry btree_child(std::uint64_t key, Ref ref);
PageEntry nbt_entry(std::uint32_t nid, std::uint64_t bid_data, std::uint64_t bid_sub = 0, std::uint32_t parent = 0);
PageEntry bbt_entry(std::uint64_t bid, std::uint64_t ib, std::uint16_t cb, std::uint16_t refs = 2);

struct PageSpec {
  std::optional<std::uint8_t> entry_size = std::nullopt;  // 32 on node leaves, 24 elsewhere
  std::optional<std::uint16_t> max_entries = std::nullopt;
  std::uint8_t type = kPageNbt;
  std::uint8_t level = 0;
  std::uint64_t bid = 0;
  std::vector<PageEntry> entries = {};
};

// A header and pages at chosen offsets in a zeroed file of `size` bytes.
class Image {
 public:
  explicit Image(std::uint16_t version = 23, std::uint64_t size = 0x8000);

  const LayoutInfo& layout() const { return layout_; }
  Bytes& bytes() { return bytes_; }
  HeaderFields& fields() { return fields_; }
  void seal_header();

  // Lays out a page at `offset` with its counts, trailer, signature and CRC.
  void put_page(std::uint64_t offset, const PageSpec& spec);
  // Recomputes a page's CRC after a test changed its bytes.
  void reseal_page(std::uint64_t offset);

 private:
  const LayoutInfo& layout_;
  Bytes bytes_;
  HeaderFields fields_;
};

// Writes `stored` at ib and a sound trailer at the end of its allocation;
// returns the trailer's offset. `image` must hold the allocation.
std::uint64_t write_block(Bytes& image, const LayoutInfo& layout, std::uint64_t bid, std::uint64_t ib, ByteView stored,
                          std::optional<std::uint16_t> inflated = std::nullopt);

// Blocks and nodes laid into a file of one or two B-tree levels: blocks
// first, then the B-tree pages, then the header.
class NdbImage {
 public:
  explicit NdbImage(std::uint16_t version = 36, std::uint8_t crypt = 0);

  const LayoutInfo& layout() const { return layout_; }

  // A data block of `plain` bytes, stored encoded; returns its BID.
  std::uint64_t data(const Bytes& plain);
  std::uint64_t xblock(std::uint8_t level, std::uint32_t total, const std::vector<std::uint64_t>& children);
  std::uint64_t slblock(const std::vector<SlEntry>& entries);
  std::uint64_t siblock(const std::vector<SiEntry>& entries);
  std::uint64_t internal(const Bytes& bytes);
  // A block stored as given under `bid`, its inflated size as given. Its
  // block index entry holds `refs` in the 16 bits after cb, where libpst
  // reads the inflated size of a 4 KiB-page block.
  void put(std::uint64_t bid, Bytes stored, std::optional<std::uint16_t> inflated = std::nullopt,
           std::uint16_t refs = 2);
  void node(std::uint32_t nid, std::uint64_t bid_data, std::uint64_t bid_sub = 0);

  Bytes bytes();
  // Where the trailer of a block lies in the last image `bytes` made.
  std::uint64_t trailer(std::uint64_t bid) const { return trailers_.at(bid); }

 private:
  struct Block {
    Bytes stored;
    std::optional<std::uint16_t> inflated;
    std::uint16_t refs = 2;
  };

  std::uint64_t next_bid(bool internal);
  std::size_t per_page(std::size_t entry_size) const { return layout_.btree_entry_area / entry_size; }
  std::size_t pages_for(std::size_t entries, std::size_t leaf_size) const;
  Ref put_tree(Image& image, std::uint64_t& next_page, std::uint8_t type, const std::vector<PageEntry>& entries,
               std::size_t leaf_size, std::uint64_t page_bid) const;

  std::uint16_t version_;
  std::uint8_t crypt_;
  const LayoutInfo& layout_;
  std::uint64_t bid_counter_ = 0;
  std::map<std::uint64_t, Block> blocks_;
  std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> nodes_;
  std::map<std::uint64_t, std::uint64_t> trailers_;
};

}  // namespace pstb
