#include "pst/format/ndb/inflate.h"

#include <limits>
#include <string_view>

#include <zlib.h>

namespace pst {
namespace {

InflateStatus status_of_data_error(const z_stream& stream) noexcept {
  // zlib tells a bad check value from other damage only by its message.
  const std::string_view message = stream.msg ? stream.msg : "";
  return message == "incorrect data check" ? InflateStatus::Adler32Mismatch : InflateStatus::Failed;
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

tl::expected<std::size_t, InflateStatus> inflate_zlib(std::span<const std::uint8_t> input,
                                                      std::span<std::uint8_t> output) noexcept {
  constexpr std::size_t kMax = std::numeric_limits<uInt>::max();
  if (input.size() > kMax || output.size() > kMax) return tl::unexpected(InflateStatus::BadParam);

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
    case Z_STREAM_END:
      return static_cast<std::size_t>(z.total_out);
    case Z_DATA_ERROR:
      return tl::unexpected(status_of_data_error(z));
    case Z_NEED_DICT:
      // A preset dictionary is never part of a block.
      return tl::unexpected(InflateStatus::Failed);
    case Z_BUF_ERROR:
    case Z_OK:
      // Room was left, so it is the input that ran out.
      return tl::unexpected(InflateStatus::FailedCannotMakeProgress);
    default:
      return tl::unexpected(InflateStatus::BadParam);
  }
}

}  // namespace pst
