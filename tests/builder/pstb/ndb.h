// The NDB level of a PST or OST file, written front to back: blocks with their
// trailers (none, permute, cyclic; zlib streams in the 4 KiB layout), data trees,
// subnode trees, and at the end the two B-trees, the allocation maps and the
// header. Memory stays proportional to the number of blocks and nodes, never to
// the bytes written, so the same writer makes fixtures and gigabyte benchmarks.
//
// Header (Unicode, 564 bytes; fields the writer fills):
//   OFFSET SIZE DESCRIPTION
//        0    4 dwMagic "!BDN"
//        4    4 dwCRCPartial: CRC of [8, 479)
//        8    2 wMagicClient: "SM" (PST) or "SO" (OST)
//       10    2 wVer: 23 (512-byte pages) or 36 (4 KiB pages)
//       12    2 wVerClient: 19
//       14    2 bPlatformCreate, bPlatformAccess: 1, 1
//       24    8 bidUnused: 0
//       32    8 bidNextP: next page BID
//       40    4 dwUnique
//       44  128 rgnid[32]: last NID index given per NID type
//      180   72 ROOT: dwReserved, ibFileEof (184), ibAMapLast (192), cbAMapFree (200),
//               cbPMapFree (208), BREFNBT (216), BREFBBT (232), fAMapValid (248) = 2
//      256  128 rgbFM: 0xFF
//      384  128 rgbFP: 0xFF
//      512    1 bSentinel 0x80
//      513    1 bCryptMethod
//      516    8 bidNextB: next block BID
//      524    4 dwCRCFull: CRC of [8, 524)
//
// B-tree page (page_size bytes): entries from 0; at btree_entry_area the counts
// (512: cEnt, cEntMax, cbEnt, cLevel as u8; 4 KiB: cEnt, cEntMax as u16, then
// cbEnt, cLevel); at page_data_size the trailer: ptype, ptypeRepeat, wSig u16,
// dwCRC u32 of [0, page_data_size), bid u64 (4 KiB: 8 more bytes).
//   NBTENTRY (32): nid u64, bidData u64, bidSub u64, nidParent u32, padding u32
//   BBTENTRY (24): bid u64, ib u64, cb u16, cRef u16, padding u32
//   BTENTRY  (24): key u64, bid u64, ib u64
//
// Block: cb stored bytes, zero padding, then at the end of its aligned
// allocation the trailer: cb u16, wSig u16, dwCRC u32 of the stored bytes,
// bid u64 (4 KiB: u16 0, u16 inflated size, u32 0).
//   XBLOCK/XXBLOCK: btype 1, cLevel 1/2, cEnt u16, lcbTotal u32, BIDs u64...
//   SLBLOCK/SIBLOCK: btype 2, cLevel 0/1, cEnt u16, padding u32, then
//   SLENTRY (nid u64, bidData u64, bidSub u64) or SIENTRY (nid u64, bid u64)
//
// Allocation map page at first_amap + k * amap_span: one bit per
// block_alignment bytes of its span, most significant bit first; trailer type
// 0x84, wSig 0, bid = its own offset. In the 512-byte layout a PMap (0x83, all
// ones) follows every eighth AMap, and FMap (0x82) / FPMap (0x85) pages follow
// where MS-PST places them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pstb/bytes.h"
#include "pstb/crypt.h"
#include "pstb/layout.h"

namespace pstb {

enum class Client : std::uint16_t { Pst = 0x4D53, Ost = 0x4F53 };

// Whether a data block of the 4 KiB layout is stored as a zlib stream.
enum class Compression { Default, Never, Always, WhenSmaller };

// Where the bytes go: an in-memory buffer, or a file for large outputs.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::uint64_t offset, ByteView bytes) = 0;
  // The final length; bytes never written read as zero.
  virtual void finish(std::uint64_t size) = 0;
};

class MemorySink final : public Sink {
 public:
  void write(std::uint64_t offset, ByteView bytes) override;
  void finish(std::uint64_t size) override;
  Bytes bytes;
};

class FileSink final : public Sink {
 public:
  explicit FileSink(const std::string& path);  // creates or truncates; throws on failure
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  void write(std::uint64_t offset, ByteView bytes) override;
  void finish(std::uint64_t size) override;

 private:
  int fd_ = -1;
};

// The shape of a data tree. levels: -1 picks (one block alone, then an XBLOCK,
// then an XXBLOCK); 0, 1 or 2 forces it. fanout: blocks per XBLOCK (0: as many
// as fit), so an XXBLOCK of small XBLOCKs needs only a few blocks.
struct TreeShape {
  int levels = -1;
  std::size_t fanout = 0;
};

// The shape of a subnode tree: levels -1 picks, 0 forces one SLBLOCK, 1 an
// SIBLOCK over SLBLOCKs of `fanout` entries (0: as many as fit).
struct SubtreeShape {
  int levels = -1;
  std::size_t fanout = 0;
};

// The shape of the node or block B-tree: at most max_entries per page (0: as
// many as fit) and, when root_level is above the natural height, single-entry
// pages stacked on top until the root has that level.
struct BTreeShape {
  std::size_t max_entries = 0;
  int root_level = -1;
};

// A block written as given, named by the test. Bit 1 of the BID marks an
// internal block, which is never encoded.
struct RawBlock {
  std::uint64_t bid = 0;  // 0: the writer gives one
  bool internal = false;  // used when bid is 0
  Bytes data;             // plain bytes
  Compression compression = Compression::Default;
  std::optional<Bytes> stored;  // exactly these stored bytes (data then only sets the default inflated size)
  std::optional<std::uint16_t> inflated_size;  // the trailer's inflated size (4 KiB layout)
  std::uint16_t ref_count = 2;
};

struct SubnodeRef {
  std::uint32_t nid = 0;
  std::uint64_t bid_data = 0;
  std::uint64_t bid_sub = 0;
};

// The entries as the blocks hold them: NIDs are 64 bits on disk, so a test
// may set the half a reader must ignore.
struct SlEntry {
  std::uint64_t nid = 0;
  std::uint64_t bid_data = 0;
  std::uint64_t bid_sub = 0;
};

struct SiEntry {
  std::uint64_t nid = 0;  // lowest NID of the SLBLOCK
  std::uint64_t bid = 0;  // the SLBLOCK
};

// The bytes of internal blocks, for RawBlocks a test lays out by hand (a
// tree that names itself, entries out of order, a level out of place...).
// Counts and totals are written as given.
Bytes xblock_bytes(std::uint8_t level, std::uint32_t total, std::span<const std::uint64_t> bids);
Bytes slblock_bytes(std::span<const SlEntry> entries);
Bytes slblock_bytes(std::span<const SubnodeRef> entries);
Bytes siblock_bytes(std::span<const SiEntry> entries);

struct PageRef {
  std::uint64_t offset = 0;
  std::uint64_t bid = 0;
  std::uint8_t level = 0;
  std::uint16_t entries = 0;
};

struct BlockRef {
  std::uint64_t bid = 0;
  std::uint64_t offset = 0;    // start of the allocation
  std::uint16_t cb = 0;        // stored bytes
  std::uint16_t inflated = 0;  // plain bytes (the trailer's inflated size)
  std::uint64_t size = 0;      // aligned allocation, trailer included
  std::uint64_t trailer = 0;   // file offset of its trailer
  std::uint64_t entry = 0;     // file offset of its BBT leaf entry
  bool compressed = false;
};

struct NodeRef {
  std::uint32_t nid = 0;
  std::uint32_t parent = 0;
  std::uint64_t bid_data = 0;
  std::uint64_t bid_sub = 0;
  std::uint64_t entry = 0;  // file offset of its NBT leaf entry
};

struct MapPageRef {
  std::uint64_t offset = 0;
  std::uint8_t type = 0;  // 0x84 AMap, 0x83 PMap, 0x82 FMap, 0x85 FPMap
};

// Where every structure of a written file lies.
struct FileMap {
  std::uint64_t file_eof = 0;
  std::vector<std::vector<PageRef>> nbt;  // [level], left to right
  std::vector<std::vector<PageRef>> bbt;
  std::vector<BlockRef> blocks;  // ascending BID
  std::vector<NodeRef> nodes;    // ascending NID
  std::vector<MapPageRef> maps;  // ascending offset; AMaps and legacy maps

  const PageRef& nbt_root() const { return nbt.back().front(); }
  const PageRef& bbt_root() const { return bbt.back().front(); }
  const BlockRef& block(std::uint64_t bid) const;  // throws when absent
  const NodeRef& node(std::uint32_t nid) const;    // throws when absent
  const BlockRef* find_block(std::uint64_t bid) const;
  const NodeRef* find_node(std::uint32_t nid) const;
  std::vector<std::uint64_t> amaps() const;
};

struct WriterOptions {
  Client client = Client::Pst;
  Crypt crypt = Crypt::None;
  // Data blocks of the 4 KiB layout; Default means Never. The writer never
  // compresses on its own in an encoded file, which readers refuse.
  Compression compression = Compression::Default;
  BTreeShape nbt, bbt;
  // Shapes for data and subnode trees that do not choose their own, so a
  // whole store can be made of small XBLOCKs or SIBLOCKs.
  TreeShape tree;
  SubtreeShape subtree;
  // Make the file end where its last allocation map's span ends, as Outlook
  // grows files; otherwise it ends at the last page in use.
  bool full_amap_spans = false;
  std::uint16_t client_version = 19;
  // Keep the block list of the map (fixtures); benchmarks may drop it.
  bool keep_map = true;
};

class NdbWriter {
 public:
  NdbWriter(Layout layout, WriterOptions options, Sink& sink);

  const LayoutInfo& layout() const { return layout_; }
  const WriterOptions& options() const { return options_; }

  // A fresh BID, counting by 4 as MS-PST's bidIndex does; bit 1 set when internal.
  std::uint64_t new_bid(bool internal);
  // Keeps a BID a test names from being given out.
  void reserve_bid(std::uint64_t bid);

  BlockRef write_block(const RawBlock& block);
  std::uint64_t write_block(ByteView plain, bool internal = false, Compression compression = Compression::Default);

  // A node's data: the blocks in order, one alone or under an XBLOCK/XXBLOCK.
  // No blocks at all writes one empty block. Returns the top BID.
  std::uint64_t write_data(std::span<const Bytes> blocks, TreeShape shape = {},
                           Compression compression = Compression::Default);
  // The same, cutting the bytes into blocks of block_size (0: the layout's largest).
  std::uint64_t write_data(ByteView bytes, std::size_t block_size = 0, TreeShape shape = {},
                           Compression compression = Compression::Default);

  // A subnode tree over the entries (sorted by NID here). None gives BID 0.
  std::uint64_t write_subnodes(std::vector<SubnodeRef> entries, SubtreeShape shape = {});

  void add_node(std::uint32_t nid, std::uint64_t bid_data, std::uint64_t bid_sub, std::uint32_t parent);

  // Writes the B-trees, the allocation maps and the header; the writer is spent.
  FileMap finish();

  std::uint64_t bytes_written() const { return cursor_; }

 private:
  struct BbtEntry {
    std::uint64_t bid;
    std::uint64_t ib;
    std::uint16_t cb;
    std::uint16_t inflated;
    std::uint16_t ref_count;
  };
  struct NbtEntry {
    std::uint32_t nid;
    std::uint32_t parent;
    std::uint64_t bid_data;
    std::uint64_t bid_sub;
  };

  std::uint64_t map_region(std::uint64_t k) const;  // bytes of maps after AMap k
  std::uint64_t allocate(std::uint64_t size, std::uint64_t alignment);
  void mark(std::uint64_t offset, std::uint64_t size);
  bool is_marked(std::uint64_t unit) const;
  Bytes store(const RawBlock& block, std::uint64_t bid, bool& compressed) const;
  template <typename Entry, typename WriteLeaf>
  std::vector<std::vector<PageRef>> write_btree(std::uint8_t ptype, std::vector<Entry>& entries, std::size_t leaf_size,
                                                BTreeShape shape, WriteLeaf write_leaf);
  void write_page(std::uint64_t offset, std::uint64_t bid, std::uint8_t ptype, Bytes& page);
  struct Maps {
    std::uint64_t last = 0;        // offset of the last AMap
    std::uint64_t free_bytes = 0;  // cbAMapFree
    std::vector<MapPageRef> pages;
  };
  Maps write_maps(std::uint64_t eof);
  void write_header(std::uint64_t eof, std::uint64_t amap_last, std::uint64_t amap_free, const PageRef& nbt_root,
                    const PageRef& bbt_root);

  const LayoutInfo& layout_;
  WriterOptions options_;
  Sink& sink_;
  std::uint64_t cursor_;
  std::uint64_t next_block_index_ = 1;
  std::uint64_t next_page_index_ = 1;
  std::vector<std::uint64_t> reserved_;
  std::vector<std::uint64_t> bits_;  // allocation bits, one per block_alignment bytes
  std::vector<BbtEntry> bbt_;
  std::vector<NbtEntry> nbt_;
  std::vector<BlockRef> block_refs_;
  std::uint32_t last_nid_index_[32] = {};
  bool finished_ = false;
};

}  // namespace pstb
