// The internal blocks the block pass read, kept as read for the node pass.
//
// Every node with subnodes, and every node whose data spans blocks, reads
// its tree's internal blocks again: tens of thousands of small reads of
// bytes the block pass has just had in hand. The block pass keeps each one
// it found sound, as the file held it, and the node pass reads it from here;
// its checks run on those bytes as on any others, so every answer is the
// one the file gives. What is kept is bounded: once the bound is reached
// the rest are read from the file again.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>
#include <tuple>
#include <vector>

namespace pst::check {

class KeptBlocks {
 public:
  static constexpr std::size_t kDefaultBoundBytes = std::size_t{64} << 20;

  // One thread's part: bytes in chunks that never move once written.
  class Part {
   public:
    // `allocation` as read from `offset`: `head` bytes of data, padding,
    // then `tail` bytes of trailer. Padding of zeros, as writers leave it,
    // is not held but made again.
    void keep(KeptBlocks& owner, std::uint64_t offset, std::span<const std::uint8_t> allocation, std::size_t head,
              std::size_t tail) {
      if (allocation.empty() || allocation.size() > kChunkBytes || head + tail > allocation.size()) return;
      const auto padding = allocation.subspan(head, allocation.size() - head - tail);
      if (std::any_of(padding.begin(), padding.end(), [](std::uint8_t b) { return b != 0; })) {
        head = allocation.size();
        tail = 0;
      }
      const std::size_t held = head + tail;
      if (owner.held_.fetch_add(held, std::memory_order_relaxed) + held > owner.bound_) return;
      if (chunks_.empty() || kChunkBytes - chunks_.back().size() < held) {
        chunks_.emplace_back();
        chunks_.back().reserve(kChunkBytes);
      }
      std::vector<std::uint8_t>& chunk = chunks_.back();
      places_.push_back({offset, allocation.size(), head, tail, chunks_.size() - 1, chunk.size()});
      chunk.insert(chunk.end(), allocation.begin(), allocation.begin() + static_cast<std::ptrdiff_t>(head));
      chunk.insert(chunk.end(), allocation.end() - static_cast<std::ptrdiff_t>(tail), allocation.end());
    }

   private:
    friend class KeptBlocks;
    static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

    struct Place {
      std::uint64_t offset;
      std::size_t size;
      std::size_t head;
      std::size_t tail;
      std::size_t chunk;
      std::size_t at;
    };
    std::vector<std::vector<std::uint8_t>> chunks_;
    std::vector<Place> places_;
  };

  explicit KeptBlocks(std::size_t bound_bytes = kDefaultBoundBytes) : bound_(bound_bytes) {}

  KeptBlocks(const KeptBlocks&) = delete;
  KeptBlocks& operator=(const KeptBlocks&) = delete;

  // Parts for `threads` threads, each filled by its own; ends what was kept before.
  std::span<Part> parts(std::size_t threads) {
    parts_.assign(threads, Part{});
    index_.clear();
    held_.store(0, std::memory_order_relaxed);
    return parts_;
  }

  // Once the parts are filled, before the first find.
  void seal() {
    std::size_t count = 0;
    for (const Part& part : parts_) count += part.places_.size();
    index_.reserve(count);
    for (const Part& part : parts_)
      for (const Part::Place& place : part.places_)
        index_.push_back({place.offset, place.size, place.head, place.tail, part.chunks_[place.chunk].data() + place.at});
    std::sort(index_.begin(), index_.end(), [](const Entry& a, const Entry& b) {
      return std::tie(a.offset, a.size) < std::tie(b.offset, b.size);
    });
  }

  // Copies the bytes kept from exactly [offset, offset + buffer.size()), if
  // there are any. Safe from any number of threads once sealed.
  [[nodiscard]] bool copy(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    const auto at = std::lower_bound(index_.begin(), index_.end(), std::pair(offset, buffer.size()),
                                     [](const Entry& e, const std::pair<std::uint64_t, std::size_t>& key) {
                                       return std::tie(e.offset, e.size) < std::tie(key.first, key.second);
                                     });
    if (at == index_.end() || at->offset != offset || at->size != buffer.size()) return false;
    const std::size_t zeros = at->size - at->head - at->tail;
    std::memcpy(buffer.data(), at->bytes, at->head);
    std::memset(buffer.data() + at->head, 0, zeros);
    std::memcpy(buffer.data() + at->head + zeros, at->bytes + at->head, at->tail);
    return true;
  }

  [[nodiscard]] std::size_t size() const noexcept { return index_.size(); }

 private:
  struct Entry {
    std::uint64_t offset;
    std::size_t size;
    std::size_t head;
    std::size_t tail;
    const std::uint8_t* bytes;
  };

  std::size_t bound_;
  std::atomic<std::size_t> held_{0};
  std::vector<Part> parts_;
  std::vector<Entry> index_;
};

}  // namespace pst::check
