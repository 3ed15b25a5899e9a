// Hand-made files with blocks, for the tests of blocks, data trees and
// subnode trees: blocks are laid out with sound trailers, the block and node
// B-trees are made to index them, and the image opens as a `PstFile`.
// Every derived field is filled in; a test damages the bytes afterwards.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "hand_built.h"
#include "pst/format/ndb/block.h"
#include "pst/format/ndb/crypt.h"
#include "pst/format/ndb/pst_file.h"

namespace pst::testing {

using Bytes = std::vector<std::uint8_t>;

// Stored bytes from plain ones: the inverse of decoding (cyclic is its own).
inline Bytes encode_block_data(std::uint8_t method, std::uint64_t bid, Bytes plain) {
  if (method == kCryptPermute) {
    Bytes table(256);
    for (int i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>(i);
    decode_block_data(kCryptPermute, 0, table);
    Bytes inverse(256);
    for (int i = 0; i < 256; ++i) inverse[table[i]] = static_cast<std::uint8_t>(i);
    for (auto& b : plain) b = inverse[b];
  } else if (method == kCryptCyclic) {
    decode_block_data(kCryptCyclic, bid, plain);
  }
  return plain;
}

// Writes `stored` at ib and a sound trailer at the end of its allocation;
// returns the trailer's offset. `image` must hold the allocation.
inline std::uint64_t write_block(Bytes& image, const PageLayout& layout, std::uint64_t bid, std::uint64_t ib,
                                 const Bytes& stored, std::optional<std::uint16_t> inflated = std::nullopt) {
  const auto cb = static_cast<std::uint16_t>(stored.size());
  std::copy(stored.begin(), stored.end(), image.begin() + static_cast<std::ptrdiff_t>(ib));
  const std::uint64_t trailer = ib + block_allocation_size(cb, layout) - layout.trailer_size;
  put_u16(image, trailer, cb);
  put_u16(image, trailer + 2, block_signature(ib, bid));
  put_u32(image, trailer + 4, pst_crc32(stored));
  put_u64(image, trailer + 8, bid);
  if (layout.trailer_has_inflated_size) put_u16(image, trailer + 18, inflated.value_or(cb));
  return trailer;
}

struct SlEntry {
  std::uint64_t nid;
  std::uint64_t bid_data;
  std::uint64_t bid_sub = 0;
};

struct SiEntry {
  std::uint64_t nid;
  std::uint64_t bid;
};

// The bytes of internal blocks.
inline Bytes xblock_bytes(std::uint8_t level, std::uint32_t total, const std::vector<std::uint64_t>& children) {
  Bytes b(8 + 8 * children.size());
  b[0] = 0x01;
  b[1] = level;
  put_u16(b, 2, static_cast<std::uint16_t>(children.size()));
  put_u32(b, 4, total);
  for (std::size_t i = 0; i < children.size(); ++i) put_u64(b, 8 + 8 * i, children[i]);
  return b;
}

inline Bytes slblock_bytes(const std::vector<SlEntry>& entries) {
  Bytes b(8 + 24 * entries.size());
  b[0] = 0x02;
  put_u16(b, 2, static_cast<std::uint16_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    put_u64(b, 8 + 24 * i, entries[i].nid);
    put_u64(b, 16 + 24 * i, entries[i].bid_data);
    put_u64(b, 24 + 24 * i, entries[i].bid_sub);
  }
  return b;
}

inline Bytes siblock_bytes(const std::vector<SiEntry>& entries) {
  Bytes b(8 + 16 * entries.size());
  b[0] = 0x02;
  b[1] = 1;
  put_u16(b, 2, static_cast<std::uint16_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    put_u64(b, 8 + 16 * i, entries[i].nid);
    put_u64(b, 16 + 16 * i, entries[i].bid);
  }
  return b;
}

// A byte source that counts its reads.
class CountingSource final : public ReadAt {
 public:
  CountingSource(Bytes bytes, int* reads) : inner_(std::move(bytes)), reads_(reads) {}
  Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
    ++*reads_;
    return inner_.read_at(offset, buffer);
  }
  std::uint64_t len() const noexcept override { return inner_.len(); }

 private:
  MemorySource inner_;
  int* reads_;
};

class NdbImage {
 public:
  explicit NdbImage(std::uint16_t version = 36, std::uint8_t crypt = kCryptNone)
      : version_(version), crypt_(crypt), layout_(version == 36 ? kLargePageLayout : kSmallPageLayout) {}

  const PageLayout& layout() const { return layout_; }

  // A data block of `plain` bytes, stored encoded; returns its BID.
  std::uint64_t data(const Bytes& plain) {
    const std::uint64_t bid = next_bid(false);
    put(bid, encode_block_data(crypt_, bid, plain));
    return bid;
  }
  std::uint64_t xblock(std::uint8_t level, std::uint32_t total, const std::vector<std::uint64_t>& children) {
    return internal(xblock_bytes(level, total, children));
  }
  std::uint64_t slblock(const std::vector<SlEntry>& entries) { return internal(slblock_bytes(entries)); }
  std::uint64_t siblock(const std::vector<SiEntry>& entries) { return internal(siblock_bytes(entries)); }
  std::uint64_t internal(const Bytes& bytes) {
    const std::uint64_t bid = next_bid(true);
    put(bid, bytes);
    return bid;
  }
  // A block stored as given under `bid`, its inflated size as given. Its
  // block index entry holds `refs` in the 16 bits after cb, where libpst
  // reads the inflated size of a 4 KiB-page block.
  void put(std::uint64_t bid, Bytes stored, std::optional<std::uint16_t> inflated = std::nullopt,
           std::uint16_t refs = 2) {
    blocks_[bid] = {std::move(stored), inflated, refs};
  }

  void node(std::uint32_t nid, std::uint64_t bid_data, std::uint64_t bid_sub = 0) {
    nodes_[nid] = {bid_data, bid_sub};
  }

  // Lays the file out: blocks first, then the B-tree pages, then the header.
  Bytes bytes() {
    trailers_.clear();
    const std::uint64_t page = layout_.page_size;
    std::uint64_t at = version_ == 36 ? 0x23000 : 0x4600;  // after the first allocation map
    std::vector<std::pair<std::uint64_t, BlockEntry>> placed;
    for (const auto& [bid, block] : blocks_) {
      const auto cb = static_cast<std::uint16_t>(block.stored.size());
      placed.push_back({bid, BlockEntry{.bid = bid, .ib = at, .cb = cb, .ref_count = block.refs}});
      at += block_allocation_size(cb, layout_);
    }
    at = (at + page - 1) / page * page;
    std::vector<Entry> node_entries, block_entries;
    for (const auto& [nid, n] : nodes_) node_entries.push_back(testing::node(nid, n.first, n.second));
    for (const auto& [bid, e] : placed) block_entries.push_back(testing::block(bid, e.ib, e.cb, e.ref_count));
    const std::uint64_t pages_at = at;
    const std::uint64_t size = pages_at + page * (pages_for(node_entries, 32) + pages_for(block_entries, 24));

    Image image(version_, size);
    for (const auto& [bid, e] : placed) {
      const Block& b = blocks_.at(bid);
      trailers_[bid] = write_block(image.bytes(), layout_, bid, e.ib, b.stored, b.inflated);
    }
    std::uint64_t next_page = pages_at;
    image.fields().nbt = put_tree(image, next_page, kNodeBTreePage, node_entries, 32, 0x1000);
    image.fields().bbt = put_tree(image, next_page, kBlockBTreePage, block_entries, 24, 0x2000);
    image.fields().crypt = crypt_;
    image.seal_header();
    return std::move(image.bytes());
  }

  // Where the trailer of a block lies in the last image `bytes` made.
  std::uint64_t trailer(std::uint64_t bid) const { return trailers_.at(bid); }

  static Result<PstFile> open(Bytes bytes, const OpenOptions& options = make_open_options()) {
    return PstFile::open(std::make_unique<MemorySource>(std::move(bytes)), options);
  }
  Result<PstFile> open(const OpenOptions& options = make_open_options()) { return open(bytes(), options); }

 private:
  struct Block {
    Bytes stored;
    std::optional<std::uint16_t> inflated;
    std::uint16_t refs = 2;
  };

  std::uint64_t next_bid(bool internal) {
    bid_counter_ += 4;
    return bid_counter_ | (internal ? 2 : 0);
  }

  std::size_t per_page(std::size_t entry_size) const { return layout_.btree_entry_area / entry_size; }
  std::size_t pages_for(const std::vector<Entry>& entries, std::size_t leaf_size) const {
    const std::size_t leaves = std::max<std::size_t>(1, (entries.size() + per_page(leaf_size) - 1) / per_page(leaf_size));
    return leaves == 1 ? 1 : leaves + 1;
  }

  // One leaf, or a root of level 1 over as many leaves as the entries need.
  Bref put_tree(Image& image, std::uint64_t& next_page, std::uint8_t type, const std::vector<Entry>& entries,
                std::size_t leaf_size, std::uint64_t page_bid) {
    const std::size_t room = per_page(leaf_size);
    if (entries.size() <= room) {
      const Bref root{page_bid, next_page};
      image.put_page(next_page, {.type = type, .bid = page_bid, .entries = entries});
      next_page += layout_.page_size;
      return root;
    }
    std::vector<Entry> children;
    for (std::size_t first = 0; first < entries.size(); first += room) {
      const std::size_t end = std::min(entries.size(), first + room);
      const Bref leaf{page_bid + 4 * (children.size() + 1), next_page};
      image.put_page(leaf.ib, {.type = type, .bid = leaf.bid,
                               .entries = std::vector<Entry>(entries.begin() + first, entries.begin() + end)});
      next_page += layout_.page_size;
      children.push_back(child(first == 0 ? 0 : entries[first].a, leaf));
    }
    const Bref root{page_bid, next_page};
    image.put_page(next_page, {.type = type, .level = 1, .bid = page_bid, .entries = children});
    next_page += layout_.page_size;
    return root;
  }

  std::uint16_t version_;
  std::uint8_t crypt_;
  PageLayout layout_;
  std::uint64_t bid_counter_ = 0;
  std::map<std::uint64_t, Block> blocks_;
  std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> nodes_;
  std::map<std::uint64_t, std::uint64_t> trailers_;
};

}  // namespace pst::testing
