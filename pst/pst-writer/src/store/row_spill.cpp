#include "store/row_spill.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "pst/format/le.h"

namespace pst::writer {
namespace {

constexpr std::size_t kBufferSize = std::size_t{1} << 20;
constexpr std::uint32_t kAbsent = 0xFFFFFFFF;

WriterError spill_failed(const char* what) { return writer_err::Failed{what, std::strerror(errno)}; }

}  // namespace

tl::expected<RowSpill, WriterError> RowSpill::create(const std::filesystem::path& beside) {
  const std::filesystem::path dir = beside.has_parent_path() ? beside.parent_path() : std::filesystem::path(".");
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // No unnamed files here: a named one, gone from the folder at once.
    std::random_device random;
    const std::filesystem::path named = dir / (".rows-" + std::to_string(random()) + ".tmp");
    fd = ::open(named.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return tl::unexpected(spill_failed("cannot make room for the contents rows"));
    ::unlink(named.c_str());
  }
  return RowSpill(fd);
}

RowSpill::RowSpill(RowSpill&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), end_(other.end_), written_(other.written_), buffer_(std::move(other.buffer_)) {}

RowSpill::~RowSpill() {
  if (fd_ >= 0) ::close(fd_);
}

tl::expected<void, WriterError> RowSpill::flush() {
  std::span<const std::uint8_t> rest(buffer_);
  while (!rest.empty()) {
    const ssize_t n = ::pwrite(fd_, rest.data(), rest.size(), static_cast<off_t>(written_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return tl::unexpected(spill_failed("cannot set the contents rows aside"));
    rest = rest.subspan(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  buffer_.clear();
  return {};
}

tl::expected<std::uint64_t, WriterError> RowSpill::put(const LogicalRow& row) {
  const std::uint64_t at = end_;
  const std::size_t before = buffer_.size();
  append_le(buffer_, 0, 4);  // the record's length, filled in below
  append_le(buffer_, row.row_id, 4);
  append_le(buffer_, row.cells.size(), 4);
  for (const auto& cell : row.cells) {
    append_le(buffer_, cell ? cell->size() : kAbsent, 4);
    if (cell) buffer_.insert(buffer_.end(), cell->begin(), cell->end());
  }
  const std::size_t length = buffer_.size() - before;
  put_u32(buffer_, before, static_cast<std::uint32_t>(length));
  end_ += length;
  if (buffer_.size() >= kBufferSize) {
    if (auto f = flush(); !f) return tl::unexpected(f.error());
  }
  return at;
}

tl::expected<void, WriterError> RowSpill::read_at(std::uint64_t at, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return tl::unexpected(spill_failed("cannot read the contents rows back"));
    out = out.subspan(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return {};
}

tl::expected<LogicalRow, WriterError> RowSpill::get(std::uint64_t at) {
  if (!buffer_.empty()) {
    if (auto f = flush(); !f) return tl::unexpected(f.error());
  }
  Bytes head(4);
  if (auto r = read_at(at, head); !r) return tl::unexpected(r.error());
  Bytes record(read_u32_le(head, 0));
  if (record.size() < 12) return tl::unexpected(WriterError(writer_err::Failed{"contents rows", "damaged record"}));
  if (auto r = read_at(at, record); !r) return tl::unexpected(r.error());
  LogicalRow row{.cells = {}, .row_id = read_u32_le(record, 4)};
  const std::uint32_t count = read_u32_le(record, 8);
  std::size_t pos = 12;
  row.cells.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t size = read_u32_le(record, pos);
    pos += 4;
    if (size == kAbsent) {
      row.cells.emplace_back(std::nullopt);
      continue;
    }
    row.cells.emplace_back(Bytes(record.begin() + static_cast<std::ptrdiff_t>(pos),
                                 record.begin() + static_cast<std::ptrdiff_t>(pos + size)));
    pos += size;
  }
  return row;
}

}  // namespace pst::writer
