/*
 * Turns rows into length-prefixed records in a spool and reads them back by offset. `put` writes a
 * row straight out, while `record_of` builds the same bytes for `put_record`; both then patch the
 * previous record to name the new one. `get` reads through a window that puts empty, since a patch
 * may change bytes it holds. The layout is spelled out in `put`, `record_of`, `cell_at` and `get`,
 * which must change together.
 */
#include "store/row_spill.h"

#include <algorithm>
#include <array>
#include <optional>

#include "pst/format/le.h"

namespace pst::writer {
namespace {

constexpr std::uint32_t kAbsent = 0xFFFFFFFF;
// A record: its length, the next row's offset, the row ID, the cell count,
// then each cell's length (kAbsent: none) and bytes.
constexpr std::size_t kNextAt = 4;
// 4 bytes of length, 8 of next offset, 4 of row ID and 4 of cell count, which puts the row ID at
// 12 and the count at 16.
constexpr std::size_t kHead = 20;
constexpr std::size_t kWindow = std::size_t{256} << 10;
constexpr std::size_t kLongCell = std::size_t{64} << 10;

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
  // The length leads the record, so it is summed before any cell is written. Cells of 4 bytes,
  // none and 10 bytes make 20 + 8 + 4 + 14 = 46.
  std::uint64_t length = kHead;
  for (const auto& cell : row.cells) length += 4 + (cell ? cell->size() : 0);
  append_le(record_, length, 4);
  append_le(record_, kEnd, 8);
  append_le(record_, row.row_id, 4);
  append_le(record_, row.cells.size(), 4);
  // A long cell (a display list of 200,000 names) goes to the spool as it
  // stands, not first into the record beside the row that holds it.
  std::optional<std::uint64_t> at;
  auto flush = [&]() -> tl::expected<void, WriterError> {
    auto put = spool_.append(record_);
    if (!put) return tl::unexpected(put.error());
    // Only the first append marks where the record starts; later pieces follow it directly in the
    // spool.
    if (!at) at = *put;
    record_.clear();
    return {};
  };
  for (const auto& cell : row.cells) {
    append_le(record_, cell ? cell->size() : kAbsent, 4);
    if (!cell) continue;
    if (cell->size() < kLongCell) {
      record_.insert(record_.end(), cell->begin(), cell->end());
      continue;
    }
    // The cell's length is still waiting in `record_` and must reach the spool before its bytes.
    if (auto f = flush(); !f) return tl::unexpected(f.error());
    if (auto put = spool_.append(*cell); !put) return tl::unexpected(put.error());
  }
  if (auto f = flush(); !f) return tl::unexpected(f.error());
  // Linked only once the record is complete, so a failed append leaves the chain ending at its
  // former last row.
  if (auto c = chain(last, *at); !c) return tl::unexpected(c.error());
  return *at;
}

tl::expected<void, WriterError> RowSpill::chain(std::uint64_t last, std::uint64_t at) {
  if (last == kEnd) return {};
  std::array<std::uint8_t, 8> next{};
  put_u64(next, 0, at);
  return spool_.patch(last + kNextAt, next);
}

void RowSpill::record_of(const LogicalRow& row, Bytes& record) {
  std::uint64_t length = kHead;
  for (const auto& cell : row.cells) length += 4 + (cell ? cell->size() : 0);
  record.clear();
  record.reserve(length);
  append_le(record, length, 4);
  append_le(record, kEnd, 8);
  append_le(record, row.row_id, 4);
  append_le(record, row.cells.size(), 4);
  for (const auto& cell : row.cells) {
    append_le(record, cell ? cell->size() : kAbsent, 4);
    if (cell) record.insert(record.end(), cell->begin(), cell->end());
  }
}

// Steps over the cells before `i`, then over its length word. If cell 0 has 4 bytes, it starts at
// 24 and cell 1 at 32. An absent cell has no bytes at the offset given, so only a present one can
// be set there.
std::size_t RowSpill::cell_at(std::span<const std::uint8_t> record, std::size_t i) {
  std::size_t pos = kHead;
  for (std::size_t k = 0; k < i; ++k) {
    const std::uint32_t size = read_u32_le(record, pos);
    pos += 4 + (size == kAbsent ? 0 : size);
  }
  return pos + 4;
}

void RowSpill::set_row_id(std::span<std::uint8_t> record, std::uint32_t row_id) { put_u32(record, 12, row_id); }

// The record goes out as it stands, so its row ID and other late values must be set before this
// call.
tl::expected<std::uint64_t, WriterError> RowSpill::put_record(std::span<const std::uint8_t> record,
                                                              std::uint64_t last) {
  window_.clear();
  auto at = spool_.append(record);
  if (!at) return tl::unexpected(at.error());
  if (auto c = chain(last, *at); !c) return tl::unexpected(c.error());
  return *at;
}

tl::expected<std::span<const std::uint8_t>, WriterError> RowSpill::bytes_at(std::uint64_t at, std::size_t n) {
  if (at < window_at_ || at + n > window_at_ + window_.size()) {
    const std::uint64_t left = at < spool_.size() ? spool_.size() - at : 0;
    if (n > left) return damaged();
    // The window grows beyond its usual size for a longer record, and shrinks near the spool's
    // end. The span returned lasts until the window is next refilled or emptied.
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
  // A shorter length would make `length - kHead` below wrap around and the head's fields run past
  // the record.
  if (length < kHead) return damaged();
  // This may refill the window from `at`, which would invalidate `head`; its length has been
  // decoded by then.
  auto bytes = bytes_at(at, length);
  if (!bytes) return tl::unexpected(bytes.error());
  const std::span<const std::uint8_t> record = *bytes;
  const std::uint64_t next = read_u64_le(record, kNextAt);
  LogicalRow row{.cells = {}, .row_id = read_u32_le(record, 12)};
  const std::uint32_t count = read_u32_le(record, 16);
  std::size_t pos = kHead;
  // The bytes after the head include the cells' length words, so this is an upper bound on the
  // cell data.
  row.cells.reserve(count, length - kHead);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (pos + 4 > record.size()) return damaged();
    const std::uint32_t size = read_u32_le(record, pos);
    pos += 4;
    if (size == kAbsent) {
      row.cells.emplace_back(std::nullopt);
      continue;
    }
    // `pos` is within the record after the check above, so the subtraction cannot wrap, whereas
    // `pos + size` is not relied on.
    if (size > record.size() - pos) return damaged();
    row.cells.push_back(record.subspan(pos, size));
    pos += size;
  }
  return std::pair{std::move(row), next};
}

}  // namespace pst::writer
