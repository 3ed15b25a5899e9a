// An archive entry's bytes compressed before they reach the archive, on any
// thread, so that the one thread writing the archive only copies them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace pst::mail {

// An entry's bytes as raw deflate data, with the length and CRC-32 of what
// they hold.
struct Deflated {
  std::vector<std::uint8_t> data;
  std::uint64_t size = 0;  // of the bytes before compression
  std::uint32_t crc = 0;
};

// The whole of an entry, compressed at a fast level.
[[nodiscard]] Deflated deflate_entry(std::span<const std::uint8_t> bytes);
// One piece of an entry written in pieces: compressed on its own, ending on
// a byte boundary without the stream's last block, so that pieces made on
// different threads join into one stream.
[[nodiscard]] Deflated deflate_piece(std::span<const std::uint8_t> bytes);

}  // namespace pst::mail
