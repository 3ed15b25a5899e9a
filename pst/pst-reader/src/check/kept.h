// The internal blocks the block pass read, kept as read for the node pass.
//
// Every node with subnodes, and every node whose data spans blocks, reads
// its tree's internal blocks again: tens of thousands of small reads of
// bytes the block pass has just had in hand. The block pass keeps each one
// it found sound, as the file held it, and the node pass reads it from here;
// its checks run on those bytes as on any others, so every answer is the
// one the file gives. What is kept is bounded, the bytes and the index of
// where they lie together: once the bound is reached the rest are read from
// the file again.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "pst/reader/check.h"

namespace pst::check {

// Where one kept block lies, and how it was held: 16 bytes, since a large
// file has hundreds of thousands of them.
struct Kept {
  std::uint64_t offset;
  std::uint32_t at;            // of its bytes in the store
  std::uint32_t head : 16;     // bytes of data
  std::uint32_t padding : 10;  // then these, zeros unless `held_padding`
  std::uint32_t tail : 5;      // then the trailer
  std::uint32_t held_padding : 1;

  [[nodiscard]] std::size_t size() const noexcept { return std::size_t{head} + padding + tail; }
  [[nodiscard]] std::size_t held() const noexcept { return std::size_t{head} + tail + (held_padding ? padding : 0); }
};
static_assert(sizeof(Kept) == 16);

class KeptBlocks {
 public:
  // One thread's part of the index: where each of its blocks lies, in the
  // order kept.
  class Part {
   public:
    // `allocation` as read from `offset`: `head` bytes of data, padding,
    // then `tail` bytes of trailer. Padding of zeros, as writers leave it,
    // is not held but made again.
    void keep(KeptBlocks& owner, std::uint64_t offset, std::span<const std::uint8_t> allocation, std::size_t head,
              std::size_t tail) {
      if (allocation.empty() || head + tail > allocation.size()) return;
      const std::size_t padding = allocation.size() - head - tail;
      if (head > 0xFFFF || padding >= 1024 || tail >= 32) return;  // no such block in either layout
      const auto between = allocation.subspan(head, padding);
      const bool held_padding = std::any_of(between.begin(), between.end(), [](std::uint8_t b) { return b != 0; });
      Kept kept{.offset = offset,
                .at = 0,
                .head = static_cast<std::uint32_t>(head),
                .padding = static_cast<std::uint32_t>(padding),
                .tail = static_cast<std::uint32_t>(tail),
                .held_padding = held_padding ? 1u : 0u};
      const std::size_t held = kept.held();
      auto at = owner.take(held);
      if (!at) return;
      kept.at = static_cast<std::uint32_t>(*at);
      std::uint8_t* bytes = owner.store_ + *at;
      if (held_padding) {
        std::memcpy(bytes, allocation.data(), allocation.size());
      } else {
        std::memcpy(bytes, allocation.data(), head);
        std::memcpy(bytes + head, allocation.data() + head + padding, tail);
      }
      places_.push_back(kept);
    }

   private:
    friend class KeptBlocks;
    // No doubling of a vector: the index takes what its entries take.
    std::deque<Kept> places_;
  };

  // Each block is charged its bytes and its place in the index.
  static constexpr std::size_t kIndexCost = sizeof(Kept);

  explicit KeptBlocks(std::size_t bound_bytes = CheckMemory{}.kept_block_bytes)
      : bound_(std::min<std::size_t>(bound_bytes, std::uint32_t{0xFFFFFFFF})) {}

  KeptBlocks(const KeptBlocks&) = delete;
  KeptBlocks& operator=(const KeptBlocks&) = delete;
  ~KeptBlocks() { release(); }

  // Parts for `threads` threads, each filled by its own; ends what was kept before.
  std::span<Part> parts(std::size_t threads) {
    parts_.clear();
    parts_.resize(threads);
    charged_.store(0, std::memory_order_relaxed);
    used_.store(0, std::memory_order_relaxed);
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
    for (const Part& part : parts_) {
      const auto at = std::lower_bound(part.places_.begin(), part.places_.end(), offset,
                                       [](const Kept& k, std::uint64_t o) { return k.offset < o; });
      for (auto it = at; it != part.places_.end() && it->offset == offset; ++it) {
        if (it->size() != buffer.size()) continue;
        const std::uint8_t* bytes = store_ + it->at;
        if (it->held_padding) {
          std::memcpy(buffer.data(), bytes, buffer.size());
        } else {
          std::memcpy(buffer.data(), bytes, it->head);
          std::memset(buffer.data() + it->head, 0, it->padding);
          std::memcpy(buffer.data() + it->head + it->padding, bytes + it->head, it->tail);
        }
        return true;
      }
    }
    return false;
  }

  [[nodiscard]] std::size_t size() const noexcept {
    std::size_t count = 0;
    for (const Part& part : parts_) count += part.places_.size();
    return count;
  }

  // Bytes charged to the bound so far: what is held and the index entries.
  [[nodiscard]] std::size_t charged() const noexcept {
    return std::min(charged_.load(std::memory_order_relaxed), bound_);
  }

 private:
  static bool before(const Kept& a, const Kept& b) noexcept {
    return std::make_tuple(a.offset, a.size()) < std::make_tuple(b.offset, b.size());
  }

  // A place for `held` bytes in the store, charged with the block's index
  // entry; none past the bound. The store is reserved whole on first use
  // but only what is written to takes memory, so the threads share it
  // without a lock and nothing is held in part-used chunks.
  std::optional<std::size_t> take(std::size_t held) {
    const std::size_t cost = held + kIndexCost;
    if (charged_.fetch_add(cost, std::memory_order_relaxed) + cost > bound_) return std::nullopt;
    if (!reserve()) return std::nullopt;
    const std::size_t at = used_.fetch_add(held, std::memory_order_relaxed);
    if (at + held > bound_) return std::nullopt;
    return at;
  }

  bool reserve() {
    std::call_once(reserved_, [this] {
      // Aligned to large pages, so that the system can back the store with
      // them: touching fresh memory page by page costs more than copying into it.
      const std::size_t length = bound_ + kLargePage;
      void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (mapped == MAP_FAILED) return;
      mapping_ = static_cast<std::uint8_t*>(mapped);
      mapping_length_ = length;
      const auto address = reinterpret_cast<std::uintptr_t>(mapping_);
      store_ = mapping_ + ((kLargePage - address % kLargePage) % kLargePage);
#ifdef MADV_HUGEPAGE
      madvise(store_, bound_, MADV_HUGEPAGE);  // a hint; without it the store is backed page by page
#endif
    });
    return store_ != nullptr;
  }

  void release() noexcept {
    if (mapping_ != nullptr) munmap(mapping_, mapping_length_);
  }

  static constexpr std::size_t kLargePage = std::size_t{2} << 20;

  std::size_t bound_;
  std::atomic<std::size_t> charged_{0};
  std::atomic<std::size_t> used_{0};
  std::once_flag reserved_;
  std::uint8_t* mapping_ = nullptr;
  std::size_t mapping_length_ = 0;
  std::uint8_t* store_ = nullptr;
  std::vector<Part> parts_;
};

}  // namespace pst::check
