#include "ndb/output.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "ndb/blocks.h"
#include "ndb/bytes.h"
#include "pst/format/crc.h"
#include "pst/format/ndb/block.h"
#include "pst/format/page/amap.h"
#include "support/wakeup.h"

namespace pst::writer {
namespace {

constexpr std::size_t kBufferSize = std::size_t{1} << 20;
// The disk is asked to start writing what is written every so many bytes,
// so that the flush at the end waits only for the last of it, not for the
// whole file (which the kernel would otherwise hold dirty until then).
constexpr std::uint64_t kWritebackStep = std::uint64_t{32} << 20;
constexpr std::uint8_t kAMapType = 0x84;
constexpr std::uint8_t kDListType = 0x86;
constexpr std::uint64_t kDListOffset = 0x4200;

// Map pages carry their own offset as BID and no signature; the density
// list is signed like a B-tree page.
Bytes map_page(Bytes page, std::uint8_t type, std::uint64_t offset, const PageLayout& layout, bool signed_page) {
  page.resize(layout.page_size, 0);
  const std::size_t t = layout.page_data_size;
  page[t] = type;
  page[t + 1] = type;
  put_u16(page, t + 2, signed_page ? block_signature(offset, offset) : 0);
  put_u32(page, t + 4, pst_crc32(std::span(page).first(t)));
  put_u64(page, t + 8, offset);
  return page;
}

// Sets bits [first, last) of an allocation map; a byte's first bit is its high one.
void set_bits(Bytes& page, std::uint64_t first, std::uint64_t last) {
  for (; first < last && first % 8 != 0; ++first) page[first / 8] |= static_cast<std::uint8_t>(0x80 >> (first % 8));
  for (; first + 8 <= last; first += 8) page[first / 8] = 0xFF;
  for (; first < last; ++first) page[first / 8] |= static_cast<std::uint8_t>(0x80 >> (first % 8));
}

// Writes `pieces` in order from `offset`; shortens them as it goes.
tl::expected<void, WriterError> write_pieces(int fd, const std::string& path, std::uint64_t offset,
                                             std::span<iovec> pieces) {
  while (!pieces.empty()) {
    const auto count = static_cast<int>(std::min<std::size_t>(pieces.size(), IOV_MAX));
    const ssize_t n = ::pwritev(fd, pieces.data(), count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return tl::unexpected(WriterError(writer_err::Failed{"cannot write " + path, std::strerror(errno)}));
    offset += static_cast<std::uint64_t>(n);
    auto left = static_cast<std::size_t>(n);
    while (left > 0 && left >= pieces.front().iov_len) {
      left -= pieces.front().iov_len;
      pieces = pieces.subspan(1);
    }
    if (left > 0) {
      pieces.front().iov_base = static_cast<std::uint8_t*>(pieces.front().iov_base) + left;
      pieces.front().iov_len -= left;
    }
  }
  return {};
}

}  // namespace

// A few buffers are handed over in turn while the writer fills the next:
// with one, the writer and this thread each waited on the other at every
// buffer, whenever the page cache was slow to take one.
struct Output::Io {
  static constexpr std::size_t kDepth = 4;

  int fd;
  std::string path;
  std::mutex mutex;
  support::Wakeup changed;  // the writer hands a buffer over without waiting on the wake
  std::vector<Buffer> queue;
  std::array<std::uint64_t, kDepth> at{};  // each buffer's offset in the file
  std::uint64_t queued = 0;                // buffers handed over
  std::uint64_t done = 0;                  // of them written (or given up)
  bool stop = false;
  std::optional<WriterError> error;  // the first write that failed
  std::uint64_t pushed = 0;          // writeback started below this offset
  std::thread thread;

  Io() {
    queue.reserve(kDepth);
    for (std::size_t i = 0; i < kDepth; ++i) queue.emplace_back(kBufferSize);
  }

  // Only a hint, so its failure is not one: an error of the writeback it
  // starts is kept by the kernel for the flush at the end to report.
  void start_writeback(std::uint64_t end) noexcept {
    if (end < pushed + kWritebackStep) return;
    (void)::sync_file_range(fd, static_cast<off_t>(pushed), static_cast<off_t>(end - pushed), SYNC_FILE_RANGE_WRITE);
    pushed = end;
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return done < queued || stop; });
      if (done == queued) return;
      Buffer& pending = queue[done % kDepth];
      const std::uint64_t offset = at[done % kDepth];
      const bool failed = error.has_value();
      lock.unlock();
      // After a failure nothing more is written: the file is given up.
      if (!failed) pending.seal();
      auto written = failed ? tl::expected<void, WriterError>{} : write_pieces(fd, path, offset, pending.pieces());
      const std::uint64_t end = offset + pending.size();
      // What it held goes here, not on the writer.
      pending.clear();
      // The hint can wait on pages already going to disk: the buffer is
      // handed back first, so the writer does not wait with it.
      lock.lock();
      if (!written) error = std::move(written.error());
      ++done;
      changed.notify_all();
      if (written && !failed) {
        lock.unlock();
        start_writeback(end);
        lock.lock();
      }
    }
  }
};

Output::Output(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)), buffer_(kBufferSize) {
  end_ = layout_.first_amap;
  written_ = end_;
  try {
    auto io = std::make_unique<Io>();
    io->fd = fd;
    io->path = path_.string();
    Io* raw = io.get();
    io->thread = std::thread([raw] { raw->run(); });
    io_ = std::move(io);
  } catch (const std::system_error&) {
    // The caller writes its buffers itself.
  }
}

void Output::stop_io() noexcept {
  if (!io_) return;
  {
    std::lock_guard lock(io_->mutex);
    io_->stop = true;
  }
  io_->changed.notify_all();
  if (io_->thread.joinable()) io_->thread.join();
  io_.reset();
}

tl::expected<void, WriterError> Output::drain() {
  if (!io_) return {};
  std::unique_lock lock(io_->mutex);
  io_->changed.wait(lock, [&] { return io_->done == io_->queued; });
  if (io_->error) return tl::unexpected(*io_->error);
  return {};
}

Output::Output(Output&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      layout_(other.layout_),
      end_(other.end_),
      written_(other.written_),
      maps_laid_(other.maps_laid_),
      buffer_(std::move(other.buffer_)),
      io_(std::move(other.io_)),
      free_(std::move(other.free_)),
      unfilled_(other.unfilled_),
      generation_(other.generation_),
      filled_(std::move(other.filled_)),
      free_filled_(other.free_filled_) {}

Output::~Output() {
  stop_io();
  if (fd_ >= 0) ::close(fd_);
}

tl::expected<Output, WriterError> Output::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return tl::unexpected(WriterError(writer_err::OutputExists{path.string()}));
    return tl::unexpected(WriterError(writer_err::Failed{"cannot create " + path.string(), std::strerror(errno)}));
  }
  return Output(fd, path);
}

// Written by the calling thread, once the buffers handed over are.
tl::expected<void, WriterError> Output::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (auto d = drain(); !d) return d;
  if (bytes.empty()) return {};
  iovec piece{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  return write_pieces(fd_, path_.string(), offset, std::span(&piece, 1));
}

tl::expected<void, WriterError> Output::flush() {
  if (buffer_.empty()) return {};
  if (!io_) {
    buffer_.seal();
    if (auto w = write_pieces(fd_, path_.string(), written_, buffer_.pieces()); !w) return w;
    written_ += buffer_.size();
    buffer_.clear();
    ++generation_;
    return {};
  }
  const std::uint64_t size = buffer_.size();
  {
    std::unique_lock lock(io_->mutex);
    io_->changed.wait(lock, [&] { return io_->queued - io_->done < Io::kDepth; });
    if (io_->error) return tl::unexpected(*io_->error);
    const std::size_t slot = io_->queued % Io::kDepth;
    io_->queue[slot].swap(buffer_);
    io_->at[slot] = written_;
    ++io_->queued;
  }
  io_->changed.notify_all();
  written_ += size;
  buffer_.clear();
  ++generation_;
  return {};
}

// The region of allocation map k (the map and the legacy maps after it) is
// appended now: the legacy maps as they stay, the map as zeros, since its
// bits are known only once the end has passed its region. The map before
// it is then known, and filled in while its zeros are still buffered.
tl::expected<void, WriterError> Output::lay_maps() {
  const std::uint64_t k = maps_laid_;
  const std::uint64_t at = amap_page_offset(layout_, k);
  std::uint64_t size = layout_.page_size;
  const std::vector<LegacyMapPage> legacy =
      layout_.has_legacy_maps ? legacy_map_pages(k) : std::vector<LegacyMapPage>{};
  size += 512 * legacy.size();
  // The room left before the maps is free, and written as zeros.
  const std::uint64_t gap = at - end_;
  if (gap > 0) free_.push_back({end_, at});
  ++maps_laid_;
  filled_.push_back(false);
  if (unfilled_ && unfilled_->generation == generation_) {
    auto [page, free] = amap(unfilled_->k);
    std::copy(page.begin(), page.end(), buffer_.data() + unfilled_->at);
    filled_[unfilled_->k] = true;
    free_filled_ += free;
  }
  unfilled_.reset();
  Bytes region(gap + size, 0);
  for (const LegacyMapPage& page : legacy) {
    // No longer kept: they say "all in use" (FMap: no free run), so that
    // nothing trusts them to find room.
    const std::uint8_t fill = page.page_type == 0x82 ? 0x00 : 0xFF;
    const Bytes bytes = map_page(Bytes(layout_.page_data_size, fill), page.page_type, page.offset, layout_, false);
    std::copy(bytes.begin(), bytes.end(), region.begin() + static_cast<std::ptrdiff_t>(gap + (page.offset - at)));
  }
  if (auto a = append(region); !a) return a;
  if (buffer_.gathered() >= size) {
    unfilled_ = LaidMap{.k = k, .generation = generation_, .at = buffer_.gathered() - static_cast<std::size_t>(size)};
  }
  return {};
}

std::pair<Bytes, std::uint64_t> Output::amap(std::uint64_t k) const {
  const std::uint64_t unit = layout_.block_alignment;
  const std::uint64_t bits = layout_.page_data_size * 8;
  const std::uint64_t at = amap_page_offset(layout_, k);
  // A unit is in use when it starts below the end and in no free range:
  // the map is filled a stretch at a time between the free ranges.
  Bytes page(layout_.page_data_size, 0);
  const std::uint64_t used_end = std::min(end_, at + bits * unit);
  std::uint64_t in_use = 0;
  const auto mark = [&](std::uint64_t from, std::uint64_t to) {  // the units starting in [from, to)
    if (to <= from) return;
    const std::uint64_t first = (from - at + unit - 1) / unit;
    const std::uint64_t last = (to - at + unit - 1) / unit;
    set_bits(page, first, last);
    in_use += last - first;
  };
  auto range = std::partition_point(free_.begin(), free_.end(), [&](const Range& r) { return r.end <= at; });
  std::uint64_t from = at;
  for (; range != free_.end() && range->begin < used_end; ++range) {
    mark(from, range->begin);
    from = std::max(from, range->end);
  }
  mark(from, used_end);
  return {map_page(std::move(page), kAMapType, at, layout_, false), (bits - in_use) * unit};
}

tl::expected<std::uint64_t, WriterError> Output::place(std::uint64_t size, std::uint64_t align) {
  for (;;) {
    const std::uint64_t at = (end_ + align - 1) / align * align;
    if (at + size > amap_page_offset(layout_, maps_laid_)) {
      if (auto laid = lay_maps(); !laid) return tl::unexpected(laid.error());
      continue;
    }
    if (at > end_) {
      free_.push_back({end_, at});
      const Bytes pad(at - end_, 0);
      if (auto a = append(pad); !a) return tl::unexpected(a.error());
    }
    return at;
  }
}

tl::expected<void, WriterError> Output::append(std::span<const std::uint8_t> bytes) {
  end_ += bytes.size();
  if (buffer_.size() + bytes.size() > kBufferSize) {
    if (auto f = flush(); !f) return f;
    if (bytes.size() >= kBufferSize) {
      if (auto w = write_at(written_, bytes); !w) return w;
      written_ += bytes.size();
      return {};
    }
  }
  std::ranges::copy(bytes, buffer_.grow(bytes.size()).begin());
  return {};
}

tl::expected<std::span<std::uint8_t>, WriterError> Output::extend(std::size_t size) {
  if (size > kBufferSize) return tl::unexpected(WriterError(writer_err::BlockTooLarge{size}));
  if (buffer_.size() + size > kBufferSize) {
    if (auto f = flush(); !f) return tl::unexpected(f.error());
  }
  end_ += size;
  return buffer_.grow(size);
}

tl::expected<void, WriterError> Output::append_held(std::span<const std::uint8_t> bytes,
                                                    const std::shared_ptr<const void>& holder) {
  if (buffer_.size() + bytes.size() > kBufferSize) {
    if (auto f = flush(); !f) return f;
  }
  end_ += bytes.size();
  buffer_.hold(bytes, holder);
  return {};
}

void Output::seal_later(std::span<const std::uint8_t> room, std::uint32_t size, std::uint32_t crc_at, bool permute) {
  const auto at = static_cast<std::uint32_t>(room.data() - buffer_.data());
  buffer_.seal_later({.at = at, .size = size, .crc_at = at + crc_at, .permute = permute});
}

void Output::Buffer::seal() {
  for (const Seal& s : seals_) {
    const std::span<std::uint8_t> data(bytes_.get() + s.at, s.size);
    if (s.permute) permute_block(data);
    put_u32(std::span(bytes_.get(), gathered_), s.crc_at, pst_crc32(data));
  }
  seals_.clear();
}

tl::expected<Output::Maps, WriterError> Output::finish_maps() {
  if (auto f = flush(); !f) return tl::unexpected(f.error());
  Maps maps{.end = end_, .last_amap = 0, .amap_free = free_filled_};
  for (std::uint64_t k = 0; k < maps_laid_; ++k) {
    maps.last_amap = amap_page_offset(layout_, k);
    if (filled_[k]) continue;
    auto [page, free] = amap(k);
    maps.amap_free += free;
    if (auto w = write_at(maps.last_amap, page); !w) return tl::unexpected(w.error());
  }
  // An empty density list: no page is waiting to be compacted.
  if (auto w =
          write_at(kDListOffset, map_page(Bytes(layout_.page_data_size, 0), kDListType, kDListOffset, layout_, true));
      !w)
    return tl::unexpected(w.error());
  return maps;
}

tl::expected<std::shared_ptr<FileFlush>, WriterError> Output::finish(std::span<const std::uint8_t> header,
                                                                     bool flush_in_background) {
  if (auto w = write_at(0, header); !w) return tl::unexpected(w.error());
  stop_io();
  auto flush = FileFlush::start(std::exchange(fd_, -1), path_.string());
  if (flush_in_background) return flush;
  if (auto done = flush->wait(); !done) return tl::unexpected(done.error());
  return nullptr;
}

}  // namespace pst::writer
