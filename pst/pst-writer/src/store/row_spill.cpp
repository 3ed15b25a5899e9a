#include "store/row_spill.h"

#include <algorithm>

#include "pst/format/le.h"

namespace pst::writer {
namespace {

constexpr std::uint32_t kAbsent = 0xFFFFFFFF;
// A record: its length, the next row's offset, the row ID, the cell count,
// then each cell's length (kAbsent: none) and bytes.
constexpr std::size_t kNextAt = 4;
constexpr std::size_t kHead = 20;
constexpr std::size_t kWindow = std::size_t{256} << 10;

tl::unexpected<WriterError> damaged() {
  return tl::unexpected(WriterError(writer_err::Failed{"the contents rows", "damaged record"}));
}

}  // namespace

tl::expected<RowSpill, WriterError> RowSpill::create(const std::filesystem::path& beside) {
  auto spool = Spool::create(beside, "the contents rows");
  if (!spool) return tl::unexpected(spool.error());
  return RowSpill(std::move(*spool));
}

tl::expected<std::uint64_t, WriterError> RowSpill::put(const LogicalRow& row, std::uint64_t last) {
  window_.clear();
  record_.clear();
  append_le(record_, 0, 4);  // the record's length, filled in below
  append_le(record_, kEnd, 8);
  append_le(record_, row.row_id, 4);
  append_le(record_, row.cells.size(), 4);
  for (const auto& cell : row.cells) {
    append_le(record_, cell ? cell->size() : kAbsent, 4);
    if (cell) record_.insert(record_.end(), cell->begin(), cell->end());
  }
  put_u32(record_, 0, static_cast<std::uint32_t>(record_.size()));
  auto at = spool_.append(record_);
  if (!at) return at;
  if (last != kEnd) {
    Bytes next;
    append_le(next, *at, 8);
    if (auto p = spool_.patch(last + kNextAt, next); !p) return tl::unexpected(p.error());
  }
  return at;
}

tl::expected<std::span<const std::uint8_t>, WriterError> RowSpill::bytes_at(std::uint64_t at, std::size_t n) {
  if (at < window_at_ || at + n > window_at_ + window_.size()) {
    const std::uint64_t left = at < spool_.size() ? spool_.size() - at : 0;
    if (n > left) return damaged();
    window_.resize(std::max<std::size_t>(n, static_cast<std::size_t>(std::min<std::uint64_t>(left, kWindow))));
    if (auto r = spool_.read(at, window_); !r) {
      window_.clear();
      return tl::unexpected(r.error());
    }
    window_at_ = at;
  }
  return std::span<const std::uint8_t>(window_).subspan(static_cast<std::size_t>(at - window_at_), n);
}

tl::expected<std::pair<LogicalRow, std::uint64_t>, WriterError> RowSpill::get(std::uint64_t at) {
  auto head = bytes_at(at, 4);
  if (!head) return tl::unexpected(head.error());
  const std::uint32_t length = read_u32_le(*head, 0);
  if (length < kHead) return damaged();
  auto bytes = bytes_at(at, length);
  if (!bytes) return tl::unexpected(bytes.error());
  const std::span<const std::uint8_t> record = *bytes;
  const std::uint64_t next = read_u64_le(record, kNextAt);
  LogicalRow row{.cells = {}, .row_id = read_u32_le(record, 12)};
  const std::uint32_t count = read_u32_le(record, 16);
  std::size_t pos = kHead;
  row.cells.reserve(count, length - kHead);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (pos + 4 > record.size()) return damaged();
    const std::uint32_t size = read_u32_le(record, pos);
    pos += 4;
    if (size == kAbsent) {
      row.cells.emplace_back(std::nullopt);
      continue;
    }
    if (size > record.size() - pos) return damaged();
    row.cells.push_back(record.subspan(pos, size));
    pos += size;
  }
  return std::pair{std::move(row), next};
}

}  // namespace pst::writer
