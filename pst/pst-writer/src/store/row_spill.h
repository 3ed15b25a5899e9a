// Contents table rows set aside on disk until their folder's table is
// written at the end: an unnamed file beside the output, so that a store of
// any number of messages keeps 8 bytes a message in memory for them.
#pragma once

#include <cstdint>
#include <filesystem>

#include <tl/expected.hpp>

#include "ndb/bytes.h"
#include "pst/reader/logical.h"

namespace pst::writer {

class RowSpill {
 public:
  [[nodiscard]] static tl::expected<RowSpill, WriterError> create(const std::filesystem::path& beside);
  RowSpill(RowSpill&& other) noexcept;
  RowSpill& operator=(RowSpill&&) = delete;
  RowSpill(const RowSpill&) = delete;
  ~RowSpill();

  // Where the row was put.
  [[nodiscard]] tl::expected<std::uint64_t, WriterError> put(const LogicalRow& row);
  [[nodiscard]] tl::expected<LogicalRow, WriterError> get(std::uint64_t at);

 private:
  explicit RowSpill(int fd) : fd_(fd) {}
  [[nodiscard]] tl::expected<void, WriterError> flush();
  [[nodiscard]] tl::expected<void, WriterError> read_at(std::uint64_t at, std::span<std::uint8_t> out);

  int fd_ = -1;
  std::uint64_t end_ = 0;      // bytes put so far
  std::uint64_t written_ = 0;  // of them in the file
  Bytes buffer_;
};

}  // namespace pst::writer
