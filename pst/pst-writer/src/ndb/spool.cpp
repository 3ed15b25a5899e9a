/*
 * Keeps bytes in an unlinked temporary file behind a one-mebibyte memory buffer. Appends gather in
 * the buffer, and a flush moves them to the end of the file, so offsets below `written_` lie in
 * the file and those from there up to `end_` in the buffer. Patches and reads split or flush along
 * that border. `SpoolReader` walks a spool of fixed-size records from front to back, a block at a
 * time.
 */
#include "pst/writer/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <utility>

namespace pst::writer {
namespace {

constexpr std::size_t kBufferSize = std::size_t{1} << 20;
constexpr std::size_t kReadBuffer = std::size_t{64} << 10;

// Writes at an explicit offset, so no file position is involved. A short write goes on from where
// it stopped and an interrupted one is retried; a write of zero bytes counts as failure, or the
// loop might never end.
bool write_all(int fd, std::uint64_t at, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

tl::expected<Spool, WriterError> Spool::create(const std::filesystem::path& beside, const char* what) {
  // A bare file name has an empty parent path, which `open` would refuse, so the current folder
  // takes its place.
  const std::filesystem::path dir = beside.has_parent_path() ? beside.parent_path() : std::filesystem::path(".");
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // No unnamed files here: a named one, gone from the folder at once.
    std::random_device random;
    const std::filesystem::path named = dir / (".spool-" + std::to_string(random()) + ".tmp");
    // `O_EXCL` makes a name already taken fail rather than open another file's contents. After the
    // unlink the data lives only as long as the descriptor.
    fd = ::open(named.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
      return tl::unexpected(
          WriterError(writer_err::Failed{std::string("cannot make room for ") + what, std::strerror(errno)}));
    ::unlink(named.c_str());
  }
  return Spool(fd, what);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
Spool::Spool(Spool&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      what_(other.what_),
      end_(other.end_),
      written_(other.written_),
      buffer_(std::move(other.buffer_)) {}

Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
}

WriterError Spool::failed(const char* doing) const {
  return writer_err::Failed{std::string(doing) + " " + what_, std::strerror(errno)};
}

tl::expected<void, WriterError> Spool::flush() {
  if (!write_all(fd_, written_, buffer_)) return tl::unexpected(failed("cannot set aside"));
  // Moves on only after the whole buffer is written: after a failure the same bytes are still due
  // at the same offset. Clearing keeps the capacity for the next appends.
  written_ += buffer_.size();
  buffer_.clear();
  return {};
}

tl::expected<std::uint64_t, WriterError> Spool::append(std::span<const std::uint8_t> bytes) {
  const std::uint64_t at = end_;
  if (buffer_.capacity() < kBufferSize) buffer_.reserve(kBufferSize);
  // A buffer at a time: a large append (a whole folder's list) would
  // otherwise grow the buffer past its size for the rest of the run.
  while (!bytes.empty()) {
    // With 1,048,000 bytes buffered, an append of 1,000 first takes 576, which fills the buffer
    // and flushes it; the other 424 start the next one.
    const std::size_t n = std::min(bytes.size(), kBufferSize - buffer_.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    end_ += n;
    bytes = bytes.subspan(n);
    if (buffer_.size() >= kBufferSize) {
      if (auto f = flush(); !f) return tl::unexpected(f.error());
    }
  }
  return at;
}

tl::expected<void, WriterError> Spool::patch(std::uint64_t at, std::span<const std::uint8_t> bytes) {
  // The part in the file is changed there, the rest in the buffer.
  if (at < written_) {
    // With `written_` at 100, eight bytes patched at 96 put four in the file and four at the
    // buffer's start. The range must already have been appended, as the copy below does not grow
    // the buffer.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), written_ - at));
    if (!write_all(fd_, at, bytes.first(n))) return tl::unexpected(failed("cannot set aside"));
    bytes = bytes.subspan(n);
    at += n;
  }
  if (!bytes.empty())
    std::copy(bytes.begin(), bytes.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(at - written_));
  return {};
}

tl::expected<void, WriterError> Spool::read(std::uint64_t at, std::span<std::uint8_t> out) {
  // `pread` sees only what is in the file, so a range that reaches into the buffer needs a flush
  // first.
  if (at + out.size() > written_) {
    if (auto f = flush(); !f) return f;
  }
  while (!out.empty()) {
    const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return tl::unexpected(failed("cannot read back"));
    out = out.subspan(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return {};
}

// The span points into `buffer_` and holds only until a later call refills it. An empty span means
// that no whole record is left.
tl::expected<std::span<const std::uint8_t>, WriterError> SpoolReader::next() {
  if (used_ + record_size_ > buffer_.size()) {
    at_ += used_;
    used_ = 0;
    const std::uint64_t left = spool_.size() - at_;
    // Whole records only, so none straddles two reads: 24-byte records give 2,730 of them, 65,520
    // bytes. A record larger than the read buffer is read alone.
    const std::size_t records = std::max<std::size_t>(1, kReadBuffer / record_size_);
    buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, records * record_size_)));
    if (buffer_.size() < record_size_) return std::span<const std::uint8_t>();
    if (auto r = spool_.read(at_, buffer_); !r) return tl::unexpected(r.error());
  }
  const std::span<const std::uint8_t> record(buffer_.data() + used_, record_size_);
  used_ += record_size_;
  return record;
}

}  // namespace pst::writer
