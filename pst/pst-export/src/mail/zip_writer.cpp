#include "pst/export/mail/zip_writer.h"

#include <zip.h>

#include <algorithm>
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

std::string zip_error_text(zip_error_t* error) {
  const char* text = zip_error_strerror(error);
  return text ? text : "unknown archive error";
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

// ---- the archive ----

struct ZipWriter::State {
  zip_t* archive = nullptr;
  std::vector<std::unique_ptr<std::function<Pieces()>>> entries;  // kept until the archive is written
};

namespace {

// A source that makes its pieces when libzip opens it, holds one piece at a
// time, and drops them when libzip closes it.
struct LazySource {
  std::function<ZipWriter::Pieces()>* start;
  ZipWriter::Pieces pieces;
  std::vector<std::uint8_t> bytes;
  std::size_t offset = 0;
  bool ended = false;
  zip_error_t error;
};

zip_int64_t lazy_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* source = static_cast<LazySource*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      source->pieces = (*source->start)();
      source->bytes.clear();
      source->offset = 0;
      source->ended = false;
      return 0;
    case ZIP_SOURCE_READ: {
      while (source->offset == source->bytes.size() && !source->ended) {
        source->offset = 0;
        source->ended = !source->pieces(source->bytes);
        if (source->ended) source->bytes.clear();
      }
      const std::size_t n = std::min<std::size_t>(len, source->bytes.size() - source->offset);
      if (n) std::memcpy(data, source->bytes.data() + source->offset, n);
      source->offset += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      source->pieces = nullptr;
      source->bytes = {};
      source->bytes.shrink_to_fit();
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&source->error);
      delete source;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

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

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() {
  if (state_ && state_->archive) zip_discard(state_->archive);
}

tl::expected<ZipWriter, std::string> ZipWriter::create(const std::filesystem::path& path) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return tl::unexpected(path.string() + ": " + text);
  }
  auto state = std::make_unique<State>();
  state->archive = archive;
  return ZipWriter(std::move(state));
}

tl::expected<void, std::string> ZipWriter::add(const std::string& name, Producer produce) {
  auto shared = std::make_shared<Producer>(std::move(produce));
  return add_pieces(name, [shared]() -> Pieces {
    return [shared, done = false](std::vector<std::uint8_t>& piece) mutable {
      if (done) return false;
      piece = (*shared)();
      done = true;
      return true;
    };
  });
}

tl::expected<void, std::string> ZipWriter::add_pieces(const std::string& name, std::function<Pieces()> start) {
  state_->entries.push_back(std::make_unique<std::function<Pieces()>>(std::move(start)));
  auto* user = new LazySource{state_->entries.back().get(), {}, {}, 0, false, {}};
  zip_error_init(&user->error);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(lazy_callback, user, &error);
  if (!source) {
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    zip_error_fini(&user->error);
    delete user;
    return tl::unexpected(text);
  }
  zip_error_fini(&error);
  const zip_int64_t index = zip_file_add(state_->archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return tl::unexpected(name + ": " + zip_error_text(zip_get_error(state_->archive)));
  }
  zip_set_file_compression(state_->archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
  return {};
}

tl::expected<void, std::string> ZipWriter::add_folder(const std::string& name) {
  if (zip_dir_add(state_->archive, name.c_str(), ZIP_FL_ENC_UTF_8) < 0) {
    return tl::unexpected(name + ": " + zip_error_text(zip_get_error(state_->archive)));
  }
  return {};
}

tl::expected<void, std::string> ZipWriter::close() {
  if (zip_close(state_->archive) != 0) {
    std::string text = zip_error_text(zip_get_error(state_->archive));
    return tl::unexpected(text);  // the destructor discards it
  }
  state_->archive = nullptr;
  state_->entries.clear();
  return {};
}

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

tl::expected<void, std::string> read_zip_entries(
    const std::filesystem::path& path,
    const std::function<void(const std::string& name, std::vector<std::uint8_t> bytes)>& entry) {
  return read_zip_streams(path, [&](const std::string& name, std::istream& in) {
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    entry(name, std::move(bytes));
  });
}

}  // namespace pst::mail
