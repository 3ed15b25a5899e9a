// The hash reads the whole file once, front to back, and the block pass
// beside it reads every block in file order: the same bytes twice, which
// made the check cost twice the kernel's copying of a digest alone. The
// hash hands what it read to the block pass instead, through a short row of
// pieces it keeps, and waits while the oldest is still wanted, so neither
// runs far ahead of the other and each byte is read from the file once.
//
// Nothing here decides a verdict: a read the row cannot serve (a piece gone
// already, a read larger than a piece, a hash that ended early) goes to the
// file as before, so its answer and its error are the file's own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "check/window.h"
#include "pst/format/byte_source.h"
#include "support/wakeup.h"

namespace pst::check {

// The room of the hash's pieces. Each piece is read over whole, so it is
// not zeroed first, and it is room the kernel may back with huge pages:
// touching fresh memory a small page at a time cost the hash more than
// hashing it (some 5 us a page on a virtual machine, against 0.1 us a
// page with huge pages).
//
// `bytes` of room for a piece; throws std::bad_alloc when none can be had.
[[nodiscard]] void* piece_room(std::size_t bytes);
template <class T>
struct PieceAllocator {
  using value_type = T;
  PieceAllocator() = default;
  template <class U>
  PieceAllocator(const PieceAllocator<U>& /*other*/) noexcept {}  // NOLINT: converts as allocators do
  [[nodiscard]] T* allocate(std::size_t n) { return static_cast<T*>(piece_room(n * sizeof(T))); }
  void deallocate(T* p, std::size_t /*n*/) noexcept { std::free(p); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const PieceAllocator&, const PieceAllocator&) noexcept { return true; }
};
using PieceBytes = std::vector<std::uint8_t, PieceAllocator<std::uint8_t>>;

class HashedPieces {
 public:
  using Piece = std::shared_ptr<const PieceBytes>;
  static constexpr std::uint64_t kIdle = std::numeric_limits<std::uint64_t>::max();

  // Pieces of `piece` bytes, `kept` of them at most (at least three).
  HashedPieces(std::uint64_t size, std::size_t piece, std::size_t kept);

  // The hash's side. A buffer for the next piece (one given back, when no
  // reader holds it any more, else a new one).
  [[nodiscard]] std::shared_ptr<PieceBytes> buffer();
  // Piece number `index` (the next one) read whole; waits while the row is
  // full and its oldest piece lies ahead of a reader. Before the block pass
  // attaches no reader wants a piece, so the hash runs on and gives up its
  // oldest ones: the pass reads those from the file.
  void publish(std::shared_ptr<PieceBytes> piece);
  // The hash is over (done or failed): nothing more is published.
  void end();

  // The block pass's side, `readers` workers. While attached the hash waits
  // for them; `detach` (also when they were never attached) lets it run.
  void attach(unsigned readers, std::uint64_t first_offset);
  void detach();

  // Where `reader` reads now (kIdle between its batches): no piece it
  // still needs is given up.
  void at(unsigned reader, std::uint64_t offset);

  // Piece `index`, once published; none when it was given up already or
  // will never come.
  [[nodiscard]] Piece take(std::uint64_t index);

  [[nodiscard]] std::size_t piece_size() const noexcept { return piece_; }

 private:
  [[nodiscard]] bool wanted_locked(std::uint64_t index) const;

  const std::uint64_t size_;
  const std::size_t piece_;
  const std::size_t kept_;
  std::mutex lock_;
  std::condition_variable changed_;  // a reader moved on (the hash waits for it, with a timeout)
  support::Wakeup published_;        // a piece was published, or the hash ended (the takers wait for it)
  unsigned takers_waiting_ = 0;
  static constexpr unsigned kWakeEvery = 4;  // pieces published a wake of the takers
  unsigned unwoken_ = 0;                     // pieces published since the last
  std::deque<Piece> row_;                    // pieces first_ .. first_ + row_.size() - 1
  std::uint64_t first_ = 0;
  // Given up, for the hash to read into again once no reader holds them.
  static constexpr std::size_t kSpares = 8;
  std::vector<std::shared_ptr<PieceBytes>> spare_;
  bool ended_ = false;
  enum class Pass : std::uint8_t { Expected, Attached, Gone } pass_ = Pass::Expected;
  std::vector<std::atomic<std::uint64_t>> positions_;
};

// One block pass worker's reads: from the hash's pieces where they can be
// had, else from `source`. For one thread.
//
// A pass that fell behind the hash (started late, or slowed by other work
// beside it) finds its pieces given up, and would read block after block
// of them from the file, a system call for each few KiB. It reads them
// through a window of its own instead, `ahead` bytes at a time, which the
// blocks after it then come from.
class HashedReads final : public ReadAt {
 public:
  static constexpr std::size_t kBehindAhead = std::size_t{256} << 10;

  HashedReads(HashedPieces& pieces, unsigned reader, const ReadAt& source, std::size_t ahead = kBehindAhead)
      : pieces_(pieces), reader_(reader), source_(source), behind_(source, ahead) {}

  [[nodiscard]] Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;
  // The `size` bytes at `offset` where they lie, when one piece holds them
  // all: no copy is made. They stay until the next read or view. Else none,
  // and read_at serves them.
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> view(std::uint64_t offset, std::size_t size) const;
  [[nodiscard]] std::uint64_t len() const noexcept override { return source_.len(); }

  void idle() {
    pieces_.at(reader_, HashedPieces::kIdle);
    held_.reset();
  }

 private:
  HashedPieces& pieces_;
  unsigned reader_;
  const ReadAt& source_;
  mutable HashedPieces::Piece held_;
  mutable std::uint64_t held_index_ = 0;
  mutable ReadWindow behind_;  // what was given up, read again from the file
};

}  // namespace pst::check
