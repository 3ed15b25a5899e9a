#include "check/steps.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "check/blocks.h"
#include "check/contexts.h"
#include "check/kept.h"
#include "check/window.h"
#include "pst/format/batches.h"
#include "pst/format/byte_source.h"
#include "pst/format/checked.h"
#include "pst/format/le.h"
#include "pst/format/ltp/heap.h"
#include "pst/format/ltp/table_context.h"
#include "pst/format/messaging/debug_text.h"
#include "pst/format/messaging/nids.h"
#include "pst/format/ndb/block.h"
#include "pst/format/ndb/data_tree.h"
#include "pst/format/ndb/pst_file.h"
#include "pst/format/ndb/subnode.h"
#include "pst/format/page/amap.h"
#include "pst/format/text.h"

namespace pst::check {
namespace {

std::string crypt_name(std::uint8_t method) {
  switch (method) {
    case 0: return "none";
    case 1: return "permute";
    default: return "cyclic";  // the header check lets nothing above 2 through
  }
}

ReportFormat format_of(const Header& header) {
  return {.variant = "unicode",
          .version = header.version,
          .client_version = header.client_version,
          .crypt = crypt_name(header.crypt_method),
          .trailing_bytes = header.trailing_bytes};
}

// Subnodes of this type hold property values and Row Matrices, data of any
// shape, which is never judged as a table.

// What the reader reads leniently in one context node: a table context
// whose descriptors do not rise by tag, a fixed-width column whose cells are
// wider than its type, a heap B-tree whose keys are out of order. Each is
// against the format's rules but whole, and read so; each is noted.
struct LenientNote {
  std::uint32_t nid = 0;
  std::uint32_t subnode = 0;  // 0: the node's own data
  std::uint8_t kind = 0;      // kColumnsNote, kWidenedNote, kKeysNote: the warnings' order
  std::uint32_t tag = 0;      // kWidenedNote: the column
  std::uint8_t width = 0;     // kWidenedNote: its cells' width
  friend auto operator<=>(const LenientNote&, const LenientNote&) = default;
};
constexpr std::uint8_t kColumnsNote = 0;
constexpr std::uint8_t kWidenedNote = 1;
constexpr std::uint8_t kKeysNote = 2;

// The judgement of the block pass on the first block of a node's data; a
// context it could not settle alone is looked at closer, and a fault found
// there is the node's.
Result<void> note_lenient_reads(const PstFile& file, const BlockVerdicts& verdicts, std::uint32_t nid,
                                std::uint64_t bid_data, std::uint64_t bid_sub, std::uint64_t first_block,
                                const DataBlockSize& data_block, LenientNote where, std::vector<LenientNote>& notes) {
  if (first_block == 0 || nid_type(nid) == kNidTypeLtp) return {};
  switch (verdicts.columns(first_block)) {
    case ColumnOrder::OutOfOrder: notes.push_back(where); return {};
    case ColumnOrder::Elsewhere:
    case ColumnOrder::Irregular: {
      auto reads = look_closer(file, bid_data, bid_sub, data_block);
      if (!reads) return fail(std::move(reads.error()));
      if (reads->columns_out_of_order) notes.push_back(where);
      for (const ColumnDesc& column : reads->widened) {
        LenientNote note = where;
        note.kind = kWidenedNote;
        note.tag = column.tag;
        note.width = column.width;
        notes.push_back(note);
      }
      if (reads->keys_out_of_order) {
        LenientNote note = where;
        note.kind = kKeysNote;
        notes.push_back(note);
      }
      return {};
    }
    default: return {};
  }
}

// Step 7 for one node: its data tree, its subnode tree (nested trees
// validated with it) and the data tree of each of its own subnodes; each
// context among them that the reader reads leniently is noted.
Result<void> check_node(const PstFile& file, const NodeEntry& node, const BlockVerdicts& verdicts,
                        const DataBlockSize& data_block, SubnodeState& subnode_state, std::vector<LenientNote>& notes) {
  std::uint64_t first_block = 0;
  const DataBlockSize noting_first = [&](std::uint64_t bid) {
    if (first_block == 0) first_block = bid;
    return data_block(bid);
  };
  const auto walk = [&](std::uint32_t nid, std::uint64_t bid_data, std::uint64_t bid_sub,
                        std::uint32_t subnode) -> Result<void> {
    first_block = 0;
    if (auto walked = walk_node_data(file, bid_data, noting_first); !walked) return walked;
    return note_lenient_reads(file, verdicts, nid, bid_data, bid_sub, first_block, data_block,
                              {.nid = node.nid, .subnode = subnode}, notes);
  };
  if (node.bid_data != 0) {
    if (auto walked = walk(node.nid, node.bid_data, node.bid_sub, 0); !walked) return walked;
  }
  if (node.bid_sub == 0) return {};
  auto subnodes = read_subnode_tree(file, node.bid_sub, subnode_state);
  if (!subnodes) return fail(std::move(subnodes.error()));
  for (const SubnodeEntry& subnode : *subnodes) {
    if (subnode.bid_data == 0) continue;
    if (auto walked = walk(subnode.nid, subnode.bid_data, subnode.bid_sub, subnode.nid); !walked) return walked;
  }
  return {};
}

Note warning(std::string code, std::string text) { return {code, code + ": " + text}; }

Note lenient_warning(const LenientNote& note) {
  std::string where = text::cat("node 0x", text::Hex{note.nid}, ": ");
  if (note.subnode != 0) where += text::cat("subnode 0x", text::Hex{note.subnode}, ": ");
  switch (note.kind) {
    case kWidenedNote: {
      const std::size_t needed = required_cell_width(static_cast<std::uint16_t>(note.tag & 0xFFFF));
      return warning("PST-W005",
                     where + text::cat("column 0x", text::Hex{note.tag, 8}, " is ", note.width,
                                       " bytes wide, type needs ", needed, "; read as its ", needed, " bytes"));
    }
    case kKeysNote: return warning("PST-W006", where + "heap B-tree keys not in ascending order; read in key order");
    default: return warning("PST-W004", where + "table columns not sorted by tag; read in tag order");
  }
}

// The check meets each node's subnode tree once, and a tree that nodes
// share mostly among near neighbours: a short record of validated trees
// costs it hardly any second validation, and each of its records (one a
// thread) takes a few hundred KB where a long one takes MBs.
constexpr std::size_t kCheckedTreesGeneration = std::size_t{1} << 12;

// The nodes' positions in ascending file offset of their data blocks (0
// for none, or one the index lacks).
std::vector<std::uint32_t> data_order(const PstFile& file) {
  const auto entries = file.nodes().begin();
  return order_by_offset(file.nodes().size(), [&](std::size_t i) -> std::uint64_t {
    const std::optional<BlockEntry> data = file.blocks().find(entries[i].bid_data);
    return data ? data->ib : 0;
  });
}

// Step 7: every node, in ascending file offset of its data block (nodes
// without one, or whose block the index lacks, first), equal offsets by NID;
// or, when the order is not worth its memory, in NID order.
void check_nodes(const PstFile& file, const BlockVerdicts& verdicts, const StepControl& control, CheckOutcome& out,
                 bool in_file_order) {
  const NodeIndex& index = file.nodes();
  const auto entries = index.begin();
  const std::size_t n = index.size();
  const std::vector<std::uint32_t> order = in_file_order ? data_order(file) : std::vector<std::uint32_t>();
  const auto position = [&](std::size_t i) -> std::size_t { return order.empty() ? i : order[i]; };

  // A data block the block pass passed is not read again; any other is,
  // so its error is the one reading it gives, naming the BID as the tree
  // names it.
  const DataBlockSize data_block = [&](std::uint64_t bid) -> Result<std::uint64_t> {
    if (auto size = verdicts.sound_size(bid)) return *size;
    auto block = read_block(file, bid);
    if (!block) return fail(std::move(block.error()));
    return block->size();
  };

  // Nodes are independent of each other, so a large file shares them out
  // like its blocks; what each worker finds is merged in NID order, which
  // makes the outcome the same however the nodes fell to the workers.
  const BatchPlan plan = node_pass_plan(file);
  std::vector<KeyedErrors> worker_errors(batch_helpers(n, plan) + 1, KeyedErrors(out.errors.room()));
  std::vector<std::vector<LenientNote>> worker_notes(worker_errors.size());
  // The calling thread reads subnode trees through the file's own record,
  // as any reader does; each helper through one of its own, so that they do
  // not wait on each other for it. The file takes in theirs at the end.
  std::vector<SubnodeState> helper_subnodes(worker_errors.size() - 1);
  // A helper meets each map once, handing it out for the one node it
  // checks: keeping maps would cost memory and spare no reads.
  for (SubnodeState& own : helper_subnodes) {
    own.validated.set_generation(kCheckedTreesGeneration);
    own.maps.set_capacity(0);
  }
  const auto subnodes_of = [&](unsigned worker) -> SubnodeState& {
    return worker == 0 ? file.subnode_state() : helper_subnodes[worker - 1];
  };
  std::size_t reported = 0;
  share_out(
      n, plan,
      [&](std::size_t begin, std::size_t end, unsigned worker) {
        for (std::size_t i = begin; i < end; ++i) {
          const NodeEntry node = entries[position(i)];
          if (auto checked = check_node(file, node, verdicts, data_block, subnodes_of(worker), worker_notes[worker]);
              !checked) {
            worker_errors[worker].add(node.nid, PstError::in_node(std::move(checked.error()), node.nid));
            control.error_found();
          }
        }
      },
      [&](std::size_t done) {
        for (; reported < done; ++reported) control.progress(kNodesStep, reported + 1, n);
      },
      [&] { return control.stopped(); });

  for (SubnodeState& own : helper_subnodes) adopt_subnode_findings(file, own);
  KeyedErrors& errors = worker_errors.front();
  std::vector<LenientNote>& notes = worker_notes.front();
  for (std::size_t w = 1; w < worker_errors.size(); ++w) {
    errors.merge(std::move(worker_errors[w]));
    notes.insert(notes.end(), worker_notes[w].begin(), worker_notes[w].end());
  }
  out.integrity.nodes = {.ran = true, .total = n, .checked = n, .failed = errors.count()};
  out.errors.add(errors);
  // In NID order, as the node errors are noted.
  std::sort(notes.begin(), notes.end());
  for (const LenientNote& note : notes) out.warnings.push_back(lenient_warning(note));
}

// Step 8: each allocation map page up to the declared end of the file, with
// the legacy map pages of the 512-byte layout. Problems are warnings only.
void check_allocation_maps(const PstFile& file, const StepControl& control, CheckOutcome& out) {
  const Header& header = file.header();
  if (header.amap_valid == 0) {
    out.warnings.push_back(
        warning("PST-W003", "header marks allocation maps invalid; not checked (Outlook rebuilds them)"));
    return;
  }
  const PageLayout& layout = file.layout();
  const ReadAt& source = file.source();
  std::vector<PstError> problems;
  std::vector<std::uint8_t> page(layout.page_size);
  std::vector<std::uint8_t> legacy(512);
  std::uint64_t pages = 0;
  std::optional<std::uint64_t> last;
  std::uint64_t offset = layout.first_amap;
  std::uint64_t end = 0;
  while (checked_add(offset, layout.page_size, end) && end <= header.file_eof && !control.stopped()) {
    ++pages;
    last = offset;
    if (auto read = source.read_at(offset, page); !read) {
      problems.push_back(std::move(read.error()));
    } else if (auto checked = check_amap_page(page, offset, layout); !checked) {
      problems.push_back(std::move(checked.error()));
    }
    if (layout.has_legacy_maps) {
      for (const LegacyMapPage& map : legacy_map_pages((offset - layout.first_amap) / layout.amap_span)) {
        if (auto read = source.read_at(map.offset, legacy); !read) {
          problems.push_back(std::move(read.error()));
        } else if (auto checked = check_legacy_map_page(legacy, map.offset, map.page_type); !checked) {
          problems.push_back(std::move(checked.error()));
        }
      }
    }
    if (!checked_add(offset, layout.amap_span, offset)) break;
  }
  if (!last || *last != header.amap_last) {
    problems.push_back(err::AMapPageInvalid{
        header.amap_last, text::cat("header names this as the last AMap; expected ", debug_optional(last))});
  }
  for (const PstError& problem : problems) out.warnings.push_back(warning("PST-W003", problem.to_string()));
  // `failed` counts problems, not pages: a damaged legacy map and a wrong
  // last-AMap field count too, capped at the pages visited. The report's
  // readers take it as that count, so it is kept as it is.
  out.integrity.allocation_maps = {
      .ran = true, .total = pages, .checked = pages, .failed = std::min<std::uint64_t>(pages, problems.size())};
}

// The store's findings on a thread of their own; none (an invalid future)
// when no thread can be had.
std::future<CheckOutcome> start_store_aside(const PstFile& file, const StepControl& control) {
  try {
    return std::async(std::launch::async, [&file, &control] {
      CheckOutcome part;
      if (!control.stopped()) check_store(file, part);
      if (part.errors.total() > 0) control.error_found();
      return part;
    });
  } catch (const std::system_error&) {
    return {};
  }
}

void add_store_findings(CheckOutcome part, CheckOutcome& out) {
  out.store = std::move(part.store);
  std::move(part.warnings.begin(), part.warnings.end(), std::back_inserter(out.warnings));
  for (Note& note : std::move(part.errors).take()) out.errors.add(std::move(note));
}

}  // namespace

BorrowedSource::BorrowedSource(const ReadAt& source) : source_(source) {}

Result<void> BorrowedSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  if (kept_.load(std::memory_order_acquire) != nullptr) {
    const std::shared_lock held(kept_lock_);
    const KeptBlocks* kept = kept_.load(std::memory_order_relaxed);
    if (kept != nullptr && kept->copy(offset, buffer)) return {};
  }
  if (window_) return window_->read_at(offset, buffer);
  return source_.read_at(offset, buffer);
}

void BorrowedSource::serve_kept(const KeptBlocks* kept) {
  // Stored first, so that reads from now on pass by; then the lock waits
  // only for those already inside, and readers that keep coming cannot
  // hold it off.
  kept_.store(kept, std::memory_order_release);
  const std::unique_lock drained(kept_lock_);
}

void BorrowedSource::read_ahead(bool on) {
  if (on) {
    window_.emplace(source_, kNodeReadAhead);
  } else {
    window_.reset();
  }
}

std::vector<std::uint32_t> order_by_offset(std::size_t n, const std::function<std::uint64_t(std::size_t)>& offset) {
  {
    std::vector<std::uint32_t> units(n);
    std::size_t i = 0;
    for (; i < n; ++i) {
      const std::uint64_t at = offset(i);
      if (at % kOffsetUnit != 0 || at / kOffsetUnit > 0xFFFFFFFF) break;
      units[i] = static_cast<std::uint32_t>(at / kOffsetUnit);
    }
    if (i == n) return order_by(std::move(units));
  }
  std::vector<std::uint64_t> offsets(n);
  for (std::size_t i = 0; i < n; ++i) offsets[i] = offset(i);
  return order_by(std::move(offsets));
}

Result<PstFile> open_for_check(std::unique_ptr<BorrowedSource> reads, const OpenOptions& options) {
  // Positions in the indexes are kept in 32 bits; an index that could not
  // be held that way is refused as too large when it is opened.
  OpenOptions bounded = options;
  bounded.max_btree_entries = std::min<std::uint64_t>(bounded.max_btree_entries, 0xFFFFFFFF);
  auto opened = PstFile::open(std::move(reads), bounded);
  if (!opened) return opened;
  {
    const std::lock_guard guard(opened->subnode_state().lock);
    opened->subnode_state().validated.set_generation(kCheckedTreesGeneration);
  }
  return opened;
}

CheckOutcome run_checks(const ReadAt& source, const OpenOptions& options, const StepControl& control,
                        const CheckMemory& memory) {
  auto borrowed = std::make_unique<BorrowedSource>(source);
  BorrowedSource& reads = *borrowed;
  auto opened = open_for_check(std::move(borrowed), options);
  if (!opened) {
    CheckOutcome out;
    out.errors.add(opened.error());
    return out;
  }
  return check_opened(*opened, reads, control, memory, /*alone=*/true);
}

CheckOutcome check_opened(const PstFile& file, BorrowedSource& reads, const StepControl& control,
                          const CheckMemory& memory, bool alone) {
  CheckOutcome out;
  out.format = format_of(file.header());
  if (file.header().trailing_bytes > 0) {
    out.warnings.push_back(
        warning("PST-W001", text::cat(file.header().trailing_bytes, " bytes after the declared end of file")));
  }
  KeptBlocks kept(static_cast<std::size_t>(memory.kept_block_bytes));
  const bool shared_out = batch_helpers(file.nodes().size(), pass_plan(file)) > 0;
  // The message store needs nothing of the block and node passes, so when
  // they are shared out it is read beside them; its findings are added
  // after theirs all the same.
  std::future<CheckOutcome> store_aside;
  if (shared_out) store_aside = start_store_aside(file, control);
  const BlockVerdicts verdicts = check_blocks(file, control, out, kept);
  // Nothing kept, nothing to serve: no reader need take the lock.
  if (kept.size() > 0) reads.serve_kept(&kept);
  // A window reads ahead for one thread only; shared out, the node pass
  // finds what it reads in the page cache the block pass just filled.
  if (!shared_out && alone) reads.read_ahead(true);
  check_nodes(file, verdicts, control, out, memory.nodes_in_file_order);
  reads.read_ahead(false);
  check_allocation_maps(file, control, out);
  if (store_aside.valid()) {
    add_store_findings(store_aside.get(), out);
  } else if (!control.stopped()) {
    check_store(file, out);
  }
  reads.serve_kept(nullptr);
  return out;
}

}  // namespace pst::check
