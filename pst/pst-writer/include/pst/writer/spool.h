// What is set aside on disk while a store is written, so that memory stays
// the same whatever the number of messages: an unnamed file beside the
// output (gone with the process, whatever happens to it), filled front to
// back through a buffer and read back at offsets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "pst/reader/logical.h"
#include "pst/writer/error.h"

namespace pst::writer {

class Spool {
 public:
  // `what` names the contents in errors ("the contents rows").
  [[nodiscard]] static tl::expected<Spool, WriterError> create(const std::filesystem::path& beside, const char* what);
  Spool(Spool&& other) noexcept;
  Spool& operator=(Spool&&) = delete;
  Spool(const Spool&) = delete;
  ~Spool();

  // Appends `bytes`; answers where they went.
  [[nodiscard]] tl::expected<std::uint64_t, WriterError> append(std::span<const std::uint8_t> bytes);
  // Overwrites bytes appended before.
  [[nodiscard]] tl::expected<void, WriterError> patch(std::uint64_t at, std::span<const std::uint8_t> bytes);
  // Fills `out` from `at`, which with it lies within what was appended.
  [[nodiscard]] tl::expected<void, WriterError> read(std::uint64_t at, std::span<std::uint8_t> out);
  [[nodiscard]] std::uint64_t size() const noexcept { return end_; }

 private:
  Spool(int fd, const char* what) : fd_(fd), what_(what) {}
  [[nodiscard]] tl::expected<void, WriterError> flush();
  [[nodiscard]] WriterError failed(const char* doing) const;

  int fd_ = -1;
  const char* what_;
  std::uint64_t end_ = 0;      // bytes appended so far
  std::uint64_t written_ = 0;  // of them in the file; the rest wait in the buffer
  std::vector<std::uint8_t> buffer_;
};

// Fixed-size records of a spool read front to back, a buffer at a time.
class SpoolReader {
 public:
  SpoolReader(Spool& spool, std::size_t record_size) : spool_(spool), record_size_(record_size) {}
  // The next record, or an empty span past the last one.
  [[nodiscard]] tl::expected<std::span<const std::uint8_t>, WriterError> next();

 private:
  Spool& spool_;
  std::size_t record_size_;
  std::uint64_t at_ = 0;  // the spool's offset of buffer_[0]
  std::size_t used_ = 0;  // bytes of the buffer handed out
  std::vector<std::uint8_t> buffer_;
};

}  // namespace pst::writer
