// Opening a damaged file: the header mended where its fields are sane, and
// the indexes rebuilt from a scan of the file where a B-tree cannot be
// walked.
#include <algorithm>
#include <array>
#include <cstring>

#include "pst/format/byte_source.h"
#include "pst/format/crc.h"
#include "pst/format/le.h"
#include "pst/format/ndb/block.h"
#include "pst/format/page/btree_page.h"
#include "pst/reader/recovery.h"

namespace pst {
namespace {

constexpr std::size_t kPartialCrcAt = 4, kFullCrcAt = 524, kFileEofAt = 184, kAMapLastAt = 192;
constexpr std::size_t kNbtRootIbAt = 224, kBbtRootIbAt = 240;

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

void put_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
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
    warnings.push_back({note_from_error(error).code, "the file is shorter than its header says; what is there was read"});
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

}  // namespace

Result<ScannedIndexes> scan_indexes(const ReadAt& source, const Header& header, const OpenOptions& options,
                                    const RecoveryProgress& progress) {
  const PageLayout& layout = header.layout;
  const std::uint64_t end = std::min(source.len(), header.file_eof);
  const std::uint64_t step = layout.block_alignment;
  const std::uint64_t lookback = block_allocation_size(layout.max_block_data, layout);
  constexpr std::uint64_t kChunk = std::uint64_t{8} << 20;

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
                nodes.push_back({parse_node_entry(page->entry(i)), bid});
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
      found.push_back({bid, ib, cb, 1});
      if (found.size() > limit) return too_many();
    }
  }

  if (progress) progress(end, end);
  ScannedIndexes out;
  // The newest page wins: sort each NID's entries by page BID, highest first.
  std::sort(nodes.begin(), nodes.end(), [](const LeafNode& a, const LeafNode& b) {
    return a.entry.nid != b.entry.nid ? a.entry.nid < b.entry.nid : a.page_bid > b.page_bid;
  });
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i == 0 || nodes[i].entry.nid != nodes[i - 1].entry.nid) out.nodes.insert(nodes[i].entry);
  }
  std::vector<LeafNode>().swap(nodes);
  std::sort(named.begin(), named.end(), [](const LeafBlock& a, const LeafBlock& b) {
    return a.key != b.key ? a.key < b.key : a.page_bid > b.page_bid;
  });
  named.erase(std::unique(named.begin(), named.end(), [](const LeafBlock& a, const LeafBlock& b) { return a.key == b.key; }),
              named.end());
  std::stable_sort(found.begin(), found.end(),
                   [](const BlockEntry& a, const BlockEntry& b) { return block_key(a.bid) < block_key(b.bid); });
  for (std::size_t i = 0; i < found.size();) {
    std::size_t j = i;
    while (j < found.size() && block_key(found[j].bid) == block_key(found[i].bid)) ++j;
    std::size_t pick = i;
    const std::uint64_t key = block_key(found[i].bid);
    auto at = std::lower_bound(named.begin(), named.end(), key, [](const LeafBlock& b, std::uint64_t k) { return b.key < k; });
    if (at != named.end() && at->key == key) {
      for (std::size_t k = i; k < j; ++k) {
        if (found[k].ib == at->ib) pick = k;
      }
    }
    out.blocks.insert(found[pick]);
    i = j;
  }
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
  for (int pass = 0; pass < 6 && !header; ++pass) {
    if (!mend(head, header.error(), size, warnings)) return tl::unexpected(std::move(header.error()));
    header = parse_pst_header(head, size);
  }
  if (!header) return tl::unexpected(std::move(header.error()));

  std::shared_ptr<const ReadAt> file_source;
  if (warnings.empty()) {
    file_source = std::move(source);
  } else {
    file_source = std::make_shared<MendedSource>(std::move(source), std::move(head));
  }
  auto walked = PstFile::open(std::make_unique<SharedSource>(file_source), options);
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
  RecoveryOpen out{PstFile::assemble(std::make_unique<SharedSource>(std::move(file_source)), *header, options, std::move(scanned->nodes),
                                     std::move(scanned->blocks), scanned->pages),
                   std::move(warnings), true, scanned->pages.size(), 0};
  out.blocks_found = out.file.blocks().size();
  return out;
}

}  // namespace pst
