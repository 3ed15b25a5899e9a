// Reads that move forward through a file, served from one larger read.
//
// The check reads every block in file order, and every node in the file
// order of its data: tens of thousands of reads of a few KiB each, where a
// system call costs more than the copy. A window turns a run of them into
// one read. The answers are the source's own: a read that does not lie in
// what the window could be filled with is passed to the source, so a read
// past the end or from a failing device gives the same error.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "pst/format/byte_source.h"

namespace pst::check {

// For one thread; the source must outlive it.
class ReadWindow {
 public:
  // `ahead`: how much a read outside the window fills it with from the
  // read's offset on; 0 passes such reads to the source.
  ReadWindow(const ReadAt& source, std::size_t ahead) : source_(source), ahead_(ahead) {}

  // Fills the window with [offset, offset + size), cut at the end of the
  // source; keeps it empty when that cannot be read.
  void fill(std::uint64_t offset, std::size_t size) {
    filled_ = 0;
    if (offset >= source_.len()) return;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, source_.len() - offset));
    if (window_.size() < want) window_.resize(want);  // only grows: refilling clears nothing
    if (!source_.read_at(offset, std::span(window_).first(want))) return;
    start_ = offset;
    filled_ = want;
  }

  [[nodiscard]] Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    if (!holds(offset, buffer.size()) && buffer.size() <= ahead_ / 4) fill(offset, ahead_);
    if (!holds(offset, buffer.size())) return source_.read_at(offset, buffer);
    if (!buffer.empty()) std::memcpy(buffer.data(), window_.data() + (offset - start_), buffer.size());
    return {};
  }

  [[nodiscard]] bool holds(std::uint64_t offset, std::size_t size) const noexcept {
    return filled_ > 0 && offset >= start_ && offset - start_ <= filled_ && size <= filled_ - (offset - start_);
  }

 private:
  const ReadAt& source_;
  std::size_t ahead_;
  std::vector<std::uint8_t> window_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

// A ReadWindow as a byte source, for code that reads through a ReadAt.
class WindowedSource final : public ReadAt {
 public:
  WindowedSource(const ReadAt& source, std::size_t ahead) : source_(source), window_(source, ahead) {}

  void fill(std::uint64_t offset, std::size_t size) { window_.fill(offset, size); }
  [[nodiscard]] Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
    return window_.read_at(offset, buffer);
  }
  [[nodiscard]] std::uint64_t len() const noexcept override { return source_.len(); }

 private:
  const ReadAt& source_;
  mutable ReadWindow window_;
};

}  // namespace pst::check
