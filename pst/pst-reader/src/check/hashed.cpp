#include "check/hashed.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <utility>

namespace pst::check {

HashedPieces::HashedPieces(std::uint64_t size, std::size_t piece, std::size_t kept)
    : size_(size), piece_(piece), kept_(std::max<std::size_t>(kept, 3)) {}

void* piece_room(std::size_t bytes) {
  // Whole huge pages, on their boundary, so that the kernel can back them so.
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  const std::size_t room = (std::max<std::size_t>(bytes, 1) + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, room);
  if (p == nullptr) throw std::bad_alloc();
  // Only advice: where the kernel has no huge pages, small ones serve.
  (void)madvise(p, room, MADV_HUGEPAGE);
  return p;
}

std::shared_ptr<PieceBytes> HashedPieces::buffer() {
  {
    // A piece given up while a reader still held it is free once the
    // reader has moved on; a new buffer would cost its pages' zeroing.
    const std::lock_guard held(lock_);
    for (auto it = spare_.begin(); it != spare_.end(); ++it) {
      if (it->use_count() != 1) continue;
      auto spare = std::move(*it);
      spare_.erase(it);
      return spare;
    }
  }
  return std::make_shared<PieceBytes>();
}

bool HashedPieces::wanted_locked(std::uint64_t index) const {
  if (pass_ != Pass::Attached) return false;
  const std::uint64_t end = (index + 1) * piece_;
  return std::any_of(positions_.begin(), positions_.end(),
                     [&](const std::atomic<std::uint64_t>& at) { return at.load(std::memory_order_acquire) < end; });
}

void HashedPieces::publish(std::shared_ptr<PieceBytes> piece) {
  std::unique_lock held(lock_);
  while (row_.size() >= kept_) {
    if (wanted_locked(first_)) {
      // A reader moving on wakes the hash; the timeout only guards
      // against a reader that stopped without saying so. Takers not yet
      // woken for the pieces published are woken first: they may be the
      // readers it waits for.
      if (takers_waiting_ > 0) {
        unwoken_ = 0;
        published_.notify_all();
      }
      changed_.wait_for(held, std::chrono::milliseconds(20));
      continue;
    }
    auto oldest = std::const_pointer_cast<PieceBytes>(std::move(row_.front()));
    row_.pop_front();
    ++first_;
    if (spare_.size() < kSpares) spare_.push_back(std::move(oldest));
  }
  row_.push_back(std::move(piece));
  // The hash sets the check's pace, and waking the takers cost it a tenth
  // of its time: they are woken once every few pieces (they take what came
  // meanwhile at once), only when one waits, and with the lock let go, so
  // that none wakes only to wait for it.
  const bool wake = takers_waiting_ > 0 && ++unwoken_ >= kWakeEvery;
  if (wake) unwoken_ = 0;
  held.unlock();
  if (wake) published_.notify_all();
}

void HashedPieces::end() {
  {
    const std::lock_guard held(lock_);
    ended_ = true;
    changed_.notify_all();
  }
  published_.notify_all();
}

void HashedPieces::attach(unsigned readers, std::uint64_t first_offset) {
  const std::lock_guard held(lock_);
  if (pass_ != Pass::Expected) return;
  positions_ = std::vector<std::atomic<std::uint64_t>>(readers);
  for (auto& at : positions_) at.store(kIdle, std::memory_order_relaxed);
  if (!positions_.empty()) positions_.front().store(first_offset, std::memory_order_relaxed);
  pass_ = Pass::Attached;
}

void HashedPieces::detach() {
  const std::lock_guard held(lock_);
  pass_ = Pass::Gone;
  changed_.notify_all();
}

void HashedPieces::at(unsigned reader, std::uint64_t offset) {
  if (reader >= positions_.size()) return;
  const std::uint64_t before = positions_[reader].exchange(offset, std::memory_order_acq_rel);
  // The hash waits only on the oldest piece: it need hear of a move only
  // when the reader leaves a piece.
  if (before != kIdle && offset != kIdle && before / piece_ == offset / piece_) return;
  const std::lock_guard held(lock_);
  changed_.notify_all();
}

HashedPieces::Piece HashedPieces::take(std::uint64_t index) {
  std::unique_lock held(lock_);
  ++takers_waiting_;
  published_.wait(held, [&] { return ended_ || index < first_ + row_.size() || index * piece_ >= size_; });
  --takers_waiting_;
  if (index < first_ || index >= first_ + row_.size()) return nullptr;
  return row_[index - first_];
}

std::optional<std::span<const std::uint8_t>> HashedReads::view(std::uint64_t offset, std::size_t size) const {
  const std::size_t piece = pieces_.piece_size();
  const std::uint64_t index = offset / piece;
  const auto within = static_cast<std::size_t>(offset - index * piece);
  if (size > piece - within) return std::nullopt;
  // Read again past a piece given up: read_at serves it from there.
  if (behind_.holds(offset, size)) return std::nullopt;
  if (held_ && held_index_ != index) held_.reset();
  pieces_.at(reader_, offset);
  if (!held_) {
    held_ = pieces_.take(index);
    held_index_ = index;
  }
  if (!held_ || within + size > held_->size()) {
    held_.reset();
    return std::nullopt;
  }
  return std::span<const std::uint8_t>(held_->data() + within, size);
}

Result<void> HashedReads::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  const std::size_t piece = pieces_.piece_size();
  // A read larger than a piece could want more of them than the hash keeps.
  if (buffer.size() > piece) return source_.read_at(offset, buffer);
  // Let go of a piece left behind first, so the hash can use it again.
  if (held_ && held_index_ != offset / piece) held_.reset();
  pieces_.at(reader_, offset);
  // What the window read of pieces given up is not asked of the hash again.
  if (behind_.holds(offset, buffer.size())) return behind_.read_at(offset, buffer);
  std::uint64_t at = offset;
  std::span<std::uint8_t> rest = buffer;
  while (!rest.empty()) {
    const std::uint64_t index = at / piece;
    if (!held_ || held_index_ != index) {
      held_.reset();
      held_ = pieces_.take(index);
      held_index_ = index;
    }
    const std::size_t within = static_cast<std::size_t>(at - index * piece);
    if (!held_ || within >= held_->size()) {
      held_.reset();
      return behind_.read_at(offset, buffer);
    }
    const std::size_t n = std::min(rest.size(), held_->size() - within);
    std::memcpy(rest.data(), held_->data() + within, n);
    at += n;
    rest = rest.subspan(n);
  }
  return {};
}

}  // namespace pst::check
