// Writing compressed RTF streams for tests and fixtures: a token writer for
// hand-made (and deliberately broken) streams, and a small greedy LZFu
// compressor whose output the decoder must turn back into the input.
//
// Header-only so that the PST fixture builder can use it for RTF bodies; it
// needs pst-format (the initial dictionary and the CRC).
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pst/format/crc.h"
#include "pst/format/lzfu.h"

namespace pst::testing {

// The two worked examples of MS-OXRTFCP: the published streams and their
// text, for tests and for RTF bodies in fixtures.
inline const std::vector<std::uint8_t> kLzfuExample1 = {
    0x2d, 0x00, 0x00, 0x00, 0x2b, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xf1, 0xc5, 0xc7, 0xa7, 0x03,
    0x00, 0x0a, 0x00, 0x72, 0x63, 0x70, 0x67, 0x31, 0x32, 0x35, 0x42, 0x32, 0x0a, 0xf3, 0x20, 0x68, 0x65,
    0x6c, 0x09, 0x00, 0x20, 0x62, 0x77, 0x05, 0xb0, 0x6c, 0x64, 0x7d, 0x0a, 0x80, 0x0f, 0xa0};
inline constexpr std::string_view kLzfuExample1Text = "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n";

inline const std::vector<std::uint8_t> kLzfuExample2 = {0x1a, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x4c, 0x5a,
                                                        0x46, 0x75, 0xe2, 0xd4, 0x4b, 0x51, 0x41, 0x00, 0x04, 0x20,
                                                        0x57, 0x58, 0x59, 0x5a, 0x0d, 0x6e, 0x7d, 0x01, 0x0e, 0xb0};
inline constexpr std::string_view kLzfuExample2Text = "{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}";

inline void put_u32_le(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// `data` behind a 16-byte header: COMPSIZE = 12 + data size; the CRC of the
// data for "LZFu" and 0 for "MELA", as MS-OXRTFCP wants.
inline std::vector<std::uint8_t> lzfu_stream(std::uint32_t comp_type, std::uint32_t raw_size,
                                             std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  out.reserve(kLzfuHeaderSize + data.size());
  put_u32_le(out, static_cast<std::uint32_t>(data.size() + 12));
  put_u32_le(out, raw_size);
  put_u32_le(out, comp_type);
  put_u32_le(out, comp_type == kLzfuCompressed ? pst_crc32(data) : 0);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// An uncompressed ("MELA") stream of `raw`.
inline std::vector<std::uint8_t> lzfu_store(std::span<const std::uint8_t> raw) {
  return lzfu_stream(kLzfuUncompressed, static_cast<std::uint32_t>(raw.size()), raw);
}

// Lays out LZFu data token by token: control bytes are filled in as flags are
// used, and the writer keeps the write position a decoder would have.
class LzfuTokenWriter {
 public:
  LzfuTokenWriter& literal(std::uint8_t byte) {
    flag(false);
    data_.push_back(byte);
    advance(1);
    return *this;
  }
  LzfuTokenWriter& literals(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) literal(b);
    return *this;
  }
  // A reference of 2 to 17 bytes at a ring offset; the writer does not check
  // that it differs from the write position (that is the end mark).
  LzfuTokenWriter& reference(std::size_t offset, std::size_t length) {
    put_reference(offset, length);
    advance(length);
    return *this;
  }
  // The reference at the write position that ends the data; its length
  // nibble is 0, as MS-OXRTFCP writes it.
  LzfuTokenWriter& end_mark() {
    put_reference(write_, 2);
    return *this;
  }

  [[nodiscard]] std::size_t write_position() const { return write_; }
  [[nodiscard]] const std::vector<std::uint8_t>& data() const { return data_; }
  // The whole stream; RAWSIZE is the decoded length unless given.
  [[nodiscard]] std::vector<std::uint8_t> stream() const { return stream(static_cast<std::uint32_t>(decoded_)); }
  [[nodiscard]] std::vector<std::uint8_t> stream(std::uint32_t raw_size) const {
    return lzfu_stream(kLzfuCompressed, raw_size, data_);
  }

 private:
  void flag(bool reference) {
    if (flags_used_ == 8) {
      control_at_ = data_.size();
      data_.push_back(0);
      flags_used_ = 0;
    }
    if (reference) data_[control_at_] = static_cast<std::uint8_t>(data_[control_at_] | (1u << flags_used_));
    ++flags_used_;
  }
  void put_reference(std::size_t offset, std::size_t length) {
    flag(true);
    const std::size_t word = ((offset & 0xFFF) << 4) | ((length - 2) & 0x0F);
    data_.push_back(static_cast<std::uint8_t>(word >> 8));
    data_.push_back(static_cast<std::uint8_t>(word));
  }
  void advance(std::size_t length) {
    write_ = (write_ + length) % kLzfuDictionarySize;
    decoded_ += length;
  }

  std::vector<std::uint8_t> data_;
  std::size_t control_at_ = 0;
  int flags_used_ = 8;
  std::size_t write_ = kLzfuInitialDictionarySize;
  std::size_t decoded_ = 0;
};

// Greedy LZFu: at each byte the longest match (2 to 17 bytes) found within
// the last 4095 bytes of the initial dictionary and the text, through chains
// of the positions of each byte pair, else a literal.
inline std::vector<std::uint8_t> lzfu_compress(std::span<const std::uint8_t> raw) {
  constexpr std::size_t kWindow = kLzfuDictionarySize - 1;  // a distance of 4096 is the end mark
  constexpr std::size_t kMaxLength = 17;
  constexpr int kMaxTries = 64;
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // The text as the ring sees it: the initial dictionary, then the input, so
  // that ring offset = index modulo 4096.
  std::vector<std::uint8_t> text(lzfu_initial_dictionary().begin(), lzfu_initial_dictionary().end());
  text.insert(text.end(), raw.begin(), raw.end());

  std::vector<std::uint32_t> head(1u << 16, kNone);
  std::vector<std::uint32_t> previous(text.size(), kNone);
  auto insert = [&](std::size_t at) {
    if (at + 1 >= text.size()) return;
    const std::size_t key = (std::size_t{text[at]} << 8) | text[at + 1];
    previous[at] = head[key];
    head[key] = static_cast<std::uint32_t>(at);
  };
  for (std::size_t at = 0; at < kLzfuInitialDictionarySize; ++at) insert(at);

  LzfuTokenWriter writer;
  std::size_t at = kLzfuInitialDictionarySize;
  while (at < text.size()) {
    const std::size_t room = std::min(kMaxLength, text.size() - at);
    std::size_t best_length = 0;
    std::size_t best_from = 0;
    if (room >= 2) {
      std::uint32_t from = head[(std::size_t{text[at]} << 8) | text[at + 1]];
      for (int tries = 0; from != kNone && at - from <= kWindow && tries < kMaxTries; ++tries) {
        std::size_t length = 0;
        while (length < room && text[from + length] == text[at + length]) ++length;
        if (length >= best_length) {
          best_length = length;
          best_from = from;
        }
        from = previous[from];
      }
    }
    const std::size_t step = best_length >= 2 ? best_length : 1;
    if (step == 1) {
      writer.literal(text[at]);
    } else {
      writer.reference(best_from % kLzfuDictionarySize, best_length);
    }
    for (std::size_t k = 0; k < step; ++k) insert(at + k);
    at += step;
  }
  writer.end_mark();
  return writer.stream(static_cast<std::uint32_t>(raw.size()));
}

inline std::vector<std::uint8_t> lzfu_compress(std::string_view raw) {
  return lzfu_compress(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

// RTF-like text of `size` bytes: control words, common words and stray
// letters, so that matches are short and frequent as in real message bodies.
inline std::string sample_rtf(std::size_t size, std::uint32_t seed) {
  static constexpr std::string_view kWords[] = {
      "\\par ",  "\\pard\\plain ", "\\f0\\fs20 ", "{\\b ",
      "}",       "the ",           "meeting ",    "quarterly ",
      "report ", "attached ",      "\r\n",        "\\tab ",
      "\\'e9",   "Kind regards,",  "\\u8364?",    "{\\field{\\*\\fldinst HYPERLINK "};
  std::mt19937 random(seed);
  std::string text = "{\\rtf1\\ansi\\ansicpg1252\\deff0 ";
  while (text.size() < size) {
    if (random() % 4 == 0) {
      text += static_cast<char>('a' + random() % 26);
    } else {
      text += kWords[random() % std::size(kWords)];
    }
  }
  text.resize(size);
  return text;
}

}  // namespace pst::testing
