// Entries and pieces compressed before they reach the archive, on any thread.
#include "pst/export/mail/zip_deflate.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstring>

namespace pst::mail {

namespace {

// ISA-L's fastest level: the archive is written at the speed the messages
// are made, and mail text still shrinks to about a quarter.
Deflated isal_deflate_bytes(std::span<const std::uint8_t> bytes, bool last) {
  Deflated out;
  out.size = bytes.size();
  out.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, bytes.data(), bytes.size()));
  // Stored blocks at worst: five bytes a block of 64 KiB, and room for the
  // headers of the first block. The buffers stay with the thread, which
  // compresses one message after another.
  thread_local std::vector<std::uint8_t> level(ISAL_DEF_LVL1_DEFAULT);
  thread_local std::vector<std::uint8_t> scratch;
  const std::size_t room = bytes.size() + (bytes.size() >> 10) * 5 + 1024;
  if (scratch.size() < room) scratch.resize(room);
  isal_zstream stream;
  isal_deflate_stateless_init(&stream);
  stream.level = 1;
  stream.level_buf = level.data();
  stream.level_buf_size = static_cast<std::uint32_t>(level.size());
  stream.next_in = const_cast<std::uint8_t*>(bytes.data());
  stream.avail_in = static_cast<std::uint32_t>(bytes.size());
  stream.next_out = scratch.data();
  stream.avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(room, 0xFFFFFFFFu));
  stream.end_of_stream = last ? 1 : 0;
  stream.flush = last ? NO_FLUSH : FULL_FLUSH;
  const bool fits = bytes.size() < (1ull << 31) && isal_deflate_stateless(&stream) == COMP_OK;
  if (scratch.size() > (std::size_t{4} << 20)) {
    // A rare large message does not keep its buffer.
    std::vector<std::uint8_t> kept;
    if (fits) kept.assign(scratch.begin(), scratch.begin() + stream.total_out);
    std::vector<std::uint8_t>().swap(scratch);
    if (fits) {
      out.data = std::move(kept);
      return out;
    }
  } else if (fits) {
    out.data.assign(scratch.begin(), scratch.begin() + stream.total_out);
    return out;
  }
  // Beyond what one call takes: stored blocks, which every reader takes.
  out.data.clear();
  std::size_t at = 0;
  do {
    const std::size_t n = std::min<std::size_t>(bytes.size() - at, 65535);
    const bool final = last && at + n == bytes.size();
    out.data.push_back(final ? 1 : 0);
    out.data.push_back(static_cast<std::uint8_t>(n));
    out.data.push_back(static_cast<std::uint8_t>(n >> 8));
    out.data.push_back(static_cast<std::uint8_t>(~n));
    out.data.push_back(static_cast<std::uint8_t>(~n >> 8));
    out.data.insert(out.data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  } while (at < bytes.size());
  return out;
}

}  // namespace

Deflated deflate_entry(std::span<const std::uint8_t> bytes) { return isal_deflate_bytes(bytes, true); }
Deflated deflate_piece(std::span<const std::uint8_t> bytes) { return isal_deflate_bytes(bytes, false); }

}  // namespace pst::mail
