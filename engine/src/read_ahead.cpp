/*
 * Reader threads claim the plan's messages in order, then read, rename and digest them outside the
 * lock, while next() hands the results out in plan order. A finished message waits in a ring of
 * window_ slots; each one taken makes room for the readers, and each one stored wakes next().
 */
#include "read_ahead.h"

#include "pst/reader/node_tree.h"

namespace pst::engine {

ReadAhead::ReadAhead(const CopyPlan& plan, std::span<const OpenedInput> inputs, unsigned threads, std::size_t window)
    : named_ids_(plan.named_ids), inputs_(inputs), window_(std::max<std::size_t>(window, 1)), slots_(window_) {
  order_.reserve(plan.message_count());
  for (const PlannedFolder& folder : plan.folders) order_.insert(order_.end(), folder.messages.begin(), folder.messages.end());
  // Started last, because readers use order_ without the lock and need it complete.
  for (unsigned t = 0; t < std::max(threads, 1u); ++t) readers_.emplace_back([this] { read_loop(); });
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  room_.notify_all();
  for (std::thread& reader : readers_) reader.join();
}

void ReadAhead::read_loop() {
  for (;;) {
    std::uint64_t k = 0;
    {
      std::unique_lock lock(mutex_);
      // Message k shares its slot with message k - window_, which must have left: with a window of
      // 4 and 2 consumed, readers may claim up to message 5, whose slot 1 is free.
      room_.wait(lock, [&] { return stop_ || next_ >= order_.size() || next_ < consumed_ + window_; });
      if (stop_ || next_ >= order_.size()) return;
      k = next_++;
    }
    const PlannedMessage& message = order_[k];
    const OpenedInput& input = inputs_[message.input];
    Item item;
    try {
      item.tree = read_node_tree(input.file, message.nid, input.options);
      if (item.tree && message.input < named_ids_.size() && !named_ids_[message.input].empty()) {
        rename_named(*item.tree, named_ids_[message.input]);
      }
      if (item.tree) item.digest = comparable_digest(*item.tree);
    } catch (const std::exception& e) {
      item.tree = tl::unexpected(CopyError(CopyError::CannotCopy{e.what()}));
    }
    {
      std::lock_guard lock(mutex_);
      slots_[k % window_].emplace(k, std::move(item));
    }
    ready_.notify_all();
  }
}

// Call at most once per planned message; a further call would wait forever.
ReadAhead::Item ReadAhead::next() {
  std::unique_lock lock(mutex_);
  auto& slot = slots_[consumed_ % window_];
  ready_.wait(lock, [&] { return slot && slot->first == consumed_; });
  Item item = std::move(slot->second);
  slot.reset();
  ++consumed_;
  lock.unlock();
  room_.notify_all();
  return item;
}

}  // namespace pst::engine
