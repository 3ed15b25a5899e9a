// A source that keeps, on a thread that asks for it, the bytes of the
// thread's last reads, and answers a read they hold from them.
//
// Copying a message reads its blocks one by one, a few KiB each, and the
// proof's own walk of the same message reads them again at once: as many
// system calls again, each costing more than its copy. The walk finds the
// raw bytes the copy's reads gave still here, and each interprets them on
// its own. Only what was read is kept, never more: the messages a reader
// takes in turn need not lie side by side (a file keeps the mail of all its
// folders in the order it came), so reading ahead of them would read their
// neighbours for nothing. The answers are the file's own: a read the thread's
// reads do not hold goes to the source, error included.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "pst/format/byte_source.h"

namespace pst {

class NearReads final : public ReadAt {
 public:
  // Bytes a thread keeps at most; a read of more than a quarter of them
  // is not kept. Enough for a message's blocks, which the walk reads again.
  static constexpr std::size_t kKept = std::size_t{1} << 20;
  // Reads a thread keeps at most.
  static constexpr std::size_t kKeptReads = 64;
  // What a thread that reads on through the file reads at once.
  static constexpr std::size_t kAhead = std::size_t{256} << 10;

  explicit NearReads(std::unique_ptr<ReadAt> source, std::size_t kept = kKept)
      : source_(std::move(source)), kept_(kept) {}

  [[nodiscard]] Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;
  [[nodiscard]] std::uint64_t len() const noexcept override { return source_->len(); }

  // While one lives, the calling thread's reads through `reads` (when it is
  // a NearReads; else nothing changes) are kept for the thread's own later
  // reads. With `ahead`, for a thread that reads on through the file (the
  // messages of a file as they were written, side by side), a read just past
  // the last reads `ahead` bytes from there at once, and the reads after it
  // come from them. For the thread that made it.
  class Scope {
   public:
    explicit Scope(const ReadAt& reads, std::size_t ahead = 0);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const NearReads* reads_;
  };

 private:
  std::unique_ptr<ReadAt> source_;
  std::size_t kept_;
};

}  // namespace pst
