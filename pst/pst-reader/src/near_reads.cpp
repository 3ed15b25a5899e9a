#include "pst/reader/near_reads.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace pst {
namespace {

// A read the thread made lately, its bytes as the file gave them.
struct Kept {
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;  // empty: the slot is free
};

struct ThreadReads {
  const NearReads* reads;
  std::vector<Kept> kept;  // a ring, oldest at `next`
  std::size_t next = 0;
  std::uint64_t bytes = 0;  // held in `kept`
  // Where the thread reads on through the file: [start, end) read ahead.
  std::size_t ahead = 0;
  std::vector<std::uint8_t> window;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t last_end = 0;  // of the last read

  [[nodiscard]] bool in_window(std::uint64_t offset, std::uint64_t size) const noexcept {
    return end > start && offset >= start && offset <= end && size <= end - offset;
  }
  // A read just past the last one, or past what was read ahead, moves the
  // window on; one far off (a page of an index) does not.
  [[nodiscard]] bool moves_on(std::uint64_t offset, std::uint64_t size) const noexcept {
    const auto just_past = [&](std::uint64_t at) { return offset >= at && offset - at <= ahead / 4; };
    return ahead > 0 && size <= ahead / 4 && (just_past(last_end) || (end > start && just_past(end)) || end == 0);
  }
};

// A thread reads through few sources at once (a run's inputs).
thread_local std::vector<std::unique_ptr<ThreadReads>> threads;

ThreadReads* reads_of(const NearReads* reads) {
  for (auto& own : threads) {
    if (own->reads == reads) return own.get();
  }
  return nullptr;
}

}  // namespace

Result<void> NearReads::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  ThreadReads* const own = threads.empty() ? nullptr : reads_of(this);
  if (own == nullptr || buffer.empty()) return source_->read_at(offset, buffer);
  const std::uint64_t size = buffer.size();
  if (!own->in_window(offset, size) && own->moves_on(offset, size) && offset < len()) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(own->ahead, len() - offset));
    own->window.resize(std::max(own->window.size(), want));
    own->start = own->end = 0;
    if (source_->read_at(offset, std::span(own->window).first(want))) {
      own->start = offset;
      own->end = offset + want;
    }
  }
  own->last_end = offset + size;
  if (own->in_window(offset, size)) {
    std::memcpy(buffer.data(), own->window.data() + (offset - own->start), buffer.size());
    return {};
  }
  // Newest first: the walk reads what the copy read just before.
  for (std::size_t i = 0; i < own->kept.size(); ++i) {
    const Kept& k = own->kept[(own->next + own->kept.size() - 1 - i) % own->kept.size()];
    if (!k.bytes.empty() && offset >= k.offset && offset - k.offset <= k.bytes.size() &&
        size <= k.bytes.size() - (offset - k.offset)) {
      std::memcpy(buffer.data(), k.bytes.data() + (offset - k.offset), buffer.size());
      return {};
    }
  }
  if (auto read = source_->read_at(offset, buffer); !read || size > kept_ / 4) return read;
  // Kept in the oldest slot, and the slots after it given up while the
  // bytes held would pass the bound.
  const std::size_t slots = own->kept.size();
  Kept& slot = own->kept[own->next];
  own->bytes -= slot.bytes.size();
  for (std::size_t i = 1; i < slots && own->bytes + size > kept_; ++i) {
    Kept& old = own->kept[(own->next + i) % slots];
    own->bytes -= old.bytes.size();
    old.bytes = std::vector<std::uint8_t>();
  }
  // A slot's room follows what it holds, so that the room of the reads
  // kept stays near their bound.
  if (slot.bytes.capacity() > 4 * size + 4096) slot.bytes = std::vector<std::uint8_t>();
  slot.offset = offset;
  slot.bytes.assign(buffer.begin(), buffer.end());
  own->bytes += size;
  own->next = (own->next + 1) % slots;
  return {};
}

NearReads::Scope::Scope(const ReadAt& reads, std::size_t ahead) : reads_(dynamic_cast<const NearReads*>(&reads)) {
  if (reads_ == nullptr || reads_of(reads_) != nullptr) {
    reads_ = nullptr;
    return;
  }
  auto own = std::make_unique<ThreadReads>();
  own->reads = reads_;
  own->kept.resize(kKeptReads);
  own->ahead = ahead;
  threads.push_back(std::move(own));
}

NearReads::Scope::~Scope() {
  if (reads_ == nullptr) return;
  std::erase_if(threads, [&](const std::unique_ptr<ThreadReads>& own) { return own->reads == reads_; });
}

}  // namespace pst
