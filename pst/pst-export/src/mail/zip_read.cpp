// An archive read back through libzip, entry by entry.
#include "pst/export/mail/zip_read.h"

#include <zip.h>

#include <array>
#include <iterator>
#include <streambuf>

namespace pst::mail {

namespace {

// An entry's bytes as a stream, read through libzip a block at a time.
class ZipEntryBuf : public std::streambuf {
 public:
  // The file is borrowed: read_zip_streams opens it and closes it.
  explicit ZipEntryBuf(zip_file_t* file) : file_(file) {}
  [[nodiscard]] bool failed() const noexcept { return failed_; }

 protected:
  // The end of the data and a read error both look like eof to the stream, so failed_ tells them
  // apart. libzip reports a wrong CRC as such an error when it reaches the end of the entry.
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

// Calls entry in the order of the archive's index, with a stream that is valid only during the
// call. An entry's damage may show only after its callback has run, so what was read counts as
// whole only once this function returns success.
tl::expected<void, std::string> read_zip_streams(
    const std::filesystem::path& path, const std::function<void(const std::string& name, std::istream& in)>& entry) {
  int code = 0;
  // ZIP_CHECKCONS makes libzip compare the directory with the local headers and refuse an archive
  // where they disagree.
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
  // Closes the archive without writing, which fits one opened read-only.
  zip_discard(archive);
  return {};
}

// Holds one whole entry in memory at a time. A damaged entry may reach the callback cut short
// before the error is returned.
tl::expected<void, std::string> read_zip_entries(
    const std::filesystem::path& path,
    const std::function<void(const std::string& name, std::vector<std::uint8_t> bytes)>& entry) {
  return read_zip_streams(path, [&](const std::string& name, std::istream& in) {
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    entry(name, std::move(bytes));
  });
}

}  // namespace pst::mail
