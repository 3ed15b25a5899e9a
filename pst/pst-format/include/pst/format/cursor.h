// A cursor over bytes for structures of variable length: counts and offsets
// read from the file move it, and every read checks that its bytes are there
// before it consumes them. A read that does not fit answers nothing and leaves
// the cursor where it was, so the caller can still say where it stopped.
// Fixed-size fields at fixed offsets keep `read_u16_le` and its kin.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "pst/format/le.h"

namespace pst {

class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  [[nodiscard]] std::size_t pos() const noexcept { return pos_; }
  [[nodiscard]] std::size_t remaining() const noexcept { return bytes_.size() - pos_; }

  // Moves to `pos`; false, without moving, past the end.
  [[nodiscard]] bool seek(std::size_t pos) noexcept {
    if (pos > bytes_.size()) return false;
    pos_ = pos;
    return true;
  }

  // The next `count` bytes; none when fewer are left.
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> take(std::size_t count) noexcept {
    if (count > remaining()) return std::nullopt;
    auto taken = bytes_.subspan(pos_, count);
    pos_ += count;
    return taken;
  }

  [[nodiscard]] std::optional<std::uint8_t> read_u8() noexcept { return read<std::uint8_t>(); }
  [[nodiscard]] std::optional<std::uint16_t> read_u16_le() noexcept { return read<std::uint16_t>(); }
  [[nodiscard]] std::optional<std::uint32_t> read_u32_le() noexcept { return read<std::uint32_t>(); }
  [[nodiscard]] std::optional<std::uint64_t> read_u64_le() noexcept { return read<std::uint64_t>(); }

 private:
  template <class Int>
  [[nodiscard]] std::optional<Int> read() noexcept {
    auto field = take(sizeof(Int));
    if (!field) return std::nullopt;
    return detail::read_le<Int>(*field, 0);
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace pst
