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
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <array>
#include <cstring>
#include <iterator>
#include <streambuf>

#include "support/ascii.h"
#include "support/cut_utf8.h"

namespace pst::mail {
namespace {

using support::ascii_lower;

bool reserved_device(std::string_view name) {
  const std::string stem = ascii_lower(name.substr(0, name.find('.')));
  static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  if (std::find(kPlain.begin(), kPlain.end(), stem) != kPlain.end()) return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' &&
         stem[3] <= '9';
}


}  // namespace

std::string clean_name_part(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1_control = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                            static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c1_control) {
      out.push_back('_');
      ++i;
    } else if (c < 0x20 || c == 0x7F || std::strchr("\\/:*?\"<>|", static_cast<char>(c)) != nullptr) {
      out.push_back('_');
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (reserved_device(out)) out.insert(out.begin(), '_');
  out = std::string(support::cut_utf8(out, max_bytes));
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  while (!out.empty() && out.front() == ' ') out.erase(out.begin());
  return out.empty() ? "_" : out;
}

std::string EntryNames::unique(const std::string& parent, const std::string& stem, std::string_view extension,
                               std::set<std::string>& taken) {
  const std::string prefix = parent.empty() ? std::string() : parent + "/";
  for (std::uint64_t n = 1;; ++n) {
    std::string suffix = n == 1 ? std::string() : " (" + std::to_string(n) + ")";
    std::string part = std::string(support::cut_utf8(stem, kMaxNameBytes - suffix.size() - extension.size()));
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
    part += suffix;
    part += extension;
    const std::string path = prefix + part;
    std::string key = ascii_lower(path);
    // A message's name is also kept from its folder's subfolders.
    if (&taken != &taken_ && taken_.contains(key)) continue;
    if (taken.insert(std::move(key)).second) return path;
  }
}

std::string EntryNames::folder(const std::string& parent, std::string_view name) {
  return unique(parent, clean_name_part(name), {}, taken_);
}

std::string EntryNames::message(const std::string& folder, std::uint64_t number, std::string_view subject,
                                std::string_view extension) {
  std::string digits = std::to_string(number);
  if (digits.size() < 5) digits.insert(0, 5 - digits.size(), '0');
  const std::string cleaned = subject.empty() ? std::string() : " " + clean_name_part(subject);
  Latest& latest = latest_[folder];
  if (number != latest.number) {
    latest.number = number;
    latest.names.clear();
  }
  return unique(folder, digits + (cleaned == " _" ? std::string() : cleaned), extension, latest.names);
}

// ---- compression ----

namespace {

// ISA-L's fastest level: the archive is written at the speed the messages
// are made, and mail text still shrinks to about a quarter.
Deflated isal_deflate_bytes(std::span<const std::uint8_t> bytes, bool last) {
  Deflated out;
  out.size = bytes.size();
  out.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, bytes.data(), bytes.size()));
  // Stored blocks at worst: five bytes a block of 64 KiB, and room for the
  // headers of the first block. The buffers stay with the thread, which
  // compresses one message after another.
  thread_local std::vector<std::uint8_t> level(ISAL_DEF_LVL1_DEFAULT);
  thread_local std::vector<std::uint8_t> scratch;
  const std::size_t room = bytes.size() + (bytes.size() >> 10) * 5 + 1024;
  if (scratch.size() < room) scratch.resize(room);
  isal_zstream stream;
  isal_deflate_stateless_init(&stream);
  stream.level = 1;
  stream.level_buf = level.data();
  stream.level_buf_size = static_cast<std::uint32_t>(level.size());
  stream.next_in = const_cast<std::uint8_t*>(bytes.data());
  stream.avail_in = static_cast<std::uint32_t>(bytes.size());
  stream.next_out = scratch.data();
  stream.avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(room, 0xFFFFFFFFu));
  stream.end_of_stream = last ? 1 : 0;
  stream.flush = last ? NO_FLUSH : FULL_FLUSH;
  const bool fits = bytes.size() < (1ull << 31) && isal_deflate_stateless(&stream) == COMP_OK;
  if (scratch.size() > (std::size_t{4} << 20)) {
    // A rare large message does not keep its buffer.
    std::vector<std::uint8_t> kept;
    if (fits) kept.assign(scratch.begin(), scratch.begin() + stream.total_out);
    std::vector<std::uint8_t>().swap(scratch);
    if (fits) {
      out.data = std::move(kept);
      return out;
    }
  } else if (fits) {
    out.data.assign(scratch.begin(), scratch.begin() + stream.total_out);
    return out;
  }
  // Beyond what one call takes: stored blocks, which every reader takes.
  out.data.clear();
  std::size_t at = 0;
  do {
    const std::size_t n = std::min<std::size_t>(bytes.size() - at, 65535);
    const bool final = last && at + n == bytes.size();
    out.data.push_back(final ? 1 : 0);
    out.data.push_back(static_cast<std::uint8_t>(n));
    out.data.push_back(static_cast<std::uint8_t>(n >> 8));
    out.data.push_back(static_cast<std::uint8_t>(~n));
    out.data.push_back(static_cast<std::uint8_t>(~n >> 8));
    out.data.insert(out.data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  } while (at < bytes.size());
  return out;
}

}  // namespace

Deflated deflate_entry(std::span<const std::uint8_t> bytes) { return isal_deflate_bytes(bytes, true); }
Deflated deflate_piece(std::span<const std::uint8_t> bytes) { return isal_deflate_bytes(bytes, false); }

// ---- the archive ----

namespace {

constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kUtf8Names = 0x0800;
constexpr std::uint16_t kDeflate = 8;

class Out {
 public:
  void u16(std::uint16_t v) {
    bytes.push_back(static_cast<std::uint8_t>(v));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v));
    u32(static_cast<std::uint32_t>(v >> 32));
  }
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
  Record r{.name = name, .offset = state_->offset, .size = 0, .stored = 0, .crc = 0, .method = kDeflate,
           .wide_local = true, .folder = false};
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
  Record r{.name = name, .offset = state_->offset, .size = 0, .stored = 0, .crc = 0, .method = 0,
           .wide_local = false, .folder = true};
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

namespace {

// An entry's bytes as a stream, read through libzip a block at a time.
class ZipEntryBuf : public std::streambuf {
 public:
  explicit ZipEntryBuf(zip_file_t* file) : file_(file) {}
  [[nodiscard]] bool failed() const noexcept { return failed_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const zip_int64_t n = zip_fread(file_, buffer_.data(), buffer_.size());
    if (n <= 0) {
      failed_ |= n < 0;
      return traits_type::eof();
    }
    setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  zip_file_t* file_;
  std::array<char, 65536> buffer_{};
  bool failed_ = false;
};

}  // namespace

tl::expected<void, std::string> read_zip_streams(
    const std::filesystem::path& path, const std::function<void(const std::string& name, std::istream& in)>& entry) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!archive) return tl::unexpected(path.string() + ": cannot open the archive");
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (!file) {
      zip_discard(archive);
      return tl::unexpected(std::string(st.name) + ": cannot be read");
    }
    ZipEntryBuf buffer(file);
    std::istream in(&buffer);
    entry(st.name, in);
    // What the reader left unread is read too, so the CRC is checked.
    while (!buffer.failed() && in.rdbuf()->sbumpc() != std::char_traits<char>::eof()) {
    }
    zip_fclose(file);
    if (buffer.failed()) {
      zip_discard(archive);
      return tl::unexpected(std::string(st.name) + ": cannot be read (damaged or a wrong CRC)");
    }
  }
  zip_discard(archive);
  return {};
}

namespace {

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | static_cast<std::uint32_t>(le16(p + 2)) << 16; }
std::uint64_t le64(const std::uint8_t* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

// Exactly `n` bytes at `at`, or false.
bool read_exact(int fd, std::uint8_t* into, std::size_t n, std::uint64_t at) {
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
  std::uint64_t size, stored, offset;
};
bool widen(std::span<const std::uint8_t> extra, Wide& w, bool size, bool stored, bool offset) {
  if (!size && !stored && !offset) return true;
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint16_t id = le16(&extra[at]);
    const std::uint16_t length = le16(&extra[at + 2]);
    if (at + 4 + length > extra.size()) return false;
    if (id == 0x0001) {
      std::size_t k = at + 4;
      const std::size_t end = k + length;
      for (auto [wanted, field] : {std::pair{size, &w.size}, std::pair{stored, &w.stored}, std::pair{offset, &w.offset}}) {
        if (!wanted) continue;
        if (k + 8 > end) return false;
        *field = le64(&extra[k]);
        k += 8;
      }
      return true;
    }
    at += 4 + length;
  }
  return false;
}

}  // namespace

struct ZipScan::State {
  std::string path;
  int fd = -1;
  std::uint64_t file_size = 0;
  std::uint64_t count = 0, seen = 0;
  std::uint64_t directory = 0, directory_end = 0;  // where the directory lies
  std::uint64_t at = 0;                            // of the next record
  std::vector<std::uint8_t> window;                // bytes of the directory from `window_at`
  std::uint64_t window_at = 0;

  ~State() {
    if (fd >= 0) ::close(fd);
  }
  tl::expected<void, std::string> fail(const std::string& why) const { return tl::unexpected(path + ": " + why); }

  // `n` bytes of the directory at `at`, read a large piece at a time.
  const std::uint8_t* directory_bytes(std::uint64_t from, std::size_t n) {
    if (from < directory || from + n > directory_end) return nullptr;
    if (from < window_at || from + n > window_at + window.size()) {
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(directory_end - from, std::max<std::size_t>(n, std::size_t{1} << 20)));
      window.resize(want);
      if (!read_exact(fd, window.data(), want, from)) return nullptr;
      window_at = from;
    }
    return window.data() + (from - window_at);
  }

  tl::expected<void, std::string> find_end() {
    // The end record: 22 bytes and a comment of at most 65535 after it.
    const std::uint64_t tail = std::min<std::uint64_t>(file_size, 22 + 65535 + 20);
    std::vector<std::uint8_t> end(static_cast<std::size_t>(tail));
    if (tail < 22 || !read_exact(fd, end.data(), end.size(), file_size - tail)) return fail("not a ZIP archive (too short)");
    std::size_t found = SIZE_MAX;
    for (std::size_t i = end.size() - 22 + 1; i-- > 0;) {
      if (le32(&end[i]) == 0x06054b50 && i + 22 + le16(&end[i + 20]) == end.size()) {
        found = i;
        break;
      }
    }
    if (found == SIZE_MAX) return fail("not a ZIP archive (no end record)");
    const std::uint64_t end_at = file_size - tail + found;
    count = le16(&end[found + 10]);
    std::uint64_t length = le32(&end[found + 12]);
    directory = le32(&end[found + 16]);
    std::uint64_t records_end = end_at;
    if (found >= 20 && le32(&end[found - 20]) == 0x07064b50) {
      const std::uint64_t wide_at = le64(&end[found - 12]);
      std::uint8_t wide[56];
      if (wide_at + 56 > end_at - 20 || !read_exact(fd, wide, sizeof wide, wide_at) || le32(wide) != 0x06064b50) {
        return fail("damaged ZIP64 end record");
      }
      count = le64(wide + 32);
      length = le64(wide + 40);
      directory = le64(wide + 48);
      records_end = wide_at;
    } else if (count == 0xFFFF || length == 0xFFFFFFFF || directory == 0xFFFFFFFF) {
      return fail("the ZIP64 end record is missing");
    }
    if (directory > records_end || length != records_end - directory) {
      return fail("the directory does not lie where the end record says");
    }
    // Every record takes at least 46 bytes: a count beyond that is a lie.
    if (count > length / 46) return fail("the end record counts more entries than the directory holds");
    directory_end = records_end;
    at = directory;
    return {};
  }

  tl::expected<std::optional<RawEntry>, std::string> next() {
    if (seen == count) {
      if (at != directory_end) return tl::unexpected(path + ": the directory holds more than its count of entries");
      return std::optional<RawEntry>();
    }
    const std::string where = "entry " + std::to_string(seen + 1);
    const std::uint8_t* r = directory_bytes(at, 46);
    if (!r || le32(r) != 0x02014b50) return tl::unexpected(where + ": its directory record is damaged");
    const std::uint16_t method = le16(r + 10);
    const std::uint32_t crc = le32(r + 16);
    Wide w{le32(r + 24), le32(r + 20), le32(r + 42)};
    const std::size_t name_length = le16(r + 28), extra_length = le16(r + 30), comment_length = le16(r + 32);
    const std::uint8_t* rest = directory_bytes(at + 46, name_length + extra_length);
    if (!rest) return tl::unexpected(where + ": its directory record runs past the directory");
    RawEntry entry{.name = std::string(reinterpret_cast<const char*>(rest), name_length), .method = method,
                   .size = 0, .crc = crc, .stored = {}};
    const std::string named = entry.name.empty() ? where : entry.name;
    if (!widen({rest + name_length, extra_length}, w, w.size == kMax32, w.stored == kMax32, w.offset == kMax32)) {
      return tl::unexpected(named + ": its ZIP64 sizes are missing");
    }
    at += 46 + name_length + extra_length + comment_length;
    if (at > directory_end) return tl::unexpected(named + ": its directory record runs past the directory");
    ++seen;

    // The local header must say the same.
    std::uint8_t local[30];
    if (w.offset > directory || !read_exact(fd, local, sizeof local, w.offset) || le32(local) != 0x04034b50) {
      return tl::unexpected(named + ": its local header is missing or damaged");
    }
    const std::size_t local_name = le16(local + 26), local_extra = le16(local + 28);
    std::vector<std::uint8_t> fields(local_name + local_extra);
    if (!read_exact(fd, fields.data(), fields.size(), w.offset + 30) ||
        std::string_view(reinterpret_cast<const char*>(fields.data()), local_name) != entry.name) {
      return tl::unexpected(named + ": its local header names another entry");
    }
    const bool described_after = (le16(local + 6) & 0x0008) != 0;  // sizes in a descriptor after the data
    Wide lw{le32(local + 22), le32(local + 18), 0};
    if (!widen({fields.data() + local_name, local_extra}, lw, lw.size == kMax32, lw.stored == kMax32, false)) {
      return tl::unexpected(named + ": its local ZIP64 sizes are missing");
    }
    if (le16(local + 8) != method ||
        (!described_after && (le32(local + 14) != crc || lw.size != w.size || lw.stored != w.stored))) {
      return tl::unexpected(named + ": its local header and its directory record differ");
    }
    const std::uint64_t data = w.offset + 30 + fields.size();
    if (w.stored > directory || data > directory - w.stored) {
      return tl::unexpected(named + ": its data run past the entries");
    }
    entry.size = w.size;
    entry.stored.resize(static_cast<std::size_t>(w.stored));
    if (!read_exact(fd, entry.stored.data(), entry.stored.size(), data)) {
      return tl::unexpected(named + ": cannot be read (the archive ends early)");
    }
    return std::optional<RawEntry>(std::move(entry));
  }
};

ZipScan::ZipScan(std::unique_ptr<State> state) : state_(std::move(state)) {}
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

tl::expected<std::vector<std::uint8_t>, std::string> inflate_entry(const RawEntry& entry) {
  std::vector<std::uint8_t> bytes;
  if (entry.method == 0) {
    bytes = entry.stored;
  } else if (entry.method == kDeflate) {
    struct Free {
      void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
    };
    thread_local std::unique_ptr<libdeflate_decompressor, Free> decompressor(libdeflate_alloc_decompressor());
    if (!decompressor) throw std::bad_alloc();
    // Deflate shrinks nothing beyond 1032 to 1: a larger length is a lie
    // that would only cost memory.
    if (entry.size / 1032 > entry.stored.size() + 1) {
      return tl::unexpected(entry.name + ": damaged (its length is more than its data can hold)");
    }
    bytes.resize(entry.size);
    if (libdeflate_deflate_decompress(decompressor.get(), entry.stored.data(), entry.stored.size(), bytes.data(),
                                      bytes.size(), nullptr) != LIBDEFLATE_SUCCESS) {
      return tl::unexpected(entry.name + ": damaged (its data do not expand to its length)");
    }
  } else {
    return tl::unexpected(entry.name + ": compressed in an unknown way");
  }
  if (bytes.size() != entry.size || libdeflate_crc32(0, bytes.data(), bytes.size()) != entry.crc) {
    return tl::unexpected(entry.name + ": damaged (a wrong CRC)");
  }
  return bytes;
}

tl::expected<void, std::string> read_zip_entries(
    const std::filesystem::path& path,
    const std::function<void(const std::string& name, std::vector<std::uint8_t> bytes)>& entry) {
  return read_zip_streams(path, [&](const std::string& name, std::istream& in) {
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    entry(name, std::move(bytes));
  });
}

}  // namespace pst::mail
