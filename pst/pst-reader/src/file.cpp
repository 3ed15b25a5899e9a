#include "pst/reader/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "pst/format/byte_source.h"

namespace pst {

namespace {

// The reason given for a path that names something other than a regular file.
class NotRegularCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file"; }
  std::string message(int) const override { return "not a regular file"; }
};

std::error_code not_a_regular_file() {
  static const NotRegularCategory category;
  return {1, category};
}

}  // namespace

tl::expected<FileSource, std::error_code> FileSource::open(const std::filesystem::path& path, PositionedRead read) {
  // O_NONBLOCK keeps the open of a FIFO (or a device that waits for a
  // peer) from waiting; such a file is refused below before it is read,
  // and for a regular file the flag changes nothing.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::unexpected(std::error_code(errno, std::generic_category()));

  struct stat info {};
  std::error_code refused;
  if (::fstat(fd, &info) != 0) {
    refused = std::error_code(errno, std::generic_category());
  } else if (S_ISDIR(info.st_mode)) {
    refused = std::make_error_code(std::errc::is_a_directory);
  } else if (!S_ISREG(info.st_mode)) {
    refused = not_a_regular_file();
  }
  if (refused) {
    ::close(fd);
    return tl::unexpected(refused);
  }
  auto len = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  return FileSource(fd, len, read ? read : &::pread);
}

FileSource::FileSource(FileSource&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), len_(other.len_), read_(other.read_) {}

FileSource& FileSource::operator=(FileSource&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    len_ = other.len_;
    read_ = other.read_;
  }
  return *this;
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> FileSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  const std::uint64_t size = buffer.size();
  if (auto range = check_read_range(offset, size, len_); !range) return range;

  // pread takes a signed offset and returns a signed count; the range check
  // above does not rule out a recorded length beyond off_t on its own.
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  std::uint64_t at = offset;
  std::span<std::uint8_t> rest = buffer;
  while (!rest.empty()) {
    if (at > kMaxOffset) return fail(read_out_of_bounds(offset, size, len_));
    std::size_t want = std::min<std::size_t>(rest.size(), std::numeric_limits<ssize_t>::max());
    ssize_t got = read_(fd_, rest.data(), want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;  // a signal is not damage: ask again
    if (got <= 0 || static_cast<std::size_t>(got) > want) return fail(read_out_of_bounds(offset, size, len_));
    at += static_cast<std::uint64_t>(got);
    rest = rest.subspan(static_cast<std::size_t>(got));
  }
  return {};
}

}  // namespace pst
