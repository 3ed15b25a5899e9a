// A small reading of builder output above the NDB level (data trees, subnode
// trees, heaps, BTHs, property and table contexts), for tests that check what
// a build wrote. It trusts its input: it is a test's eye, not a reader.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "pstb/file.h"
#include "pstb/heap.h"

namespace pstb::testing {

// Reads back what the builder wrote, from block IDs up to properties and table cells. data_blocks
// flattens a data tree and subnode_map a subnode tree; open_ltp joins both into an LtpView, whose
// blocks serve as the heap's blocks. read_pc and read_tc start at the heap's root HID, use
// bth_records to walk the B-trees, and resolve HNIDs to a heap allocation or a subnode's data. An
// LtpView points to its BuiltFile and heap views point into their HeapView, so both must outlive
// what was taken from them.
inline std::vector<Bytes> data_blocks(const BuiltFile& f, std::uint64_t bid) {
  // Bit 1 of a BID marks an internal block; without it the block is data and forms the whole list.
  if (!(bid & 2)) return {f.plain(bid)};
  const Bytes x = f.plain(bid);
  std::vector<Bytes> out;
  // The entry count is at offset 2 and the child BIDs start at 8. Children may be internal
  // themselves, so recursion covers XXBLOCKs and XBLOCKs alike and keeps file order.
  for (std::uint16_t i = 0; i < get_u16(x, 2); ++i)
    for (auto& b : data_blocks(f, get_u64(x, 8 + 8 * i))) out.push_back(std::move(b));
  return out;
}

inline Bytes joined(const std::vector<Bytes>& blocks) {
  Bytes out;
  for (const auto& b : blocks) append(out, b);
  return out;
}

// Collects one node's direct subnodes by NID. A nested subnode tree is kept as a BID in its
// SubnodeRef and is not followed. BID 0 means no subnodes.
inline std::map<std::uint32_t, SubnodeRef> subnode_map(const BuiltFile& f, std::uint64_t bid) {
  std::map<std::uint32_t, SubnodeRef> out;
  if (bid == 0) return out;
  const Bytes b = f.plain(bid);
  for (std::uint16_t i = 0; i < get_u16(b, 2); ++i) {
    // Level 0 is an SLBLOCK with 24-byte entries: NID, data BID, subnode BID. Otherwise it is an
    // SIBLOCK with 16-byte entries, whose second field is the BID of a child block.
    if (b[1] == 0) {
      const auto nid = static_cast<std::uint32_t>(get_u64(b, 8 + 24 * i));
      out[nid] = {nid, get_u64(b, 16 + 24 * i), get_u64(b, 24 + 24 * i)};
    } else {
      for (auto& [k, v] : subnode_map(f, get_u64(b, 16 + 16 * i))) out[k] = v;
    }
  }
  return out;
}

struct HeapView {
  std::vector<Bytes> blocks;
  bool wide = false;

  std::uint8_t client() const { return blocks[0][3]; }
  std::uint32_t root() const { return get_u32(blocks[0], 4); }
  // Splits a HID into block number and 1-based allocation index. Index 1 reads the offsets at map
  // + 4 and map + 6, just after the two counts; index 0 names no allocation. For example, 0x10020
  // is block 1, index 1 in the narrow form. The result is a view into blocks, not a copy.
  ByteView at(std::uint32_t hid) const {
    const std::uint32_t index = wide ? (hid >> 5) & 0x3FFF : (hid >> 5) & 0x7FF;
    const Bytes& b = blocks.at(wide ? hid >> 19 : hid >> 16);
    const std::uint16_t map = get_u16(b, 0);
    const std::uint16_t begin = get_u16(b, map + 2 + 2 * index), end = get_u16(b, map + 4 + 2 * index);
    return ByteView(b).subspan(begin, end - begin);
  }
};

// Walks depth first from left to right, so records come back in stored order; nothing is sorted
// here, which lets tests check the builder's order.
inline std::vector<BthRecord> bth_records(const HeapView& heap, std::uint32_t header, int* levels = nullptr) {
  const ByteView h = heap.at(header);
  const std::uint8_t key = h[1], entry = h[2];
  if (levels) *levels = h[3];
  std::vector<BthRecord> out;
  auto walk = [&](auto& self, std::uint32_t hid, int level) -> void {
    const ByteView a = heap.at(hid);
    // Index records are a key and a 4-byte child HID, leaf records a key and the data. A property
    // context has 2-byte keys and 6-byte data: 6 bytes per index record, 8 per leaf record.
    const std::size_t size = key + (level ? 4u : entry);
    for (std::size_t at = 0; at < a.size(); at += size) {
      if (level) {
        self(self, get_u32(a, at + key), level - 1);
      } else {
        out.push_back(
            {Bytes(a.begin() + at, a.begin() + at + key), Bytes(a.begin() + at + key, a.begin() + at + size)});
      }
    }
  };
  // A root HID of 0 is an empty tree; the index levels come from byte 3 of the header.
  if (get_u32(h, 4)) walk(walk, get_u32(h, 4), h[3]);
  return out;
}

// The node named by data and subnode BIDs, opened as a heap.
struct LtpView {
  HeapView heap;
  std::map<std::uint32_t, SubnodeRef> subnodes;
  const BuiltFile* file = nullptr;

  // The bytes an HNID names: none for 0 or a missing subnode, a subnode's
  // data, or a heap allocation.
  Bytes value(std::uint32_t hnid) const {
    if (hnid == 0) return {};
    // Type bits that are not zero make the HNID a subnode's NID; a HID has zeros there.
    if (hnid & 0x1F) {
      auto it = subnodes.find(hnid);
      return it == subnodes.end() ? Bytes{} : joined(data_blocks(*file, it->second.bid_data));
    }
    const ByteView v = heap.at(hnid);
    return Bytes(v.begin(), v.end());
  }
};

inline LtpView open_ltp(const BuiltFile& f, std::uint64_t bid_data, std::uint64_t bid_sub) {
  return {{data_blocks(f, bid_data), f.info().wide_hids}, subnode_map(f, bid_sub), &f};
}

inline LtpView open_ltp(const BuiltFile& f, std::uint32_t nid) {
  const NodeRef& n = f.map.node(nid);
  return open_ltp(f, n.bid_data, n.bid_sub);
}

struct PcValue {
  std::uint16_t type = 0;
  std::uint32_t hnid = 0;  // dwValueHnid as stored
  Bytes bytes;             // the value: inline bytes or what the HNID names
};

// The types whose values fit the record's 4-byte field: 16-bit and 32-bit integers, 32-bit floats,
// error codes and booleans. Wider types store an HNID instead.
inline bool inline_type(std::uint16_t t) { return t == 0x2 || t == 0x3 || t == 0x4 || t == 0xA || t == 0xB; }

inline std::map<std::uint16_t, PcValue> read_pc(const LtpView& ltp) {
  std::map<std::uint16_t, PcValue> out;
  for (const auto& r : bth_records(ltp.heap, ltp.heap.root())) {
    PcValue v{get_u16(r.data, 0), get_u32(r.data, 2), {}};
    // Inline values come out as four bytes even for narrower types, so a boolean true is 01 00 00
    // 00.
    v.bytes = inline_type(v.type) ? le32(v.hnid) : ltp.value(v.hnid);
    out[get_u16(r.key, 0)] = v;
  }
  return out;
}

struct TcColumn {
  std::uint32_t tag;
  std::uint16_t offset;
  std::uint8_t width;
  std::uint8_t bit;
};

struct TcView {
  Bytes info;  // TCINFO
  std::vector<TcColumn> columns;
  std::vector<std::uint32_t> row_ids;  // by position in the Row Matrix
  std::vector<Bytes> rows;
  std::map<std::uint32_t, std::uint32_t> index;  // row ID -> position
  std::vector<Bytes> matrix_blocks;

  // Four offsets within a row: the end of the 8- and 4-byte cells, of the 2-byte cells, of the
  // 1-byte cells, and of the existence bitmap. The last is also the row size.
  std::uint16_t ends(int i) const { return get_u16(info, 2 + 2 * i); }
  const TcColumn* column(std::uint32_t tag) const {
    for (const auto& c : columns)
      if (c.tag == tag) return &c;
    return nullptr;
  }
  // The cell's bytes as stored, or none when its existence bit is clear.
  std::optional<Bytes> cell(std::size_t row, std::uint32_t tag) const {
    const TcColumn* c = column(tag);
    const Bytes& r = rows.at(row);
    // The bitmap starts where the 1-byte cells end and counts from the top bit of each byte:
    // column bit 9 is mask 0x40 in its second byte.
    if (!c || !(r[ends(2) + c->bit / 8] & (0x80 >> (c->bit % 8)))) return std::nullopt;
    return Bytes(r.begin() + c->offset, r.begin() + c->offset + c->width);
  }
};

inline TcView read_tc(const LtpView& ltp) {
  TcView t;
  const ByteView info = ltp.heap.at(ltp.heap.root());
  t.info.assign(info.begin(), info.end());
  for (std::uint8_t i = 0; i < info[1]; ++i)
    t.columns.push_back({get_u32(info, 22 + 8 * i), get_u16(info, 26 + 8 * i), info[28 + 8 * i], info[29 + 8 * i]});
  const std::uint16_t size = t.ends(3);
  const std::uint32_t hnid_rows = get_u32(info, 14);
  // A matrix in a subnode may span blocks; one in the heap is a single allocation, treated as one
  // block. Zero means there are no rows.
  if (hnid_rows & 0x1F) {
    t.matrix_blocks = data_blocks(*ltp.file, ltp.subnodes.at(hnid_rows).bid_data);
  } else if (hnid_rows) {
    const ByteView rows = ltp.heap.at(hnid_rows);
    t.matrix_blocks.emplace_back(rows.begin(), rows.end());
  }
  // Rows do not cross blocks, so each block is cut up separately and a tail shorter than a row is
  // skipped. A row size of 0 yields no rows and avoids an endless loop.
  for (const auto& b : t.matrix_blocks)
    for (std::size_t at = 0; size && at + size <= b.size(); at += size) {
      t.rows.emplace_back(b.begin() + at, b.begin() + at + size);
      t.row_ids.push_back(get_u32(t.rows.back(), 0));
    }
  // The row index is a heap B-tree from row ID to row position. It is kept apart from row_ids so
  // that tests can compare the two.
  for (const auto& r : bth_records(ltp.heap, get_u32(info, 10))) t.index[get_u32(r.key, 0)] = get_u32(r.data, 0);
  return t;
}

}  // namespace pstb::testing
