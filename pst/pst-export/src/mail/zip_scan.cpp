// An archive read back by our own scanner: its directory walked record by
// record, each entry's stored bytes handed out raw and expanded with
// libdeflate.
#include "pst/export/mail/zip_scan.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>

#include "support/le.h"
#include "zip_format.h"

namespace pst::mail {

namespace {

using Bytes = std::span<const std::uint8_t>;
using support::read_u16_le;
using support::read_u32_le;
using support::read_u64_le;

// Exactly `n` bytes at `at`, or false.
bool read_exact(int fd, std::uint8_t* into, std::size_t n, std::uint64_t at) {
  // pread may return fewer bytes than asked for, so the loop goes on from where it stopped. It
  // does not move the file position, which lets directory and entry reads alternate freely. The
  // end of the file before n bytes counts as a failure.
  while (n > 0) {
    const ssize_t got = ::pread(fd, into, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into += got;
    n -= static_cast<std::size_t>(got);
    at += static_cast<std::uint64_t>(got);
  }
  return true;
}

// The ZIP64 sizes and offset of an extra field, where the fixed fields say
// they are there (all ones).
struct Wide {
  // Filled from the 32-bit fields first; widen then replaces those that were all ones.
  std::uint64_t size, stored, offset;
};
// The flags say which values to look for. The ZIP64 field holds only those, eight bytes each and
// without gaps, so their place depends on which are wanted: if only the offset is, it comes first.
// Returns false when a wanted value is missing or a field runs past the extra data.
bool widen(Bytes extra, Wide& w, bool size, bool stored, bool offset) {
  if (!size && !stored && !offset) return true;
  // Each field is an id and a length of two bytes each, then its data; fields with other ids are
  // stepped over.
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint16_t id = read_u16_le(extra, at);
    const std::uint16_t length = read_u16_le(extra, at + 2);
    if (at + 4 + length > extra.size()) return false;
    if (id == 0x0001) {
      std::size_t k = at + 4;
      const std::size_t end = k + length;
      // The order of this list is the order of the values in the field and must not change.
      for (auto [wanted, field] :
           {std::pair{size, &w.size}, std::pair{stored, &w.stored}, std::pair{offset, &w.offset}}) {
        if (!wanted) continue;
        if (k + 8 > end) return false;
        *field = read_u64_le(extra, k);
        k += 8;
      }
      return true;
    }
    at += 4 + length;
  }
  return false;
}

}  // namespace

// The open archive and the scan's place in its directory. find_end must succeed before next is
// called, since it sets the count and the bounds that next works within.
struct ZipScan::State {
  std::string path;
  int fd = -1;
  std::uint64_t file_size = 0;
  // The number of entries the end record promises, and the number of directory records read so
  // far.
  std::uint64_t count = 0, seen = 0;
  std::uint64_t directory = 0, directory_end = 0;  // where the directory lies
  std::uint64_t at = 0;                            // of the next record
  std::vector<std::uint8_t> window;                // bytes of the directory from `window_at`
  std::uint64_t window_at = 0;

  // Also closes the file when open gives up halfway.
  ~State() {
    if (fd >= 0) ::close(fd);
  }
  tl::expected<void, std::string> fail(const std::string& why) const { return tl::unexpected(path + ": " + why); }

  // `n` bytes of the directory at `at`, read a large piece at a time; they
  // stay valid until the next call.
  std::optional<Bytes> directory_bytes(std::uint64_t from, std::size_t n) {
    if (from < directory || from + n > directory_end) return std::nullopt;
    // The window is refilled from the wanted place on, with 1 MiB, or n bytes if that is more, but
    // not past the directory's end. A piece that straddles the end of the old window is thus read
    // again whole.
    if (from < window_at || from + n > window_at + window.size()) {
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(directory_end - from, std::max<std::size_t>(n, std::size_t{1} << 20)));
      window.resize(want);
      if (!read_exact(fd, window.data(), want, from)) return std::nullopt;
      window_at = from;
    }
    return Bytes(window).subspan(static_cast<std::size_t>(from - window_at), n);
  }

  // Finds the end record, takes the ZIP64 values if there are any, checks that the directory fits
  // them, and sets the scan to its first record.
  tl::expected<void, std::string> find_end() {
    // The end record: 22 bytes and a comment of at most 65535 after it.
    const std::uint64_t tail = std::min<std::uint64_t>(file_size, 22 + 65535 + 20);
    // The further 20 bytes are the ZIP64 locator, which stands right before the end record, so one
    // read brings both.
    std::vector<std::uint8_t> end(static_cast<std::size_t>(tail));
    if (tail < 22 || !read_exact(fd, end.data(), end.size(), file_size - tail))
      return fail("not a ZIP archive (too short)");
    std::size_t found = SIZE_MAX;
    // Searched from the back, starting at the last place where 22 bytes fit. The signature may
    // also occur inside the comment, so the comment length must reach exactly to the end of the
    // file as well.
    for (std::size_t i = end.size() - 22 + 1; i-- > 0;) {
      if (read_u32_le(end, i) == 0x06054b50 && i + 22 + read_u16_le(end, i + 20) == end.size()) {
        found = i;
        break;
      }
    }
    if (found == SIZE_MAX) return fail("not a ZIP archive (no end record)");
    const std::uint64_t end_at = file_size - tail + found;
    count = read_u16_le(end, found + 10);
    std::uint64_t length = read_u32_le(end, found + 12);
    directory = read_u32_le(end, found + 16);
    std::uint64_t records_end = end_at;
    // The locator holds the position of the ZIP64 end record at its byte 8, which is found - 12.
    if (found >= 20 && read_u32_le(end, found - 20) == 0x07064b50) {
      const std::uint64_t wide_at = read_u64_le(end, found - 12);
      std::uint8_t wide[56];
      if (wide_at + 56 > end_at - 20 || !read_exact(fd, wide, sizeof wide, wide_at) ||
          read_u32_le(wide, 0) != 0x06064b50) {
        return fail("damaged ZIP64 end record");
      }
      // These values replace all three short ones, even those that were not all ones, and the
      // directory must then end where the ZIP64 record begins.
      count = read_u64_le(wide, 32);
      length = read_u64_le(wide, 40);
      directory = read_u64_le(wide, 48);
      records_end = wide_at;
    } else if (count == 0xFFFF || length == 0xFFFFFFFF || directory == 0xFFFFFFFF) {
      return fail("the ZIP64 end record is missing");
    }
    // The directory must fill the space up to the end records exactly: one that starts at 1000
    // with a length of 92 needs them at 1092. The first test keeps the subtraction from wrapping.
    if (directory > records_end || length != records_end - directory) {
      return fail("the directory does not lie where the end record says");
    }
    // Every record takes at least 46 bytes: a count beyond that is a lie.
    if (count > length / 46) return fail("the end record counts more entries than the directory holds");
    directory_end = records_end;
    at = directory;
    return {};
  }

  // Returns the next entry with its bytes still compressed, or an empty optional after the last.
  // The directory record gives the values, and the local header is checked against it before the
  // data are read.
  tl::expected<std::optional<RawEntry>, std::string> next() {
    // The count and the directory must run out together, so bytes left over are an error.
    if (seen == count) {
      if (at != directory_end) return tl::unexpected(path + ": the directory holds more than its count of entries");
      return std::optional<RawEntry>();
    }
    // Counted from 1, for errors raised before the name is known.
    const std::string where = "entry " + std::to_string(seen + 1);
    const std::optional<Bytes> record = directory_bytes(at, 46);
    if (!record || read_u32_le(*record, 0) != 0x02014b50)
      return tl::unexpected(where + ": its directory record is damaged");
    const Bytes r = *record;  // read before the next call moves the window
    const std::uint16_t method = read_u16_le(r, 10);
    const std::uint32_t crc = read_u32_le(r, 16);
    // The record keeps the stored size at 20 and the full size at 24; Wide takes them the other
    // way round.
    Wide w{read_u32_le(r, 24), read_u32_le(r, 20), read_u32_le(r, 42)};
    const std::size_t name_length = read_u16_le(r, 28), extra_length = read_u16_le(r, 30),
                      comment_length = read_u16_le(r, 32);
    // Name and extra field are fetched in one call, since a second would invalidate the first. The
    // comment is only stepped over.
    const std::optional<Bytes> rest = directory_bytes(at + 46, name_length + extra_length);
    if (!rest) return tl::unexpected(where + ": its directory record runs past the directory");
    RawEntry entry{.name = std::string(reinterpret_cast<const char*>(rest->data()), name_length),
                   .method = method,
                   .size = 0,
                   .crc = crc,
                   .stored = {}};
    const std::string named = entry.name.empty() ? where : entry.name;
    if (!widen(rest->subspan(name_length), w, w.size == kMax32, w.stored == kMax32, w.offset == kMax32)) {
      return tl::unexpected(named + ": its ZIP64 sizes are missing");
    }
    at += 46 + name_length + extra_length + comment_length;
    if (at > directory_end) return tl::unexpected(named + ": its directory record runs past the directory");
    // The scan has already moved on here, so after an error from the checks below a further call
    // takes the following entry.
    ++seen;

    // The local header must say the same.
    std::uint8_t local[30];
    // Entries lie before the directory, so an offset beyond its start is refused without a read.
    if (w.offset > directory || !read_exact(fd, local, sizeof local, w.offset) || read_u32_le(local, 0) != 0x04034b50) {
      return tl::unexpected(named + ": its local header is missing or damaged");
    }
    const std::size_t local_name = read_u16_le(local, 26), local_extra = read_u16_le(local, 28);
    std::vector<std::uint8_t> fields(local_name + local_extra);
    if (!read_exact(fd, fields.data(), fields.size(), w.offset + 30) ||
        std::string_view(reinterpret_cast<const char*>(fields.data()), local_name) != entry.name) {
      return tl::unexpected(named + ": its local header names another entry");
    }
    // With this flag the header was written before the CRC and sizes were known, so they are not
    // compared; the name and the method still are.
    const bool described_after = (read_u16_le(local, 6) & 0x0008) != 0;  // sizes in a descriptor after the data
    Wide lw{read_u32_le(local, 22), read_u32_le(local, 18), 0};
    if (!widen(Bytes(fields).subspan(local_name), lw, lw.size == kMax32, lw.stored == kMax32, false)) {
      return tl::unexpected(named + ": its local ZIP64 sizes are missing");
    }
    if (read_u16_le(local, 8) != method ||
        (!described_after && (read_u32_le(local, 14) != crc || lw.size != w.size || lw.stored != w.stored))) {
      return tl::unexpected(named + ": its local header and its directory record differ");
    }
    // Uses the local header's own lengths, because its extra field may differ from the
    // directory's. An entry at 0 with a name of 9 bytes and an extra field of 20 has its data at
    // 59.
    const std::uint64_t data = w.offset + 30 + fields.size();
    // Written as a subtraction so that a huge size cannot wrap the sum. With the directory at
    // 1000, 400 stored bytes may start at 600 at the latest.
    if (w.stored > directory || data > directory - w.stored) {
      return tl::unexpected(named + ": its data run past the entries");
    }
    entry.size = w.size;
    // Sized only after the check above, so a false length cannot ask for more memory than the
    // archive has bytes before its directory.
    entry.stored.resize(static_cast<std::size_t>(w.stored));
    if (!read_exact(fd, entry.stored.data(), entry.stored.size(), data)) {
      return tl::unexpected(named + ": cannot be read (the archive ends early)");
    }
    return std::optional<RawEntry>(std::move(entry));
  }
};

ZipScan::ZipScan(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete State to
// delete it.
ZipScan::ZipScan(ZipScan&&) noexcept = default;
ZipScan& ZipScan::operator=(ZipScan&&) noexcept = default;
ZipScan::~ZipScan() = default;

tl::expected<ZipScan, std::string> ZipScan::open(const std::filesystem::path& path) {
  auto state = std::make_unique<State>();
  state->path = path.string();
  state->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (state->fd < 0 || ::fstat(state->fd, &st) != 0) return tl::unexpected(path.string() + ": " + std::strerror(errno));
  state->file_size = static_cast<std::uint64_t>(st.st_size);
  if (auto found = state->find_end(); !found) return tl::unexpected(found.error());
  return ZipScan(std::move(state));
}

std::uint64_t ZipScan::count() const { return state_->count; }

tl::expected<std::optional<RawEntry>, std::string> ZipScan::next() { return state_->next(); }

// Hands out entries until the first error; those already given stay with the caller. Nothing is
// expanded and no CRC is compared with the data here, which is left to inflate_entry.
tl::expected<void, std::string> read_zip_raw(const std::filesystem::path& path,
                                             const std::function<void(RawEntry entry)>& entry) {
  auto scan = ZipScan::open(path);
  if (!scan) return tl::unexpected(scan.error());
  for (;;) {
    auto raw = scan->next();
    if (!raw) return tl::unexpected(raw.error());
    if (!*raw) return {};
    entry(std::move(**raw));
  }
}

// Needs only the RawEntry, not the archive, so it can run after the scan has ended and on several
// threads at once.
tl::expected<std::vector<std::uint8_t>, std::string> inflate_entry(const RawEntry& entry) {
  std::vector<std::uint8_t> bytes;
  if (entry.method == 0) {
    bytes = entry.stored;
  } else if (entry.method == kDeflate) {
    struct Free {
      void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
    };
    // One decompressor for each thread, kept between calls, because libdeflate does not allow two
    // calls to share one at the same time.
    thread_local std::unique_ptr<libdeflate_decompressor, Free> decompressor(libdeflate_alloc_decompressor());
    if (!decompressor) throw std::bad_alloc();
    // Deflate shrinks nothing beyond 1032 to 1: a larger length is a lie
    // that would only cost memory.
    if (entry.size / 1032 > entry.stored.size() + 1) {
      // A size of 1032000 with 900 stored bytes ends here, since 1000 is more than 901.
      return tl::unexpected(entry.name + ": damaged (its length is more than its data can hold)");
    }
    bytes.resize(entry.size);
    // With nullptr for the actual length, libdeflate succeeds only if the output fills the buffer
    // exactly.
    if (libdeflate_deflate_decompress(decompressor.get(), entry.stored.data(), entry.stored.size(), bytes.data(),
                                      bytes.size(), nullptr) != LIBDEFLATE_SUCCESS) {
      return tl::unexpected(entry.name + ": damaged (its data do not expand to its length)");
    }
  } else {
    return tl::unexpected(entry.name + ": compressed in an unknown way");
  }
  // For entries stored without compression this is the only check of the length.
  if (bytes.size() != entry.size || libdeflate_crc32(0, bytes.data(), bytes.size()) != entry.crc) {
    return tl::unexpected(entry.name + ": damaged (a wrong CRC)");
  }
  return bytes;
}

}  // namespace pst::mail
