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

  // The window moved to [offset, offset + want). A message's blocks are
  // read out of order, a little behind and ahead of each other, so the new
  // window mostly overlaps the old one: those bytes are moved, not read
  // again, and only the rest comes from the source. False when a read fails.
  [[nodiscard]] bool refill(const ReadAt& source, std::uint64_t offset, std::size_t want) {
    const std::uint64_t new_end = offset + want;
    const std::uint64_t keep_from = std::max(start, offset);
    const std::uint64_t keep_to = std::min(end, new_end);
    window.resize(std::max(window.size(), want));
    const auto part = [&](std::uint64_t from, std::uint64_t to) {
      return std::span(window).subspan(static_cast<std::size_t>(from - offset), static_cast<std::size_t>(to - from));
    };
    if (end > start && keep_from < keep_to) {
      std::memmove(window.data() + (keep_from - offset), window.data() + (keep_from - start), keep_to - keep_from);
      start = offset;
      end = new_end;
      return (keep_from == offset || source.read_at(offset, part(offset, keep_from))) &&
             (keep_to == new_end || source.read_at(keep_to, part(keep_to, new_end)));
    }
    start = offset;
    end = new_end;
    return static_cast<bool>(source.read_at(offset, part(offset, new_end)));
  }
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
    if (!own->refill(*source_, offset, want)) own->start = own->end = 0;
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
