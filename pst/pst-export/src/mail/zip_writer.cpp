// The archive's records are written here, not through a ZIP library, and
// that was tried and measured. Debian's minizip (libminizip-dev
// 1.1-8+deb12u1) takes entries compressed elsewhere (raw = 1, then
// zipCloseFileInZipRaw64 with the size and CRC) through I/O callbacks of
// our own, so it would keep the workers' compression, the O_EXCL .partial
// file and its fsync; but it does not keep the archive readable:
// - past 65,535 entries it writes no ZIP64 end records (it writes them only
//   for a directory past 4 GiB): the count stops at 65,535, `unzip -t`
//   fails at entry 65,537 ("expected central file header signature not
//   found"), and the EML export of the 100,000-message benchmark file fails
//   its own read-back ("the ZIP64 end record is missing");
// - an entry whose sizes are known only at its end (an MBOX, one per
//   folder, written in pieces) gets a local header of version 4.5 with a
//   ZIP64 field of zeros, beneath a directory record of version 2.0 without
//   one; libzip refuses such an archive, so every MBOX export fails;
// - it holds the directory in memory to the close, where this one spools it
//   to an unnamed file: EML export's peak went from 28 to 35 MiB for
//   100,000 messages (27 to 31 MiB for 60,000), and for the benchmark's
//   small messages from 26 to 35 MiB at 100,000 and from 28 to 66 MiB at
//   400,000, where the peak must stay the same for four times the count.
// Speed was no reason either way: on a shared machine, three alternate runs
// each, EML export of 60,000 messages took 10.8 s (median; 11.9-13.4 s of
// CPU) against 10.9 s with minizip (12.7-13.3 s of CPU), and MBOX export of
// the 100,000 21.1 s against 21.9 s (minizip made to declare no ZIP64 for
// those entries, so that it could be timed at all).
#include "pst/export/mail/zip_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "support/le.h"
#include "zip_format.h"

namespace pst::mail {

namespace {

class Out {
 public:
  void u16(std::uint16_t v) { support::put_u16(bytes, v); }
  void u32(std::uint32_t v) { support::put_u32(bytes, v); }
  void u64(std::uint64_t v) { support::put_u64(bytes, v); }
  void text(const std::string& s) { bytes.insert(bytes.end(), s.begin(), s.end()); }
  std::vector<std::uint8_t> bytes;
};

// What the directory says of one entry.
struct Record {
  std::string name;
  std::uint64_t offset = 0;  // of its local header
  std::uint64_t size = 0;
  std::uint64_t stored = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = kDeflate;
  bool wide_local = false;  // its local header carries ZIP64 sizes
  bool folder = false;
};

std::uint16_t needed_version(bool wide) { return wide ? 45 : 20; }

void local_header(Out& out, const Record& r, std::uint16_t time, std::uint16_t date) {
  out.u32(0x04034b50);
  out.u16(needed_version(r.wide_local));
  out.u16(kUtf8Names);
  out.u16(r.method);
  out.u16(time);
  out.u16(date);
  out.u32(r.crc);
  out.u32(r.wide_local ? kMax32 : static_cast<std::uint32_t>(r.stored));
  out.u32(r.wide_local ? kMax32 : static_cast<std::uint32_t>(r.size));
  out.u16(static_cast<std::uint16_t>(r.name.size()));
  out.u16(r.wide_local ? 20 : 0);
  out.text(r.name);
  if (r.wide_local) {
    out.u16(0x0001);
    out.u16(16);
    out.u64(r.size);
    out.u64(r.stored);
  }
}

void central_header(Out& out, const Record& r, std::uint16_t time, std::uint16_t date) {
  const bool wide_size = r.size >= kMax32 || r.stored >= kMax32;
  const bool wide_offset = r.offset >= kMax32;
  const std::uint16_t extra = static_cast<std::uint16_t>((wide_size ? 16 : 0) + (wide_offset ? 8 : 0));
  out.u32(0x02014b50);
  out.u16((3 << 8) | 45);  // made on Unix
  out.u16(needed_version(r.wide_local || extra != 0));
  out.u16(kUtf8Names);
  out.u16(r.method);
  out.u16(time);
  out.u16(date);
  out.u32(r.crc);
  out.u32(wide_size ? kMax32 : static_cast<std::uint32_t>(r.stored));
  out.u32(wide_size ? kMax32 : static_cast<std::uint32_t>(r.size));
  out.u16(static_cast<std::uint16_t>(r.name.size()));
  out.u16(extra ? static_cast<std::uint16_t>(extra + 4) : 0);
  out.u16(0);  // comment
  out.u16(0);  // disk
  out.u16(0);  // internal attributes
  out.u32(r.folder ? (040755u << 16) | 0x10 : 0100644u << 16);
  out.u32(wide_offset ? kMax32 : static_cast<std::uint32_t>(r.offset));
  out.text(r.name);
  if (extra) {
    out.u16(0x0001);
    out.u16(extra);
    if (wide_size) {
      out.u64(r.size);
      out.u64(r.stored);
    }
    if (wide_offset) out.u64(r.offset);
  }
}

}  // namespace

struct ZipWriter::State {
  std::string path;
  int fd = -1;
  // The directory, written as the entries are and copied in at the close:
  // an unnamed file, so memory holds none of it whatever the count.
  int spool = -1;
  std::uint64_t offset = 0;  // of the next byte written
  Out buffer;
  Out directory;  // not yet in the spool
  std::uint64_t directory_bytes = 0;
  std::uint64_t count = 0;
  Record open;  // the entry written in pieces
  bool open_entry = false;
  std::uint16_t time = 0, date = 0;

  ~State() {
    if (spool >= 0) ::close(spool);
  }

  static tl::expected<void, std::string> write_all(int to, const std::vector<std::uint8_t>& bytes,
                                                   const std::string& what) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::write(to, bytes.data() + at, bytes.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return tl::unexpected(what + ": " + std::strerror(n < 0 ? errno : ENOSPC));
      at += static_cast<std::size_t>(n);
    }
    return {};
  }
  tl::expected<void, std::string> flush() {
    if (auto done = write_all(fd, buffer.bytes, path); !done) return done;
    buffer.bytes.clear();
    return {};
  }
  tl::expected<void, std::string> put(std::span<const std::uint8_t> bytes) {
    if (buffer.bytes.size() + bytes.size() > kBuffer) {
      if (auto done = flush(); !done) return done;
    }
    buffer.bytes.insert(buffer.bytes.end(), bytes.begin(), bytes.end());
    offset += bytes.size();
    if (buffer.bytes.size() >= kBuffer) return flush();
    return {};
  }
  tl::expected<void, std::string> header(const Record& r) {
    Out out;
    local_header(out, r, time, date);
    return put(out.bytes);
  }
  // The entry's record in the directory.
  tl::expected<void, std::string> record(const Record& r) {
    const std::size_t before = directory.bytes.size();
    central_header(directory, r, time, date);
    directory_bytes += directory.bytes.size() - before;
    ++count;
    if (directory.bytes.size() < kBuffer) return {};
    return spill();
  }
  tl::expected<void, std::string> spill() {
    if (spool < 0) {
      spool = open_spool();
      if (spool < 0) return tl::unexpected(path + ": no room for the archive's directory: " + std::strerror(errno));
    }
    if (auto done = write_all(spool, directory.bytes, path + " (its directory)"); !done) return done;
    directory.bytes.clear();
    return {};
  }
  // Beside the archive where the file system allows unnamed files, else in
  // the temporary folder; either way nothing is left behind.
  int open_spool() const {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    int made = ::open(folder.empty() ? "." : folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (made >= 0) return made;
    std::string name = (std::filesystem::temp_directory_path() / "quellbox-zip-XXXXXX").string();
    made = ::mkostemp(name.data(), O_CLOEXEC);
    if (made >= 0) ::unlink(name.c_str());
    return made;
  }
  // The directory onto the archive, from memory or from the spool.
  tl::expected<void, std::string> copy_directory() {
    if (spool < 0) {
      const std::vector<std::uint8_t> all = std::move(directory.bytes);
      directory.bytes.clear();
      return put(all);
    }
    if (auto done = spill(); !done) return done;
    if (auto done = flush(); !done) return done;
    std::vector<std::uint8_t> chunk;
    for (std::uint64_t at = 0; at < directory_bytes;) {
      chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, directory_bytes - at)));
      const ssize_t n = ::pread(spool, chunk.data(), chunk.size(), static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return tl::unexpected(path + " (its directory): " + std::strerror(n < 0 ? errno : EIO));
      chunk.resize(static_cast<std::size_t>(n));
      if (auto done = write_all(fd, chunk, path); !done) return done;
      at += static_cast<std::uint64_t>(n);
    }
    offset += directory_bytes;
    return {};
  }
  static constexpr std::size_t kBuffer = 1 << 20;
};

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() {
  if (state_ && state_->fd >= 0) {
    ::close(state_->fd);
    ::unlink(state_->path.c_str());
  }
}

tl::expected<ZipWriter, std::string> ZipWriter::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return tl::unexpected(path.string() + ": " + std::strerror(errno));
  auto state = std::make_unique<State>();
  state->path = path.string();
  state->fd = fd;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  const int year = std::clamp(local.tm_year + 1900, 1980, 2107);
  state->time = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  state->date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  return ZipWriter(std::move(state));
}

tl::expected<void, std::string> ZipWriter::add(const std::string& name, std::span<const std::uint8_t> bytes) {
  return add_deflated(name, deflate_entry(bytes));
}

tl::expected<void, std::string> ZipWriter::add_deflated(const std::string& name, const Deflated& entry) {
  if (state_->open_entry) return tl::unexpected(name + ": another entry is being written");
  Record r{.name = name,
           .offset = state_->offset,
           .size = entry.size,
           .stored = entry.data.size(),
           .crc = entry.crc,
           .method = kDeflate,
           .wide_local = entry.size >= kMax32 || entry.data.size() >= kMax32,
           .folder = false};
  if (auto done = state_->header(r); !done) return done;
  if (auto done = state_->put(entry.data); !done) return done;
  return state_->record(r);
}

tl::expected<void, std::string> ZipWriter::begin_entry(const std::string& name) {
  if (state_->open_entry) return tl::unexpected(name + ": another entry is being written");
  // The sizes are not known yet: the header has room for wide ones and is
  // written again at the end.
  Record r{.name = name,
           .offset = state_->offset,
           .size = 0,
           .stored = 0,
           .crc = 0,
           .method = kDeflate,
           .wide_local = true,
           .folder = false};
  if (auto done = state_->header(r); !done) return done;
  state_->open = std::move(r);
  state_->open_entry = true;
  return {};
}

tl::expected<void, std::string> ZipWriter::add_piece(const Deflated& piece) {
  if (!state_->open_entry) return tl::unexpected(std::string("no entry is being written"));
  Record& r = state_->open;
  r.crc = static_cast<std::uint32_t>(crc32_combine(r.crc, piece.crc, static_cast<z_off_t>(piece.size)));
  r.size += piece.size;
  r.stored += piece.data.size();
  return state_->put(piece.data);
}

tl::expected<void, std::string> ZipWriter::end_entry() {
  if (!state_->open_entry) return tl::unexpected(std::string("no entry is being written"));
  static constexpr std::uint8_t kLastBlock[] = {0x03, 0x00};  // an empty final block
  if (auto done = state_->put(kLastBlock); !done) return done;
  state_->open_entry = false;
  Record& r = state_->open;
  r.stored += sizeof kLastBlock;
  if (auto done = state_->flush(); !done) return done;
  Out out;
  local_header(out, r, state_->time, state_->date);
  if (::pwrite(state_->fd, out.bytes.data(), out.bytes.size(), static_cast<off_t>(r.offset)) !=
      static_cast<ssize_t>(out.bytes.size())) {
    return tl::unexpected(state_->path + ": " + std::strerror(errno));
  }
  return state_->record(r);
}

tl::expected<void, std::string> ZipWriter::add_folder(const std::string& name) {
  if (state_->open_entry) return tl::unexpected(name + ": another entry is being written");
  Record r{.name = name,
           .offset = state_->offset,
           .size = 0,
           .stored = 0,
           .crc = 0,
           .method = 0,
           .wide_local = false,
           .folder = true};
  if (auto done = state_->header(r); !done) return done;
  return state_->record(r);
}

tl::expected<void, std::string> ZipWriter::close() {
  State& s = *state_;
  if (s.open_entry) return tl::unexpected(std::string("an entry is still being written"));
  const std::uint64_t start = s.offset;
  if (auto done = s.copy_directory(); !done) return done;
  const std::uint64_t length = s.offset - start;
  const std::uint64_t count = s.count;
  Out end;
  if (count >= 0xFFFF || start >= kMax32 || length >= kMax32) {
    const std::uint64_t record = s.offset;
    end.u32(0x06064b50);
    end.u64(44);
    end.u16((3 << 8) | 45);
    end.u16(45);
    end.u32(0);
    end.u32(0);
    end.u64(count);
    end.u64(count);
    end.u64(length);
    end.u64(start);
    end.u32(0x07064b50);
    end.u32(0);
    end.u64(record);
    end.u32(1);
  }
  end.u32(0x06054b50);
  end.u16(0);
  end.u16(0);
  end.u16(static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF)));
  end.u16(static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF)));
  end.u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(length, kMax32)));
  end.u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(start, kMax32)));
  end.u16(0);
  if (auto done = s.put(end.bytes); !done) return done;
  if (auto done = s.flush(); !done) return done;
  if (::fsync(s.fd) != 0 || ::close(s.fd) != 0) {
    const std::string why = std::strerror(errno);
    s.fd = -1;
    ::unlink(s.path.c_str());
    return tl::unexpected(s.path + ": " + why);
  }
  s.fd = -1;
  return {};
}

}  // namespace pst::mail
