#include "engine/copy/read_ahead.h"

#include <algorithm>
#include <atomic>

#include "engine/copy/message_walk.h"
#include "pst/format/ndb/subnode.h"
#include "pst/reader/near_reads.h"
#include "pst/reader/node_tree.h"

namespace pst::engine {
namespace {

std::atomic<CopyFault> copy_fault{nullptr};

// A reader reads each message once, in runs of 32 neighbours, and its walk
// reads the message's subnode maps again right after: what its record of
// subnode trees keeps need cover that run, and trees that neighbours share.
constexpr OwnSubnodes::Keep kReaderKeeps{.trees_a_generation = 512, .map_bytes = std::uint64_t{64} << 10};

std::uint64_t raw_bytes(const RawSubnode& raw) {
  std::uint64_t n = sizeof raw + raw.data.size();
  for (const RawSubnode& sub : raw.subnodes) n += raw_bytes(sub);
  return n;
}

// What a read message holds, near enough for a memory bound.
std::uint64_t tree_bytes(const LogicalTree& tree) {
  std::uint64_t n = sizeof tree;
  if (const auto* props = std::get_if<logical::Properties>(&tree.node)) {
    for (const LogicalProperty& p : props->properties) n += sizeof p + p.value.size();
  } else {
    const auto& table = std::get<logical::Table>(tree.node);
    for (const LogicalRow& row : table.rows) {
      n += sizeof row;
      for (const auto& cell : row.cells) n += sizeof(std::uint32_t) + (cell ? cell->size() : 0);
    }
  }
  for (const LogicalTree& sub : tree.subnodes) n += tree_bytes(sub);
  for (const RawSubnode& raw : tree.raw) n += raw_bytes(raw);
  return n;
}

}  // namespace

void set_copy_fault(CopyFault fault) noexcept { copy_fault.store(fault); }

ReadAhead::ReadAhead(const CopyPlan& plan, std::span<const OpenedInput> inputs, unsigned threads, std::size_t window,
                     ReadWork work)
    : plan_(plan),
      total_(plan.message_count()),
      place_(first_from(0)),
      named_ids_(plan.named_ids),
      inputs_(inputs),
      window_(std::max<std::size_t>(window, 1)),
      work_(std::move(work)) {
  threads = std::max(threads, 1u);
  // Two runs a reader fit in the window, so that readers never wait on each
  // other's runs.
  run_ = std::max<std::size_t>(1, window_ / (2 * threads));
  slots_.resize(window_);
  spent_.reserve(2 * run_);
  readers_left_ = threads;
  for (unsigned t = 0; t < threads; ++t) readers_.emplace_back([this] { read_loop(); });
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  room_.notify_all();
  for (std::thread& reader : readers_) reader.join();
}

ReadAhead::Place ReadAhead::first_from(std::size_t folder) const noexcept {
  while (folder < plan_.folders.size() && plan_.folders[folder].messages.empty()) ++folder;
  return {folder, folder < plan_.folders.size() ? plan_.folders[folder].messages.begin() : PlannedMessages::iterator()};
}

ReadAhead::Place ReadAhead::after(Place at) const noexcept {
  if (++at.message != plan_.folders[at.folder].messages.end()) return at;
  return first_from(at.folder + 1);
}

std::uint64_t ReadAhead::run_end() const noexcept {
  return std::min<std::uint64_t>({total_, next_ + run_, consumed_ + window_});
}

// A whole run must fit in the window (but for the last one), and the
// messages held must be under the budget, unless none is waiting to be
// taken: then the taker waits for this run, and nothing else holds memory.
bool ReadAhead::may_take() const noexcept {
  if (next_ >= total_) return false;
  const std::uint64_t want = std::min<std::uint64_t>(run_, total_ - next_);
  return next_ + want <= consumed_ + window_ && (held_ <= kReadBudget || next_ == consumed_);
}

void ReadAhead::read_loop() {
  std::vector<LogicalTree> spent;
  // A run's messages lie mostly side by side, and the proof's walk of each
  // reads what the copy's read just did: one window a source serves both.
  std::vector<std::unique_ptr<NearReads::Scope>> near;
  // The readers would otherwise queue on each file's one record of the
  // subnode trees read, several times a message. Each keeps what its runs
  // want (kReaderKeeps): twelve records as large as the file's raised the
  // copy's peak by 18 MiB on 400,000 messages, and by 4 MiB on 100,000.
  std::vector<std::unique_ptr<OwnSubnodes>> own;
  near.reserve(inputs_.size());
  own.reserve(inputs_.size());
  for (const OpenedInput& input : inputs_) {
    near.push_back(std::make_unique<NearReads::Scope>(input.file.source()));
    own.push_back(std::make_unique<OwnSubnodes>(input.file, kReaderKeeps));
  }
  for (;;) {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    Place at;
    {
      std::unique_lock lock(mutex_);
      ++readers_waiting_;
      room_.wait(lock, [&] { return stop_ || next_ >= total_ || may_take() || spent_enough(); });
      --readers_waiting_;
      spent.swap(spent_);
      if (stop_ || next_ >= total_) {
        // Once the readers are gone the taker frees what it gives back.
        --readers_left_;
        lock.unlock();
        return;  // `spent` freed on the way out
      }
      if (may_take()) {
        first = next_;
        last = run_end();
        at = place_;
        for (std::uint64_t k = first; k < last; ++k) place_ = after(place_);
        next_ = last;
      }
      // One reader is woken for each run there is room for; it passes the
      // word on when there is room for another.
      if (readers_waiting_ > 0 && may_take()) room_.notify_one();
    }
    spent.clear();
    for (std::uint64_t k = first; k < last; ++k, at = after(at)) {
      const PlannedMessage message = *at.message;
      const OpenedInput& input = inputs_[message.input];
      Item item;
      try {
        item.unreadable = true;
        item.tree = read_node_tree(input.file, message.nid, input.options);
        item.unreadable = !item.tree;
        const NamedIds* renamed = message.input < named_ids_.size() && !named_ids_[message.input].empty()
                                      ? &named_ids_[message.input]
                                      : nullptr;
        if (item.tree && renamed != nullptr) rename_named(*item.tree, *renamed);
        if (item.tree && work_.key) item.key = work_.key(*item.tree);
        if (item.tree) {
          if (const CopyFault fault = copy_fault.load(); fault != nullptr) fault(*item.tree);
        }
        if (item.tree && work_.digest) {
          // The source's digest comes from the proof's own walk of the
          // file, not from the tree the copy read.
          if (auto walked = walk_message(input.file, message.nid, renamed)) {
            item.digest = *walked;
          } else {
            item.tree = tl::unexpected(CopyError(CopyError::CannotCopy{walked.error()}));
          }
        }
        if (item.tree && work_.prepare && tree_bytes(*item.tree) <= kPrepareAtMost) {
          // The writer sets the copy's pace; laying the message out is
          // work each reader can do for its own.
          item.prepared = writer::StoreWriter::prepare(*item.tree, *work_.prepare);
          if (item.prepared) *item.tree = LogicalTree{};
        }
      } catch (const std::exception& e) {
        item.tree = tl::unexpected(CopyError(CopyError::CannotCopy{e.what()}));
        item.prepared.reset();
      }
      const std::uint64_t bytes = item.prepared ? item.prepared->bytes() : item.tree ? tree_bytes(*item.tree) : 0;
      bool wake = false;
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        slots_[k % window_].emplace(Slot{k, std::move(item), bytes});
        held_ += bytes;
        wake = taker_waiting_ && k == consumed_;
      }
      if (wake) ready_.notify_one();
    }
  }
}

ReadAhead::Item ReadAhead::next() {
  std::unique_lock lock(mutex_);
  auto& slot = slots_[consumed_ % window_];
  auto ready = [&] { return slot && slot->index == consumed_; };
  if (!ready()) {
    taker_waiting_ = true;
    ready_.wait(lock, ready);
    taker_waiting_ = false;
  }
  Item item = std::move(slot->item);
  held_ -= slot->bytes;
  slot.reset();
  ++consumed_;
  // Waking a reader costs the taker a system call that a loaded machine
  // makes long, so the reader woken for room also frees what was given back;
  // only when no room comes (the reading is over, or held up by the budget)
  // is one woken for that alone.
  const bool wake = readers_waiting_ > 0 && (may_take() || spent_enough());
  lock.unlock();
  if (wake) room_.notify_one();
  return item;
}

void ReadAhead::give_back(LogicalTree tree) {
  std::unique_lock lock(mutex_);
  if (readers_left_ == 0) {
    lock.unlock();
    return;  // freed here, as `tree` goes
  }
  // Freed by the reader the next call to `next` wakes.
  spent_.push_back(std::move(tree));
}

}  // namespace pst::engine
