#include "pst/format/ndb/inflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <limits>
#include <optional>
#include <string_view>

namespace pst {
namespace {

InflateStatus status_of_data_error(const z_stream& stream) noexcept {
  // zlib tells a bad check value from other damage only by its message.
  const std::string_view message = stream.msg ? stream.msg : "";
  return message == "incorrect data check" ? InflateStatus::Adler32Mismatch : InflateStatus::Failed;
}

// zlib counts in uInt; a larger buffer is refused whoever inflates it.
bool beyond_zlib(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) noexcept {
  constexpr std::size_t kMax = std::numeric_limits<uInt>::max();
  return input.size() > kMax || output.size() > kMax;
}

// Owns a z_stream from a successful inflateInit to its inflateEnd.
class Inflater {
 public:
  Inflater() noexcept { ok_ = inflateInit(&stream_) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  [[nodiscard]] bool ok() const noexcept { return ok_; }
  z_stream& stream() noexcept { return stream_; }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

// libdeflate inflates a whole stream into a buffer of known size several
// times faster than zlib, but tells only that a stream failed, not how.
class FastInflater {
 public:
  FastInflater() noexcept : decompressor_(libdeflate_alloc_decompressor()) {}
  ~FastInflater() {
    if (decompressor_ != nullptr) libdeflate_free_decompressor(decompressor_);
  }
  FastInflater(const FastInflater&) = delete;
  FastInflater& operator=(const FastInflater&) = delete;

  // The bytes written, or none when the stream did not inflate whole.
  std::optional<std::size_t> inflate(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) noexcept {
    if (decompressor_ == nullptr) return std::nullopt;
    std::uint8_t probe = 0;
    std::size_t written = 0;
    if (libdeflate_zlib_decompress(decompressor_, input.data(), input.size(), output.empty() ? &probe : output.data(),
                                   output.size(), &written) != LIBDEFLATE_SUCCESS)
      return std::nullopt;
    return written;
  }

 private:
  libdeflate_decompressor* decompressor_;
};

}  // namespace

std::string_view to_string(InflateStatus status) noexcept {
  switch (status) {
    case InflateStatus::FailedCannotMakeProgress: return "FailedCannotMakeProgress";
    case InflateStatus::NeedsMoreInput: return "NeedsMoreInput";
    case InflateStatus::Adler32Mismatch: return "Adler32Mismatch";
    case InflateStatus::Failed: return "Failed";
    case InflateStatus::HasMoreOutput: return "HasMoreOutput";
    case InflateStatus::BadParam: return "BadParam";
  }
  return "Failed";
}

// zlib names every way a stream can fail.
tl::expected<std::size_t, InflateStatus> inflate_with_zlib(std::span<const std::uint8_t> input,
                                                           std::span<std::uint8_t> output) noexcept {
  if (beyond_zlib(input, output)) return tl::unexpected(InflateStatus::BadParam);
  Inflater inflater;
  if (!inflater.ok()) return tl::unexpected(InflateStatus::BadParam);
  z_stream& z = inflater.stream();

  // zlib refuses a null output pointer even for zero bytes.
  std::uint8_t probe = 0;
  z.next_in = const_cast<Bytef*>(input.data());  // zlib's API is not const-correct; it never writes here
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = output.empty() ? &probe : output.data();
  z.avail_out = static_cast<uInt>(output.size());

  int rc = inflate(&z, Z_FINISH);
  if (rc == Z_BUF_ERROR && z.avail_out == 0) {
    // The output is full. The stream may still end here (only its Adler-32
    // is left to read) or hold more: one spare byte of room tells which.
    const uLong written = z.total_out;
    z.next_out = &probe;
    z.avail_out = 1;
    rc = inflate(&z, Z_FINISH);
    if (z.total_out != written) return tl::unexpected(InflateStatus::HasMoreOutput);
  }
  switch (rc) {
    case Z_STREAM_END: return static_cast<std::size_t>(z.total_out);
    case Z_DATA_ERROR: return tl::unexpected(status_of_data_error(z));
    case Z_NEED_DICT:
      // A preset dictionary is never part of a block.
      return tl::unexpected(InflateStatus::Failed);
    case Z_BUF_ERROR:
    case Z_OK:
      // Room was left, so it is the input that ran out.
      return tl::unexpected(InflateStatus::FailedCannotMakeProgress);
    default: return tl::unexpected(InflateStatus::BadParam);
  }
}

tl::expected<std::size_t, InflateStatus> inflate_zlib(std::span<const std::uint8_t> input,
                                                      std::span<std::uint8_t> output) noexcept {
  if (beyond_zlib(input, output)) return tl::unexpected(InflateStatus::BadParam);
  // One decompressor per thread: its tables are too large to set up per block.
  // It reads one kind of stream zlib refuses: a dynamic block that declares
  // more literal/length or distance codes than the format has. Those codes
  // carry no data and the Adler-32 still proves the bytes, so the block is
  // read rather than lost.
  static thread_local FastInflater fast;
  if (const auto written = fast.inflate(input, output)) return *written;
  return inflate_with_zlib(input, output);
}

}  // namespace pst
