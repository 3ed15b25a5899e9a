// The bottom layer: where the bytes of a file come from.
//
// A byte source (`ReadAt`) answers exact reads: all n bytes of [offset,
// offset + n) or `ReadOutOfBounds` (PST-N001) with n, the offset of the whole
// request and the source's recorded length, whatever the cause. It keeps no
// state of its own, so one source may be read by several threads at once.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "pst/format/result.h"

namespace pst {

class ReadAt {
 public:
  virtual ~ReadAt() = default;

  // Fills all of `buffer` with the bytes at [offset, offset + buffer.size()).
  // On failure the buffer's content is unspecified.
  [[nodiscard]] virtual Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const = 0;

  // The length recorded when the source was made; it never changes.
  [[nodiscard]] virtual std::uint64_t len() const noexcept = 0;
};

// The range check every source runs before it touches its bytes: fails when
// offset + size overflows or passes `len`. A read ending exactly at len is fine.
[[nodiscard]] Result<void> check_read_range(std::uint64_t offset, std::uint64_t size, std::uint64_t len);

// The error of a failed exact read.
[[nodiscard]] PstError read_out_of_bounds(std::uint64_t offset, std::uint64_t size, std::uint64_t len);

// A byte source over a buffer it owns.
class MemorySource final : public ReadAt {
 public:
  MemorySource() = default;
  explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  [[nodiscard]] Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;
  [[nodiscard]] std::uint64_t len() const noexcept override { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace pst
