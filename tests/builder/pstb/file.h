// A whole file declared as nodes and blocks, built in memory, and the named
// mutations that turn a sound file into a damaged one. Every derived field
// (CRCs, signatures, counts, BIDs, offsets, ibFileEof, allocation bits) is
// filled in by the build; a test that wants one wrong writes it afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pstb/ndb.h"

namespace pstb {

// The data of a node or subnode: bytes cut into blocks by the builder, or the
// blocks given one by one (a heap's blocks must stay as they are).
struct NodeData {
  Bytes bytes;
  std::size_t block_size = 0;  // 0: the layout's largest block
  std::vector<Bytes> blocks;   // when not empty, used instead of bytes
  TreeShape tree;
  Compression compression = Compression::Default;

  static NodeData of(Bytes bytes) {
    NodeData d;
    d.bytes = std::move(bytes);
    return d;
  }
  static NodeData of_blocks(std::vector<Bytes> blocks) {
    NodeData d;
    d.blocks = std::move(blocks);
    return d;
  }
};

// A node of the node B-tree, or (inside `subnodes`) a subnode. bid_data and
// bid_sub, when set, are written as given instead of the data and subnodes:
// a test points them at a RawBlock, a missing BID, or another node's tree.
struct Node {
  std::uint32_t nid = 0;
  std::uint32_t parent = 0;  // nidParent; subnodes have none
  NodeData data;
  std::vector<Node> subnodes;
  SubtreeShape subtree;
  std::optional<std::uint64_t> bid_data;
  std::optional<std::uint64_t> bid_sub;
};

struct FileSpec {
  Client client = Client::Pst;
  Crypt crypt = Crypt::None;
  Compression compression = Compression::Default;
  std::vector<Node> nodes;
  std::vector<RawBlock> blocks;  // written as given; their BIDs are never given to others
  BTreeShape nbt, bbt;
  TreeShape tree;        // for data trees that do not choose their own shape
  SubtreeShape subtree;  // for subnode trees likewise
  bool full_amap_spans = false;
};

// Writes a node's data and subnode tree (not its NBT entry) and returns its BIDs.
SubnodeRef write_node(NdbWriter& writer, const Node& node);

class BuiltFile {
 public:
  Bytes bytes;
  FileMap map;
  Layout layout = Layout::Unicode512;

  const LayoutInfo& info() const { return layout_info(layout); }

  std::uint8_t u8(std::uint64_t at) const;
  std::uint16_t u16(std::uint64_t at) const;
  std::uint32_t u32(std::uint64_t at) const;
  std::uint64_t u64(std::uint64_t at) const;

  // Raw mutations; none of them mends a CRC.
  BuiltFile& set_u8(std::uint64_t at, std::uint8_t v);
  BuiltFile& set_u16(std::uint64_t at, std::uint16_t v);
  BuiltFile& set_u32(std::uint64_t at, std::uint32_t v);
  BuiltFile& set_u64(std::uint64_t at, std::uint64_t v);
  BuiltFile& flip(std::uint64_t at, std::uint8_t mask = 0xFF);
  BuiltFile& truncate(std::uint64_t size);
  BuiltFile& append(std::uint64_t count, std::uint8_t fill = 0);

  // Mend what a mutation broke, so that exactly the intended fault remains.
  BuiltFile& fix_header_crcs();
  BuiltFile& fix_page_crc(std::uint64_t page);        // B-tree or map page at that offset
  BuiltFile& fix_page_signature(std::uint64_t page);  // B-tree page: from its offset and trailer BID
  BuiltFile& fix_block_crc(std::uint64_t bid);

  // Where things lie inside a page.
  std::uint64_t page_trailer(std::uint64_t page) const { return page + info().page_data_size; }
  std::uint64_t page_counts(std::uint64_t page) const { return page + info().btree_entry_area; }
  std::uint64_t btree_entry(std::uint64_t page, std::size_t i) const;  // uses the page's cbEnt
  std::uint8_t page_level(std::uint64_t page) const;
  // Points entry i of an intermediate B-tree page at another page, CRC mended.
  BuiltFile& set_btree_child(std::uint64_t page, std::size_t i, std::uint64_t bid, std::uint64_t ib);
  BuiltFile& set_page_level(std::uint64_t page, std::uint8_t level);  // CRC mended
  BuiltFile& set_page_type(std::uint64_t page, std::uint8_t ptype);   // both copies

  // A block's stored bytes in place, and its plain form (decoded or inflated).
  std::span<std::uint8_t> stored(std::uint64_t bid);
  Bytes plain(std::uint64_t bid) const;
  // Replaces a block's plain bytes (same length): encoded as the file says, CRC mended.
  BuiltFile& rewrite_block(std::uint64_t bid, ByteView plain);

  // Writes the bytes to a file, for the external readers and the tools.
  void save(const std::string& path) const;
};

BuiltFile build(const FileSpec& spec, Layout layout);

// The pieces of a build, for builders of higher levels: the writer's options
// from a FileSpec, and the FileSpec's own nodes and blocks.
WriterOptions writer_options(const FileSpec& spec);
void reserve_raw_bids(NdbWriter& writer, const FileSpec& spec);
void write_spec_nodes(NdbWriter& writer, const FileSpec& spec);

}  // namespace pstb
