// A source whose reads near each other are served, on a thread that asks
// for it, from one larger read of its own.
//
// Copying a message reads its blocks one by one, a few KiB each, and the
// proof's own walk of the same message reads them again: tens of thousands
// of system calls where each costs more than its copy. A thread that reads
// messages in file order holds a window here, so that a message's blocks
// and those of its neighbours come from one read, and the walk after the
// copy finds the same raw bytes still there; each interprets them on its
// own. Reads far from the last one (index pages) pass to the file as they
// are, without moving the window. The answers are the file's own: a read
// the window does not hold goes to the source, error included.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "pst/format/byte_source.h"

namespace pst {

class NearReads final : public ReadAt {
 public:
  static constexpr std::size_t kWindow = std::size_t{256} << 10;

  explicit NearReads(std::unique_ptr<ReadAt> source, std::size_t window = kWindow)
      : source_(std::move(source)), window_(window) {}

  [[nodiscard]] Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;
  [[nodiscard]] std::uint64_t len() const noexcept override { return source_->len(); }

  // While one lives, the calling thread's reads through `reads` (when it is
  // a NearReads; else nothing changes) go through a window of the thread's
  // own. For the thread that made it.
  class Scope {
   public:
    explicit Scope(const ReadAt& reads);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const NearReads* reads_;
  };

 private:
  std::unique_ptr<ReadAt> source_;
  std::size_t window_;
};

}  // namespace pst
