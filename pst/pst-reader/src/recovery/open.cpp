// Opening a damaged file: the header mended where its fields are sane, and
// the indexes rebuilt from a scan of the file where a B-tree cannot be
// walked.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "pst/format/byte_source.h"
#include "pst/format/crc.h"
#include "pst/format/le.h"
#include "pst/format/ltp/heap.h"
#include "pst/format/ltp/property_context.h"
#include "pst/format/messaging/nids.h"
#include "pst/format/messaging/tags.h"
#include "pst/format/ndb/block.h"
#include "pst/format/ndb/data_tree.h"
#include "pst/format/page/btree_page.h"
#include "pst/reader/near_reads.h"
#include "pst/reader/recovery.h"
#include "support/le.h"

namespace pst {
namespace {

using support::put_u32;
using support::put_u64;

constexpr std::size_t kPartialCrcAt = 4, kFullCrcAt = 524, kFileEofAt = 184, kAMapLastAt = 192;
constexpr std::size_t kNbtRootBidAt = 216, kNbtRootIbAt = 224, kBbtRootBidAt = 232, kBbtRootIbAt = 240;

// The file with its first bytes replaced by a mended header; every other
// byte is read from the file as it is.
class MendedSource final : public ReadAt {
 public:
  MendedSource(std::unique_ptr<ReadAt> inner, std::vector<std::uint8_t> head)
      : inner_(std::move(inner)), head_(std::move(head)) {}

  Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
    if (auto read = inner_->read_at(offset, buffer); !read) return read;
    if (offset < head_.size()) {
      const std::size_t n = std::min<std::uint64_t>(head_.size() - offset, buffer.size());
      std::memcpy(buffer.data(), head_.data() + offset, n);
    }
    return {};
  }
  [[nodiscard]] std::uint64_t len() const noexcept override { return inner_->len(); }

 private:
  std::unique_ptr<ReadAt> inner_;
  std::vector<std::uint8_t> head_;
};

// One source shared by a first open that may fail and the rebuild after it.
class SharedSource final : public ReadAt {
 public:
  explicit SharedSource(std::shared_ptr<const ReadAt> inner) : inner_(std::move(inner)) {}
  Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
    return inner_->read_at(offset, buffer);
  }
  [[nodiscard]] std::uint64_t len() const noexcept override { return inner_->len(); }

 private:
  std::shared_ptr<const ReadAt> inner_;
};

void mend_crcs(std::vector<std::uint8_t>& head) {
  const std::span<const std::uint8_t> bytes(head);
  put_u32(head, kPartialCrcAt, pst_crc32(bytes.subspan(8, 471)));
  put_u32(head, kFullCrcAt, pst_crc32(bytes.subspan(8, 516)));
}

// A page reference of the header outside the file or off a page boundary:
// its offset and what it is.
std::optional<std::pair<std::uint64_t, std::string_view>> misplaced_ref(const ErrorKind& kind) {
  if (const auto* outside = std::get_if<err::OutsideFile>(&kind)) return std::pair(outside->offset, outside->what);
  if (const auto* unaligned = std::get_if<err::NotPageAligned>(&kind)) {
    return std::pair(unaligned->offset, unaligned->what);
  }
  return std::nullopt;
}

// Mends one fault of the header the parse refused, or answers false when the
// fault is not one a recovery may pass over.
bool mend(std::vector<std::uint8_t>& head, const PstError& error, std::uint64_t size, std::vector<Note>& warnings) {
  const auto& kind = error.kind();
  if (std::holds_alternative<err::HeaderCrcMismatch>(kind)) {
    warnings.push_back({note_from_error(error).code, "the header's CRC is wrong; its fields are sane and were used"});
  } else if (std::holds_alternative<err::FileTruncated>(kind)) {
    warnings.push_back(
        {note_from_error(error).code, "the file is shorter than its header says; what is there was read"});
    put_u64(head, kFileEofAt, size);
  } else if (auto ref = misplaced_ref(kind)) {
    warnings.push_back({note_from_error(error).code, "the header's " + std::string(ref->second) +
                                                         " is not a page of the file; the indexes were rebuilt"});
    // The reference is dropped (offset 0 is no B-tree page), so the walk
    // fails and the rebuild takes over.
    for (std::size_t at : {kNbtRootIbAt, kBbtRootIbAt, kAMapLastAt}) {
      if (read_u64_le(head, at) == ref->first) put_u64(head, at, 0);
    }
  } else {
    return false;
  }
  mend_crcs(head);
  return true;
}

struct LeafNode {
  NodeEntry entry;
  std::uint64_t page_bid;
};
struct LeafBlock {
  std::uint64_t key;
  std::uint64_t ib;
  std::uint64_t page_bid;
};

constexpr std::uint64_t kAllKeys = std::numeric_limits<std::uint64_t>::max();

// What the header's roots still give: every leaf entry of the pages that
// read sound, and the key ranges [first, end) of the subtrees that do not.
struct LiveTree {
  std::vector<NodeEntry> nodes;
  std::vector<BlockEntry> blocks;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> lost;
  std::vector<std::uint64_t> pages;
  std::unordered_set<std::uint64_t> seen;  // page offsets: a loop of references ends

  // Once walked: the lost ranges in order and merged, so a key is looked up
  // in log time.
  void settle() {
    std::sort(lost.begin(), lost.end());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
    for (const auto& r : lost) {
      if (!merged.empty() && r.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, r.second);
      } else {
        merged.push_back(r);
      }
    }
    lost = std::move(merged);
  }
  [[nodiscard]] bool in_lost(std::uint64_t key) const {
    auto at =
        std::upper_bound(lost.begin(), lost.end(), key, [](std::uint64_t k, const auto& r) { return k < r.first; });
    return at != lost.begin() && key < std::prev(at)->second;
  }
};

// Walks a B-tree from `ref` as far as its pages read: a page that fails its
// checks loses only its own key range, so the entries of every sound page
// (the live ones) are kept whatever else the file holds.
void walk_live(const ReadAt& source, const Header& header, const OpenOptions& options, const Bref& ref,
               std::uint8_t ptype, std::uint64_t first, std::uint64_t end, std::uint32_t depth, LiveTree& out) {
  const PageLayout& layout = header.layout;
  const std::uint64_t file_end = std::min(source.len(), header.file_eof);
  auto lose = [&] { out.lost.emplace_back(first, end); };
  if (ref.ib < layout.first_amap || ref.ib % layout.page_size != 0 || ref.ib + layout.page_size > file_end ||
      depth > options.max_btree_depth || out.pages.size() > options.max_btree_entries ||
      !out.seen.insert(ref.ib).second) {
    return lose();
  }
  std::vector<std::uint8_t> bytes(layout.page_size);
  if (!source.read_at(ref.ib, bytes)) return lose();
  auto page = parse_btree_page(std::move(bytes), ref.ib, ref.bid, ptype, layout);
  if (!page) return lose();
  out.pages.push_back(ref.ib);
  const std::uint64_t mask = ptype == kNodeBTreePage ? 0xFFFFFFFFu : kAllKeys;
  if (page->level == 0) {
    for (std::size_t i = 0; i < page->entry_count; ++i) {
      if (ptype == kNodeBTreePage) {
        out.nodes.push_back(parse_node_entry(page->entry(i)));
      } else if (auto entry = parse_block_entry(page->entry(i), header.file_eof, layout)) {
        out.blocks.push_back(*entry);
      }
    }
    return;
  }
  for (std::size_t i = 0; i < page->entry_count; ++i) {
    const ChildRef child = parse_child_ref(page->entry(i));
    const std::uint64_t lo = i == 0 ? first : child.key & mask;
    const std::uint64_t hi = i + 1 < page->entry_count ? parse_child_ref(page->entry(i + 1)).key & mask : end;
    walk_live(source, header, options, child.child, ptype, lo, hi, depth + 1, out);
  }
}

// A header whose CRC fails may be one written before the file's last
// update: its roots then name an older state, still sound, while newer pages
// name the mail added since. Every B-tree page of the file is a candidate
// root when no other page names it as a child; the newest pair (by the
// highest page BID each reaches; BIDs only grow) whose trees walk whole and
// whose node B-tree names only blocks its block B-tree has wins.
struct RootCandidate {
  Bref ref;
  std::uint64_t newest = 0;  // the highest page BID the tree reaches
  LiveTree tree;
};

std::optional<std::pair<Bref, Bref>> newest_roots(const ReadAt& source, const Header& header,
                                                  const OpenOptions& options) {
  const PageLayout& layout = header.layout;
  const std::uint64_t end = std::min(source.len(), header.file_eof);
  constexpr std::uint64_t kChunk = std::uint64_t{8} << 20;
  constexpr std::size_t kTried = 16;  // per B-tree: older states are rarely many
  struct Found {
    Bref ref;
    std::uint8_t ptype;
  };
  std::vector<Found> found;
  // Children as (offset, BID): a stale page names the page that lay at an
  // offset before it was reused, under another BID.
  std::set<std::pair<std::uint64_t, std::uint64_t>> children;
  std::unordered_map<std::uint64_t, std::uint64_t> bid_at;
  std::vector<std::uint8_t> window;
  const std::uint64_t first = (layout.first_amap + layout.page_size - 1) / layout.page_size * layout.page_size;
  for (std::uint64_t pos = first; pos + layout.page_size <= end; pos += kChunk) {
    const std::uint64_t to = std::min(end, pos + kChunk) / layout.page_size * layout.page_size;
    if (to <= pos) break;
    window.resize(to - pos);
    if (!source.read_at(pos, window)) return std::nullopt;
    for (std::uint64_t p = pos; p + layout.page_size <= to; p += layout.page_size) {
      const std::uint64_t t = p - pos + layout.page_data_size;
      const std::uint8_t ptype = window[t];
      if ((ptype != kNodeBTreePage && ptype != kBlockBTreePage) || window[t + 1] != ptype) continue;
      const std::uint64_t bid = read_u64_le(window, t + 8);
      const auto bytes = std::span<const std::uint8_t>(window).subspan(p - pos, layout.page_size);
      auto page = parse_btree_page(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), p, bid, ptype, layout);
      if (!page) continue;
      found.push_back({{bid, p}, ptype});
      bid_at[p] = bid;
      if (page->level > 0) {
        for (std::size_t i = 0; i < page->entry_count; ++i) {
          const Bref child = parse_child_ref(page->entry(i)).child;
          if (child.ib != p) children.emplace(child.ib, child.bid);
        }
      }
      if (found.size() > options.max_btree_entries) return std::nullopt;
    }
  }
  auto candidates = [&](std::uint8_t ptype) {
    std::vector<Bref> refs;
    for (const Found& f : found) {
      if (f.ptype == ptype && !children.contains({f.ref.ib, f.ref.bid})) refs.push_back(f.ref);
    }
    std::sort(refs.begin(), refs.end(), [](const Bref& a, const Bref& b) { return a.bid > b.bid; });
    if (refs.size() > kTried) refs.resize(kTried);
    // The header's own root is always weighed, whoever else names its page.
    const Bref own = ptype == kNodeBTreePage ? header.nbt_root : header.bbt_root;
    if (std::find(refs.begin(), refs.end(), own) == refs.end()) refs.push_back(own);
    std::vector<RootCandidate> whole;
    for (const Bref& ref : refs) {
      RootCandidate c{ref, 0, {}};
      walk_live(source, header, options, ref, ptype, 0, kAllKeys, 0, c.tree);
      if (!c.tree.lost.empty()) continue;
      for (std::uint64_t ib : c.tree.pages) c.newest = std::max(c.newest, bid_at[ib]);
      whole.push_back(std::move(c));
    }
    std::stable_sort(whole.begin(), whole.end(),
                     [](const RootCandidate& a, const RootCandidate& b) { return a.newest > b.newest; });
    return whole;
  };
  std::vector<RootCandidate> nbts = candidates(kNodeBTreePage);
  std::vector<RootCandidate> bbts = candidates(kBlockBTreePage);
  for (RootCandidate& b : bbts) {
    std::sort(b.tree.blocks.begin(), b.tree.blocks.end(),
              [](const BlockEntry& x, const BlockEntry& y) { return block_key(x.bid) < block_key(y.bid); });
  }
  // The block is named and its trailer is still where the entry says: a
  // stale block B-tree names blocks whose space was written over since.
  std::vector<std::uint8_t> trailer(layout.trailer_size);
  auto has = [&](const RootCandidate& b, std::uint64_t bid) {
    const std::uint64_t key = block_key(bid);
    auto at = std::lower_bound(b.tree.blocks.begin(), b.tree.blocks.end(), key,
                               [](const BlockEntry& e, std::uint64_t k) { return block_key(e.bid) < k; });
    if (at == b.tree.blocks.end() || block_key(at->bid) != key) return false;
    const std::uint64_t t = at->ib + block_allocation_size(at->cb, layout) - layout.trailer_size;
    if (!source.read_at(t, trailer)) return false;
    return read_u16_le(trailer, 0) == at->cb && read_u16_le(trailer, 2) == block_signature(at->ib, at->bid) &&
           block_key(read_u64_le(trailer, 8)) == key;
  };
  for (const RootCandidate& n : nbts) {
    for (const RootCandidate& b : bbts) {
      const bool consistent = std::all_of(n.tree.nodes.begin(), n.tree.nodes.end(), [&](const NodeEntry& e) {
        return (e.bid_data == 0 || has(b, e.bid_data)) && (e.bid_sub == 0 || has(b, e.bid_sub));
      });
      if (consistent) return std::pair(n.ref, b.ref);
    }
  }
  return std::nullopt;
}

// A view of a source owned elsewhere, for a file that lives only while the
// scan weighs its candidates.
class BorrowedSource final : public ReadAt {
 public:
  explicit BorrowedSource(const ReadAt& inner) : inner_(inner) {}
  Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
    return inner_.read_at(offset, buffer);
  }
  [[nodiscard]] std::uint64_t len() const noexcept override { return inner_.len(); }

 private:
  const ReadAt& inner_;
};

// Whether a node entry's data tree and subnode block read whole over `file`.
bool reads_whole(const PstFile& file, const NodeEntry& entry) {
  if (entry.bid_data != 0) {
    auto walked = walk_node_data(file, entry.bid_data, [&](std::uint64_t bid) -> Result<std::uint64_t> {
      auto block = read_block(file, bid);
      if (!block) return fail(std::move(block.error()));
      return block->size();
    });
    if (!walked) return false;
  }
  return entry.bid_sub == 0 || read_block(file, entry.bid_sub).has_value();
}

// The property context in data block `bid` when it holds every one of
// `ids`: how a lost node whose properties say what it is is known again.
std::optional<PropertyContext> context_with(const PstFile& file, std::uint64_t bid,
                                            std::initializer_list<std::uint16_t> ids) {
  auto block = read_block(file, bid);
  if (!block || block->size() < 4 || (*block)[2] != kHeapSignature || (*block)[3] != kPropertyContextSignature) {
    return std::nullopt;
  }
  std::vector<Bytes> blocks;
  blocks.push_back(std::move(*block));
  auto heap = open_heap_on_node(std::move(blocks), file.layout().max_block_data, file.layout().wide_hids);
  if (!heap) return std::nullopt;
  auto pc = open_property_context(*heap);
  if (!pc || !std::all_of(ids.begin(), ids.end(), [&](std::uint16_t id) { return pc->find(id) != nullptr; })) {
    return std::nullopt;
  }
  return std::move(*pc);
}

// The newest subnode block (a leaf SLBLOCK) that names every one of `nids`;
// 0 when none does.
std::uint64_t subnode_block_naming(const PstFile& file, const std::vector<std::uint32_t>& nids) {
  // Newest first: the first that names them all is the one.
  for (std::size_t i = file.blocks().size(); i-- > 0;) {
    const BlockEntry b = file.blocks().at(i);
    if ((b.bid & 2) == 0) continue;
    auto block = read_block(file, b.bid);
    if (!block || block->size() < 8 || (*block)[0] != 0x02 || (*block)[1] != 0) continue;
    const std::size_t count = read_u16_le(*block, 2);
    if (8 + count * 24 > block->size()) continue;
    const bool all = std::all_of(nids.begin(), nids.end(), [&](std::uint32_t nid) {
      for (std::size_t i = 0; i < count; ++i) {
        if (static_cast<std::uint32_t>(read_u64_le(*block, 8 + i * 24)) == nid) return true;
      }
      return false;
    });
    if (all) return b.bid;
  }
  return 0;
}

// The nodes a store cannot do without and the properties that tell their
// contexts: the message store (the IPM subtree's and the search folder's
// entry IDs) and the name-to-ID map (its bucket count, GUID and entry
// streams, which a large map keeps in subnodes).
struct KnownNode {
  std::uint32_t nid;
  std::initializer_list<std::uint16_t> ids;
};
const KnownNode kKnownNodes[] = {{kNidMessageStore, {tag::kIpmSubTreeEntryId, tag::kFinderEntryId}},
                                 {kNidNameToIdMap, {0x0001, 0x0002, 0x0003}}};

}  // namespace

Result<ScannedIndexes> scan_indexes(const ReadAt& source, const Header& header, const OpenOptions& options,
                                    const RecoveryProgress& progress) {
  const PageLayout& layout = header.layout;
  const std::uint64_t end = std::min(source.len(), header.file_eof);
  const std::uint64_t step = layout.block_alignment;
  const std::uint64_t lookback = block_allocation_size(layout.max_block_data, layout);
  constexpr std::uint64_t kChunk = std::uint64_t{8} << 20;

  // The header's roots first: what they still reach is the live index, and
  // what the scan finds only fills the ranges they lost.
  LiveTree live_nodes, live_blocks;
  walk_live(source, header, options, header.nbt_root, kNodeBTreePage, 0, kAllKeys, 0, live_nodes);
  walk_live(source, header, options, header.bbt_root, kBlockBTreePage, 0, kAllKeys, 0, live_blocks);
  live_nodes.settle();
  live_blocks.settle();

  std::vector<LeafNode> nodes;
  std::vector<LeafBlock> named;
  std::vector<BlockEntry> found;
  std::vector<std::uint64_t> pages;
  std::vector<std::uint8_t> window;
  const std::uint64_t limit = options.max_btree_entries;
  auto too_many = [&] { return fail(err::TooMany{limit, "index entries found by the scan"}); };

  // Ends of pages and blocks in (pos, pos + chunk]; the window starts a
  // whole block before pos, so a block that ends here is in it entire.
  for (std::uint64_t pos = layout.first_amap; pos < end; pos += kChunk) {
    if (progress) progress(pos, end);
    const std::uint64_t from = pos > lookback ? pos - lookback : 0;
    const std::uint64_t to = std::min(end, pos + kChunk);
    window.resize(to - from);
    if (auto read = source.read_at(from, window); !read) return tl::unexpected(std::move(read.error()));
    const std::span<const std::uint8_t> w(window);
    for (std::uint64_t e = pos + step; e <= to; e += step) {
      if (e % layout.page_size == 0 && e - layout.page_size >= from) {
        const std::uint64_t p = e - layout.page_size;
        const std::uint64_t t = p + layout.page_data_size - from;
        const std::uint8_t ptype = w[t];
        if ((ptype == kNodeBTreePage || ptype == kBlockBTreePage) && w[t + 1] == ptype) {
          const std::uint64_t bid = read_u64_le(w, t + 8);
          auto bytes = w.subspan(p - from, layout.page_size);
          auto page = parse_btree_page(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), p, bid, ptype, layout);
          if (page && page->level == 0) {
            pages.push_back(p);
            for (std::size_t i = 0; i < page->entry_count; ++i) {
              if (ptype == kNodeBTreePage) {
                const NodeEntry entry = parse_node_entry(page->entry(i));
                if (live_nodes.in_lost(entry.nid)) nodes.push_back({entry, bid});
              } else if (auto entry = parse_block_entry(page->entry(i), header.file_eof, layout)) {
                named.push_back({block_key(entry->bid), entry->ib, bid});
              }
            }
            if (nodes.size() > limit || named.size() > limit) return too_many();
          }
        }
      }
      const std::uint64_t t = e - layout.trailer_size - from;
      const std::uint16_t cb = read_u16_le(w, t);
      const std::uint64_t bid = read_u64_le(w, t + 8);
      if (bid == 0 || cb > layout.max_block_data) continue;
      const std::uint64_t size = block_allocation_size(cb, layout);
      if (size > e - from || e - size < layout.first_amap) continue;
      const std::uint64_t ib = e - size;
      if (block_signature(ib, bid) != read_u16_le(w, t + 2)) continue;
      if (pst_crc32(w.subspan(ib - from, cb)) != read_u32_le(w, t + 4)) continue;
      // Outside the lost ranges the live block B-tree says which blocks
      // exist: a block it does not name was freed, however sound its bytes.
      if (!live_blocks.in_lost(block_key(bid))) continue;
      found.push_back({bid, ib, cb, 1});
      if (found.size() > limit) return too_many();
    }
  }

  if (progress) progress(end, end);
  ScannedIndexes out;

  // Blocks: the live entries, then for each lost key the block a surviving
  // leaf names (the newest such leaf), else the first in the file.
  std::sort(named.begin(), named.end(), [](const LeafBlock& a, const LeafBlock& b) {
    return a.key != b.key ? a.key < b.key : a.page_bid > b.page_bid;
  });
  named.erase(
      std::unique(named.begin(), named.end(), [](const LeafBlock& a, const LeafBlock& b) { return a.key == b.key; }),
      named.end());
  std::stable_sort(found.begin(), found.end(),
                   [](const BlockEntry& a, const BlockEntry& b) { return block_key(a.bid) < block_key(b.bid); });
  std::vector<BlockEntry> blocks = std::move(live_blocks.blocks);
  for (std::size_t i = 0; i < found.size();) {
    std::size_t j = i;
    while (j < found.size() && block_key(found[j].bid) == block_key(found[i].bid)) ++j;
    std::size_t pick = i;
    const std::uint64_t key = block_key(found[i].bid);
    auto at = std::lower_bound(named.begin(), named.end(), key,
                               [](const LeafBlock& b, std::uint64_t k) { return b.key < k; });
    if (at != named.end() && at->key == key) {
      for (std::size_t k = i; k < j; ++k) {
        if (found[k].ib == at->ib) pick = k;
      }
    }
    blocks.push_back(found[pick]);
    i = j;
  }
  std::vector<BlockEntry>().swap(found);
  std::stable_sort(blocks.begin(), blocks.end(),
                   [](const BlockEntry& a, const BlockEntry& b) { return block_key(a.bid) < block_key(b.bid); });
  for (const BlockEntry& b : blocks) out.blocks.insert(b);
  std::vector<BlockEntry>().swap(blocks);

  // Nodes: the live entries win; a lost NID takes, of the entries the
  // leaves found name for it, one whose blocks read whole, then the newest
  // blocks (BIDs only grow), then the newest page. A stale copy of a leaf
  // names blocks freed since, so it loses to any live copy.
  std::sort(nodes.begin(), nodes.end(), [](const LeafNode& a, const LeafNode& b) {
    return a.entry.nid != b.entry.nid ? a.entry.nid < b.entry.nid : a.page_bid > b.page_bid;
  });
  std::optional<PstFile> weigh;
  std::vector<NodeEntry> chosen = std::move(live_nodes.nodes);
  for (std::size_t i = 0; i < nodes.size();) {
    std::size_t j = i;
    bool contested = false;
    while (j < nodes.size() && nodes[j].entry.nid == nodes[i].entry.nid) {
      contested |= !(nodes[j].entry == nodes[i].entry);
      ++j;
    }
    std::size_t pick = i;
    if (contested) {
      if (!weigh) {
        weigh.emplace(PstFile::assemble(std::make_unique<BorrowedSource>(source), header, options, NodeIndex{},
                                        BlockIndex(out.blocks), {}));
      }
      auto weight = [&](std::size_t k) {
        const NodeEntry& e = nodes[k].entry;
        return std::tuple(reads_whole(*weigh, e), std::max(block_key(e.bid_data), block_key(e.bid_sub)),
                          nodes[k].page_bid);
      };
      auto best = weight(i);
      for (std::size_t k = i + 1; k < j; ++k) {
        if (auto w = weight(k); w > best) {
          best = w;
          pick = k;
        }
      }
    }
    chosen.push_back(nodes[pick].entry);
    // A newer page names the node otherwise, and its blocks do not read:
    // what is kept is the node as an older page has it.
    if (nodes[pick].page_bid < nodes[i].page_bid && !(nodes[pick].entry == nodes[i].entry)) {
      out.older.push_back(nodes[pick].entry.nid);
    }
    i = j;
  }
  std::vector<LeafNode>().swap(nodes);
  // Stable: of a NID both a live page and the scan name, the live entry (first) stays.
  std::stable_sort(chosen.begin(), chosen.end(), [](const NodeEntry& a, const NodeEntry& b) { return a.nid < b.nid; });
  chosen.erase(
      std::unique(chosen.begin(), chosen.end(), [](const NodeEntry& a, const NodeEntry& b) { return a.nid == b.nid; }),
      chosen.end());
  // Without the message store nothing can be placed; when no leaf names a
  // store (or map) whose blocks read, the newest block that is one stands in.
  for (const KnownNode& known : kKnownNodes) {
    if (!live_nodes.in_lost(known.nid)) continue;
    auto at = std::lower_bound(chosen.begin(), chosen.end(), known.nid,
                               [](const NodeEntry& e, std::uint32_t n) { return e.nid < n; });
    if (!weigh) {
      weigh.emplace(PstFile::assemble(std::make_unique<BorrowedSource>(source), header, options, NodeIndex{},
                                      BlockIndex(out.blocks), {}));
    }
    const bool named = at != chosen.end() && at->nid == known.nid;
    if (named && reads_whole(*weigh, *at)) continue;
    std::uint64_t newest = 0;
    std::optional<PropertyContext> context;
    for (std::size_t i = weigh->blocks().size(); i-- > 0 && newest == 0;) {
      const BlockEntry b = weigh->blocks().at(i);
      if ((b.bid & 2) != 0) continue;
      if (auto pc = context_with(*weigh, b.bid, known.ids)) {
        newest = b.bid;
        context = std::move(pc);
      }
    }
    if (newest == 0) continue;
    // Values kept in subnodes: the subnode block that names them all.
    std::vector<std::uint32_t> subnodes;
    for (const PcEntry& e : context->entries()) {
      if (inline_value_width(e.prop_type) == 0 && hnid_is_subnode(e.value)) subnodes.push_back(e.value);
    }
    const std::uint64_t sub = subnodes.empty() ? 0 : subnode_block_naming(*weigh, subnodes);
    const NodeEntry found_node{newest, sub, known.nid, 0};
    if (named) {
      *at = found_node;
    } else {
      chosen.insert(at, found_node);
    }
  }
  for (const NodeEntry& n : chosen) out.nodes.insert(n);
  pages.insert(pages.end(), live_nodes.pages.begin(), live_nodes.pages.end());
  pages.insert(pages.end(), live_blocks.pages.begin(), live_blocks.pages.end());
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  out.pages = std::move(pages);
  return out;
}

Result<RecoveryOpen> open_for_recovery(std::unique_ptr<ReadAt> source, const OpenOptions& options,
                                       const RecoveryProgress& progress) {
  const std::uint64_t size = source->len();
  std::vector<std::uint8_t> head(std::min(size, kHeaderSize));
  if (auto read = source->read_at(0, head); !read) return tl::unexpected(std::move(read.error()));
  std::vector<Note> warnings;
  auto header = parse_pst_header(head, size);
  // Each pass mends one field; a header has only so many.
  bool crc_failed = false;
  std::string code_of_crc;
  for (int pass = 0; pass < 6 && !header; ++pass) {
    if (std::holds_alternative<err::HeaderCrcMismatch>(header.error().kind())) {
      crc_failed = true;
      code_of_crc = note_from_error(header.error()).code;
    }
    if (!mend(head, header.error(), size, warnings)) return tl::unexpected(std::move(header.error()));
    header = parse_pst_header(head, size);
  }
  if (!header) return tl::unexpected(std::move(header.error()));
  if (crc_failed) {
    if (auto roots = newest_roots(*source, *header, options);
        roots && (roots->first != header->nbt_root || roots->second != header->bbt_root)) {
      put_u64(head, kNbtRootBidAt, roots->first.bid);
      put_u64(head, kNbtRootIbAt, roots->first.ib);
      put_u64(head, kBbtRootBidAt, roots->second.bid);
      put_u64(head, kBbtRootIbAt, roots->second.ib);
      mend_crcs(head);
      header = parse_pst_header(head, size);
      if (!header) return tl::unexpected(std::move(header.error()));
      warnings.push_back({std::string(code_of_crc),
                          "the header's B-tree roots name an older state of the file; "
                          "the newest sound roots found in it were used"});
    }
  }

  std::shared_ptr<const ReadAt> file_source;
  if (warnings.empty()) {
    file_source = std::move(source);
  } else {
    file_source = std::make_shared<MendedSource>(std::move(source), std::move(head));
  }
  // The file reads through a NearReads, as an input opened for a copy
  // does: a copy's proof then walks each message over the reads the copy
  // just made, not the file again (near_reads.h).
  auto reads = [&file_source] { return std::make_unique<NearReads>(std::make_unique<SharedSource>(file_source)); };
  auto walked = PstFile::open(reads(), options);
  if (walked) return RecoveryOpen{std::move(*walked), std::move(warnings), false, 0, 0};
  const Note why = note_from_error(walked.error());
  auto scanned = scan_indexes(*file_source, *header, options, progress);
  if (!scanned) return tl::unexpected(std::move(scanned.error()));
  // The note carries the code already; its text need not repeat it.
  const std::string_view reason = std::string_view(why.message).starts_with(why.code + ": ")
                                      ? std::string_view(why.message).substr(why.code.size() + 2)
                                      : std::string_view(why.message);
  warnings.push_back({why.code, "the file's B-trees cannot be read (" + std::string(reason) +
                                    "); its indexes were rebuilt from the pages and blocks found in it"});
  RecoveryOpen out{PstFile::assemble(reads(), *header, options, std::move(scanned->nodes), std::move(scanned->blocks),
                                     scanned->pages),
                   std::move(warnings),
                   true,
                   scanned->pages.size(),
                   0,
                   std::move(scanned->older)};
  out.blocks_found = out.file.blocks().size();
  return out;
}

}  // namespace pst
