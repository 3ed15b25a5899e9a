// A byte source over a file on disk.
//
// The file is opened read-only (other processes may go on reading, writing
// or deleting it) and its length is taken once, at open. A file that grows
// later is still read only up to that length; one that shrinks makes reads
// past its new end fail as short reads (PST-N001 with the recorded length).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <system_error>

#include <tl/expected.hpp>

#include "pst/format/byte_source.h"

namespace pst {

class FileSource final : public ReadAt {
 public:
  // The positioned read behind `read_at`, with the signature of pread(2).
  // Tests replace it to feed short, interrupted and failing reads.
  using PositionedRead = ssize_t (*)(int fd, void* buffer, std::size_t count, off_t offset);

  // Opens `path` for reading only, close-on-exec. Only a regular file is
  // taken: a directory is refused (EISDIR), and so is anything else (a FIFO,
  // a device, a socket: "not a regular file"), without waiting for it.
  [[nodiscard]] static tl::expected<FileSource, std::error_code> open(const std::filesystem::path& path,
                                                                      PositionedRead read = nullptr);

  FileSource(FileSource&& other) noexcept;
  FileSource& operator=(FileSource&& other) noexcept;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() override;

  // Exact read: loops over short reads, retries a read interrupted by a
  // signal (EINTR) and fails on end of file or any other error. The system's
  // error is dropped: every failure is PST-N001 for the whole request.
  [[nodiscard]] Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;
  [[nodiscard]] std::uint64_t len() const noexcept override { return len_; }

 private:
  FileSource(int fd, std::uint64_t len, PositionedRead read) noexcept : fd_(fd), len_(len), read_(read) {}

  int fd_ = -1;
  std::uint64_t len_ = 0;
  PositionedRead read_ = nullptr;
};

}  // namespace pst
