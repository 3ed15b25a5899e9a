// The zlib-stream inflater behind compressed blocks of 4 KiB-page files.
//
// A compressed block holds one zlib stream (RFC 1950: a 2-byte header, raw
// deflate data (RFC 1951) and the Adler-32 of the inflated bytes, big-endian).
// The inflater writes into a buffer the caller owns and sizes, and never
// beyond it: the block trailer's inflated size bounds the output before any
// byte is produced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

namespace pst {

// Why an inflation failed. The names are part of the error texts of
// compressed blocks, so they are fixed.
enum class InflateStatus : std::uint8_t {
  FailedCannotMakeProgress,  // the input ends before the stream does
  NeedsMoreInput,            // the same, as a request for more input (never
                             // given here: a block is always inflated whole)
  Adler32Mismatch,           // the stream's Adler-32 does not match its output
  Failed,                    // invalid stream: header, block type, codes, distances
  HasMoreOutput,             // the stream inflates to more than the output holds
  BadParam,                  // the inflater could not be set up
};

[[nodiscard]] std::string_view to_string(InflateStatus status) noexcept;

// Inflates the zlib stream at the start of `input` into `output` and returns
// the number of bytes written, which may be fewer than output.size(). Bytes
// after the end of the stream are ignored. A sound stream is inflated by
// libdeflate; one that it refuses is inflated again by zlib, whose answer
// names the failure.
[[nodiscard]] tl::expected<std::size_t, InflateStatus> inflate_zlib(std::span<const std::uint8_t> input,
                                                                    std::span<std::uint8_t> output) noexcept;

// The same inflation by zlib alone: the answer inflate_zlib gives for every
// stream, and the one it asks for a stream the fast inflater refused.
[[nodiscard]] tl::expected<std::size_t, InflateStatus> inflate_with_zlib(std::span<const std::uint8_t> input,
                                                                         std::span<std::uint8_t> output) noexcept;

}  // namespace pst
