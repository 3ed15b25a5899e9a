#include "pst/export/mail/zip_writer.h"

#include <fcntl.h>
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

namespace pst::mail {
namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// The longest prefix of at most `max` bytes that ends at a character boundary.
std::string_view cut_utf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

bool reserved_device(std::string_view name) {
  const std::string stem = lower_ascii(name.substr(0, name.find('.')));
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
  out = std::string(cut_utf8(out, max_bytes));
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  while (!out.empty() && out.front() == ' ') out.erase(out.begin());
  return out.empty() ? "_" : out;
}

std::string EntryNames::unique(const std::string& parent, const std::string& stem, std::string_view extension) {
  const std::string prefix = parent.empty() ? std::string() : parent + "/";
  for (std::uint64_t n = 1;; ++n) {
    std::string suffix = n == 1 ? std::string() : " (" + std::to_string(n) + ")";
    std::string part = std::string(cut_utf8(stem, kMaxNameBytes - suffix.size() - extension.size()));
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
    part += suffix;
    part += extension;
    const std::string path = prefix + part;
    if (taken_.insert(lower_ascii(path)).second) return path;
  }
}

std::string EntryNames::folder(const std::string& parent, std::string_view name) {
  return unique(parent, clean_name_part(name), {});
}

std::string EntryNames::message(const std::string& folder, std::uint64_t number, std::string_view subject,
                                std::string_view extension) {
  std::string digits = std::to_string(number);
  if (digits.size() < 5) digits.insert(0, 5 - digits.size(), '0');
  const std::string cleaned = subject.empty() ? std::string() : " " + clean_name_part(subject);
  return unique(folder, digits + (cleaned == " _" ? std::string() : cleaned), extension);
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
    scratch = {};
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
  std::uint64_t offset = 0;  // of the next byte written
  Out buffer;
  std::vector<Record> records;
  bool open_entry = false;
  std::uint16_t time = 0, date = 0;

  tl::expected<void, std::string> flush() {
    std::size_t at = 0;
    while (at < buffer.bytes.size()) {
      const ssize_t n = ::write(fd, buffer.bytes.data() + at, buffer.bytes.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return tl::unexpected(path + ": " + std::strerror(n < 0 ? errno : ENOSPC));
      at += static_cast<std::size_t>(n);
    }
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
  state_->records.push_back(std::move(r));
  return {};
}

tl::expected<void, std::string> ZipWriter::begin_entry(const std::string& name) {
  if (state_->open_entry) return tl::unexpected(name + ": another entry is being written");
  // The sizes are not known yet: the header has room for wide ones and is
  // written again at the end.
  Record r{.name = name, .offset = state_->offset, .size = 0, .stored = 0, .crc = 0, .method = kDeflate,
           .wide_local = true, .folder = false};
  if (auto done = state_->header(r); !done) return done;
  state_->records.push_back(std::move(r));
  state_->open_entry = true;
  return {};
}

tl::expected<void, std::string> ZipWriter::add_piece(const Deflated& piece) {
  if (!state_->open_entry) return tl::unexpected(std::string("no entry is being written"));
  Record& r = state_->records.back();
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
  Record& r = state_->records.back();
  r.stored += sizeof kLastBlock;
  if (auto done = state_->flush(); !done) return done;
  Out out;
  local_header(out, r, state_->time, state_->date);
  if (::pwrite(state_->fd, out.bytes.data(), out.bytes.size(), static_cast<off_t>(r.offset)) !=
      static_cast<ssize_t>(out.bytes.size())) {
    return tl::unexpected(state_->path + ": " + std::strerror(errno));
  }
  return {};
}

tl::expected<void, std::string> ZipWriter::add_folder(const std::string& name) {
  if (state_->open_entry) return tl::unexpected(name + ": another entry is being written");
  Record r{.name = name, .offset = state_->offset, .size = 0, .stored = 0, .crc = 0, .method = 0,
           .wide_local = false, .folder = true};
  if (auto done = state_->header(r); !done) return done;
  state_->records.push_back(std::move(r));
  return {};
}

tl::expected<void, std::string> ZipWriter::close() {
  State& s = *state_;
  if (s.open_entry) return tl::unexpected(std::string("an entry is still being written"));
  const std::uint64_t start = s.offset;
  for (const Record& r : s.records) {
    Out out;
    central_header(out, r, s.time, s.date);
    if (auto done = s.put(out.bytes); !done) return done;
  }
  const std::uint64_t length = s.offset - start;
  const std::uint64_t count = s.records.size();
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
  s.records.clear();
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

struct ZipReader::State {
  zip_t* archive = nullptr;
  ~State() {
    if (archive) zip_discard(archive);
  }
};

ZipReader::ZipReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

tl::expected<ZipReader, std::string> ZipReader::open(const std::filesystem::path& path, bool check) {
  int code = 0;
  auto state = std::make_unique<State>();
  state->archive = zip_open(path.c_str(), ZIP_RDONLY | (check ? ZIP_CHECKCONS : 0), &code);
  if (!state->archive) return tl::unexpected(path.string() + ": cannot open the archive");
  return ZipReader(std::move(state));
}

std::uint64_t ZipReader::count() const {
  return static_cast<std::uint64_t>(std::max<zip_int64_t>(zip_get_num_entries(state_->archive, 0), 0));
}

tl::expected<RawEntry, std::string> ZipReader::raw(std::uint64_t index) {
  zip_stat_t st;
  if (zip_stat_index(state_->archive, index, 0, &st) != 0) {
    return tl::unexpected("entry " + std::to_string(index) + " cannot be read");
  }
  RawEntry raw{.name = st.name, .method = st.comp_method, .size = st.size, .crc = st.crc, .stored = {}};
  zip_file_t* file = zip_fopen_index(state_->archive, index, ZIP_FL_COMPRESSED);
  if (!file) return tl::unexpected(raw.name + ": cannot be read");
  raw.stored.resize(st.comp_size);
  std::uint64_t at = 0;
  zip_int64_t n = 0;
  while (at < raw.stored.size() && (n = zip_fread(file, raw.stored.data() + at, raw.stored.size() - at)) > 0) {
    at += static_cast<std::uint64_t>(n);
  }
  zip_fclose(file);
  if (at != raw.stored.size()) return tl::unexpected(raw.name + ": cannot be read (the archive ends early)");
  return raw;
}

tl::expected<void, std::string> read_zip_raw(const std::filesystem::path& path,
                                             const std::function<void(RawEntry entry)>& entry) {
  auto reader = ZipReader::open(path, true);
  if (!reader) return tl::unexpected(reader.error());
  for (std::uint64_t i = 0; i < reader->count(); ++i) {
    auto raw = reader->raw(i);
    if (!raw) return tl::unexpected(raw.error());
    entry(std::move(*raw));
  }
  return {};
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
