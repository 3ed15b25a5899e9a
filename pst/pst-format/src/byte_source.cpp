/*
 * Bounds-checks each positioned read before copying, so a range past the end comes back as an
 * error and leaves the buffer untouched.
 */
#include "pst/format/byte_source.h"

#include <cstring>

#include "pst/format/checked.h"

namespace pst {

PstError read_out_of_bounds(std::uint64_t offset, std::uint64_t size, std::uint64_t len) {
  return err::ReadOutOfBounds{.offset = offset, .size = size, .file_len = len};
}

Result<void> check_read_range(std::uint64_t offset, std::uint64_t size, std::uint64_t len) {
  std::uint64_t end = 0;
  // Ending exactly at the end is allowed: with len 100, offset 90 and size 10 pass, size 11 fails.
  if (!checked_add(offset, size, end) || end > len) return fail(read_out_of_bounds(offset, size, len));
  return {};
}

Result<void> MemorySource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  if (auto range = check_read_range(offset, buffer.size(), len()); !range) return range;
  if (!buffer.empty()) std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
  return {};
}

}  // namespace pst
