// zlib streams for tests of compressed blocks, made with zlib's own deflater.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace pst::testing_zlib {

inline std::vector<std::uint8_t> deflate_stream(std::span<const std::uint8_t> plain, int level = 6) {
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  std::vector<std::uint8_t> out(size);
  if (compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), level) != Z_OK) {
    throw std::runtime_error("compress2 failed");
  }
  out.resize(size);
  return out;
}

}  // namespace pst::testing_zlib
