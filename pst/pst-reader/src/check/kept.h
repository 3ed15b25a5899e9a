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

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <tuple>
#include <vector>

namespace pst::check {

// Where one kept block lies, and how it was held.
struct Kept {
  std::uint64_t offset;
  const std::uint8_t* bytes;
  std::uint32_t size;  // of the allocation as read
  std::uint32_t head;  // bytes held from its start
  std::uint32_t tail;  // and from its end; zeros between
};

class KeptBlocks {
 public:
  static constexpr std::size_t kDefaultBoundBytes = std::size_t{64} << 20;

  // One thread's part: bytes in chunks that never move once written, and
  // where each block lies, in the order kept.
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
      if (chunks_.empty() || kChunkBytes - used_ < held) {
        if (!add_chunk()) return;
      }
      std::uint8_t* at = chunks_.back().get() + used_;
      std::memcpy(at, allocation.data(), head);
      std::memcpy(at + head, allocation.data() + allocation.size() - tail, tail);
      used_ += held;
      places_.push_back({offset, at, static_cast<std::uint32_t>(allocation.size()), static_cast<std::uint32_t>(head),
                         static_cast<std::uint32_t>(tail)});
    }

   private:
    friend class KeptBlocks;
    // Aligned to their size, so that the system can back each with one
    // large page: touching fresh memory page by page costs more than
    // copying into it.
    static constexpr std::size_t kChunkBytes = std::size_t{2} << 20;

    struct Free {
      void operator()(std::uint8_t* bytes) const noexcept { std::free(bytes); }
    };

    bool add_chunk() {
      auto* bytes = static_cast<std::uint8_t*>(std::aligned_alloc(kChunkBytes, kChunkBytes));
      if (bytes == nullptr) return false;
#ifdef MADV_HUGEPAGE
      madvise(bytes, kChunkBytes, MADV_HUGEPAGE);  // a hint; without it the chunk is backed page by page
#endif
      chunks_.emplace_back(bytes);
      used_ = 0;
      return true;
    }

    std::vector<std::unique_ptr<std::uint8_t[], Free>> chunks_;
    std::size_t used_ = 0;
    std::vector<Kept> places_;
  };

  explicit KeptBlocks(std::size_t bound_bytes = kDefaultBoundBytes) : bound_(bound_bytes) {}

  KeptBlocks(const KeptBlocks&) = delete;
  KeptBlocks& operator=(const KeptBlocks&) = delete;

  // Parts for `threads` threads, each filled by its own; ends what was kept before.
  std::span<Part> parts(std::size_t threads) {
    parts_.clear();
    parts_.resize(threads);
    held_.store(0, std::memory_order_relaxed);
    return parts_;
  }

  // Once the parts are filled, before the first find.
  void seal() {
    for (Part& part : parts_) {
      // A thread takes its batches front to back, so its part is nearly always in order already.
      if (!std::is_sorted(part.places_.begin(), part.places_.end(), before))
        std::sort(part.places_.begin(), part.places_.end(), before);
    }
  }

  // Copies the bytes kept from exactly [offset, offset + buffer.size()), if
  // there are any. Safe from any number of threads once sealed.
  [[nodiscard]] bool copy(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    const Kept wanted{offset, nullptr, static_cast<std::uint32_t>(buffer.size()), 0, 0};
    if (buffer.size() > Part::kChunkBytes) return false;
    for (const Part& part : parts_) {
      const auto at = std::lower_bound(part.places_.begin(), part.places_.end(), wanted, before);
      if (at == part.places_.end() || at->offset != offset || at->size != buffer.size()) continue;
      const std::size_t zeros = at->size - at->head - at->tail;
      std::memcpy(buffer.data(), at->bytes, at->head);
      std::memset(buffer.data() + at->head, 0, zeros);
      std::memcpy(buffer.data() + at->head + zeros, at->bytes + at->head, at->tail);
      return true;
    }
    return false;
  }

  [[nodiscard]] std::size_t size() const noexcept {
    std::size_t count = 0;
    for (const Part& part : parts_) count += part.places_.size();
    return count;
  }

 private:
  static bool before(const Kept& a, const Kept& b) noexcept {
    return std::tie(a.offset, a.size) < std::tie(b.offset, b.size);
  }

  std::size_t bound_;
  std::atomic<std::size_t> held_{0};
  std::vector<Part> parts_;
};

}  // namespace pst::check
