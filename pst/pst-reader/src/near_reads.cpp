#include "pst/reader/near_reads.h"

#include <algorithm>
#include <vector>

#include "check/window.h"

namespace pst {
namespace {

struct ThreadWindow {
  const NearReads* reads;
  check::ReadWindow window;  // filled only here, never on its own
  std::uint64_t start = 0;
  std::uint64_t end = 0;       // of what was filled
  std::uint64_t last_end = 0;  // of the last read
  bool any = false;
};

// A thread reads through few sources at once (a run's inputs).
thread_local std::vector<std::unique_ptr<ThreadWindow>> windows;

ThreadWindow* window_of(const NearReads* reads) {
  for (auto& window : windows) {
    if (window->reads == reads) return window.get();
  }
  return nullptr;
}

}  // namespace

Result<void> NearReads::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  ThreadWindow* const own = windows.empty() ? nullptr : window_of(this);
  if (own == nullptr || buffer.empty()) return source_->read_at(offset, buffer);
  const std::uint64_t size = buffer.size();
  const bool held = own->end > own->start && offset >= own->start && offset <= own->end && size <= own->end - offset;
  // Only a read near the last one moves the window: one far off is a
  // page of an index, and the message's next block comes after the last.
  const bool near = !own->any || (offset + window_ >= own->last_end && offset <= own->last_end + window_);
  if (!held && near && size <= window_ / 4) {
    own->window.fill(offset, window_);
    own->start = offset;
    own->end = offset + std::min<std::uint64_t>(window_, offset < len() ? len() - offset : 0);
  }
  own->any = true;
  own->last_end = offset + size;
  return own->window.read_at(offset, buffer);
}

NearReads::Scope::Scope(const ReadAt& reads) : reads_(dynamic_cast<const NearReads*>(&reads)) {
  if (reads_ == nullptr || window_of(reads_) != nullptr) {
    reads_ = nullptr;
    return;
  }
  windows.push_back(std::make_unique<ThreadWindow>(ThreadWindow{reads_, check::ReadWindow(*reads_->source_, 0)}));
}

NearReads::Scope::~Scope() {
  if (reads_ == nullptr) return;
  std::erase_if(windows, [&](const std::unique_ptr<ThreadWindow>& window) { return window->reads == reads_; });
}

}  // namespace pst
