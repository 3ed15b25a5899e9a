// Contents table rows set aside on disk until their folder's table is
// written at the end. A folder's rows form a chain in the spool, each
// naming where the next one lies, so that a store of any number of messages
// keeps only a folder's first and last row in memory for them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

#include <tl/expected.hpp>

#include "ndb/bytes.h"
#include "pst/reader/logical.h"
#include "pst/writer/spool.h"

namespace pst::writer {

class RowSpill {
 public:
  static constexpr std::uint64_t kEnd = ~std::uint64_t{0};  // no row: a chain's end

  [[nodiscard]] static tl::expected<RowSpill, WriterError> create(const std::filesystem::path& beside);

  // Puts `row` at the end of the chain whose last row is at `last` (kEnd:
  // a new chain); answers where it went.
  [[nodiscard]] tl::expected<std::uint64_t, WriterError> put(const LogicalRow& row, std::uint64_t last);
  // `row` as `put` sets it aside, in `record`, to be put by `put_record`
  // on another thread than the one that made it.
  static void record_of(const LogicalRow& row, Bytes& record);
  // Where `record_of`'s record holds cell `i` of its row: a fixed-width
  // cell can then be set in it.
  [[nodiscard]] static std::size_t cell_at(std::span<const std::uint8_t> record, std::size_t i);
  // Row ID `row_id`, in the record's head.
  static void set_row_id(std::span<std::uint8_t> record, std::uint32_t row_id);
  // Puts a record `record_of` made, as `put` puts a row.
  [[nodiscard]] tl::expected<std::uint64_t, WriterError> put_record(std::span<const std::uint8_t> record,
                                                                    std::uint64_t last);
  // The row at `at` and where the next one of its chain lies (or kEnd).
  [[nodiscard]] tl::expected<std::pair<LogicalRow, std::uint64_t>, WriterError> get(std::uint64_t at);

 private:
  explicit RowSpill(Spool spool) : spool_(std::move(spool)) {}
  // `n` bytes at `at`, from a window read ahead: a folder's chain mostly
  // runs forward through the spool, so most rows cost no read of their own.
  [[nodiscard]] tl::expected<std::span<const std::uint8_t>, WriterError> bytes_at(std::uint64_t at, std::size_t n);
  // Names `at` as the row after the one at `last` (kEnd: none).
  [[nodiscard]] tl::expected<void, WriterError> chain(std::uint64_t last, std::uint64_t at);

  Spool spool_;
  Bytes record_;
  Bytes window_;  // the spool's bytes from `window_at_`; emptied by every put
  std::uint64_t window_at_ = 0;
};

}  // namespace pst::writer
