#include "check/steps.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <iterator>
#include <system_error>
#include <memory>
#include <mutex>
#include <utility>

#include "check/blocks.h"
#include "check/kept.h"
#include "check/window.h"
#include "pst/format/batches.h"
#include "pst/format/byte_source.h"
#include "pst/format/checked.h"
#include "pst/format/le.h"
#include "pst/format/ltp/heap.h"
#include "pst/format/ltp/table_context.h"
#include "pst/format/messaging/debug_text.h"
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
    case 0:
      return "none";
    case 1:
      return "permute";
    default:
      return "cyclic";  // the header check lets nothing above 2 through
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
constexpr std::uint32_t kNidTypeLtp = 0x1F;

// A table context whose descriptors do not rise by tag: readable, since the
// reader puts them in order, but against the format's rule.
struct UnsortedTable {
  std::uint32_t nid = 0;
  std::uint32_t subnode = 0;  // 0: the node's own data
  friend auto operator<=>(const UnsortedTable&, const UnsortedTable&) = default;
};

// Whether the table context at `bid_data` lists its columns out of order,
// its TCINFO lying past the first block. The heap is read a block at a
// time, each judged as opening it judges them, and only the block holding
// TCINFO is kept: a table of a large folder's contents has MBs of texts.
// Any fault makes it not a table to judge, as when it is opened whole.
bool tcinfo_out_of_order(const PstFile& file, std::uint64_t bid_data) {
  const PageLayout& layout = file.layout();
  std::optional<HidPlace> root;
  std::vector<std::uint8_t> held;
  std::size_t n = 0;
  bool sound = true;
  auto walked = walk_node_data(file, bid_data, [&](std::uint64_t bid) -> Result<std::uint64_t> {
    auto block = read_block(file, bid);
    if (!block) return fail(std::move(block.error()));
    sound = sound && check_heap_block(*block, n, layout.max_block_data, layout.wide_hids).has_value();
    if (n == 0 && sound) root = hid_place(read_u32_le(*block, 4), layout.wide_hids);
    const std::size_t size = block->size();
    if (root && root->block == n) held = std::move(*block);
    ++n;
    return size;
  });
  if (!walked || !sound || !root || root->block >= n) return false;
  const auto tcinfo = heap_block_allocation(held, root->block, root->index);
  return tcinfo && tcinfo_column_order(*tcinfo) == ColumnOrder::OutOfOrder;
}

// The judgement of the block pass on the first block of a node's data; a
// table whose TCINFO lies further on is read to be judged.
bool columns_out_of_order(const PstFile& file, const BlockVerdicts& verdicts, std::uint32_t nid,
                          std::uint64_t bid_data, std::uint64_t first_block) {
  if (first_block == 0 || (nid & 0x1F) == kNidTypeLtp) return false;
  switch (verdicts.columns(first_block)) {
    case ColumnOrder::OutOfOrder:
      return true;
    case ColumnOrder::Elsewhere:
      return tcinfo_out_of_order(file, bid_data);
    default:
      return false;
  }
}

// Step 7 for one node: its data tree, its subnode tree (nested trees
// validated with it) and the data tree of each of its own subnodes; each
// table among them that lists its columns out of order is noted.
Result<void> check_node(const PstFile& file, const NodeEntry& node, const BlockVerdicts& verdicts,
                        const DataBlockSize& data_block, SubnodeState& subnode_state,
                        std::vector<UnsortedTable>& unsorted) {
  std::uint64_t first_block = 0;
  const DataBlockSize noting_first = [&](std::uint64_t bid) {
    if (first_block == 0) first_block = bid;
    return data_block(bid);
  };
  const auto walk = [&](std::uint32_t nid, std::uint64_t bid_data, std::uint32_t subnode) -> Result<void> {
    first_block = 0;
    if (auto walked = walk_node_data(file, bid_data, noting_first); !walked) return walked;
    if (columns_out_of_order(file, verdicts, nid, bid_data, first_block)) unsorted.push_back({node.nid, subnode});
    return {};
  };
  if (node.bid_data != 0) {
    if (auto walked = walk(node.nid, node.bid_data, 0); !walked) return walked;
  }
  if (node.bid_sub == 0) return {};
  auto subnodes = read_subnode_tree(file, node.bid_sub, subnode_state);
  if (!subnodes) return fail(std::move(subnodes.error()));
  for (const SubnodeEntry& subnode : *subnodes) {
    if (subnode.bid_data == 0) continue;
    if (auto walked = walk(subnode.nid, subnode.bid_data, subnode.nid); !walked) return walked;
  }
  return {};
}

Note warning(std::string code, std::string text) { return {code, code + ": " + text}; }

Note unsorted_table_warning(const UnsortedTable& table) {
  std::string where = text::cat("node 0x", text::Hex{table.nid}, ": ");
  if (table.subnode != 0) where += text::cat("subnode 0x", text::Hex{table.subnode}, ": ");
  return warning("PST-W004", where + "table columns not sorted by tag; read in tag order");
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
  const BatchPlan plan = pass_plan(file);
  std::vector<KeyedErrors> worker_errors(batch_helpers(n, plan) + 1, KeyedErrors(out.errors.room()));
  std::vector<std::vector<UnsortedTable>> worker_unsorted(worker_errors.size());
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
          if (auto checked =
                  check_node(file, node, verdicts, data_block, subnodes_of(worker), worker_unsorted[worker]);
              !checked)
            worker_errors[worker].add(node.nid, PstError::in_node(std::move(checked.error()), node.nid));
        }
      },
      [&](std::size_t done) {
        for (; reported < done; ++reported) control.progress(kNodesStep, reported + 1, n);
      },
      [&] { return control.stopped(); });

  for (SubnodeState& own : helper_subnodes) adopt_subnode_findings(file, own);
  KeyedErrors& errors = worker_errors.front();
  std::vector<UnsortedTable>& unsorted = worker_unsorted.front();
  for (std::size_t w = 1; w < worker_errors.size(); ++w) {
    errors.merge(std::move(worker_errors[w]));
    unsorted.insert(unsorted.end(), worker_unsorted[w].begin(), worker_unsorted[w].end());
  }
  out.integrity.nodes = {.ran = true, .total = n, .checked = n, .failed = errors.count()};
  out.errors.add(errors);
  // In NID order, as the node errors are noted.
  std::sort(unsorted.begin(), unsorted.end());
  for (const UnsortedTable& table : unsorted) out.warnings.push_back(unsorted_table_warning(table));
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
    out.warnings.push_back(warning(
        "PST-W001", text::cat(file.header().trailing_bytes, " bytes after the declared end of file")));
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
