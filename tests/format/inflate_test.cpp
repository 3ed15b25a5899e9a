#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pst/format/ndb/inflate.h"
#include "zlib_stream.h"

namespace pst {
namespace {

using testing_zlib::deflate_stream;

std::vector<std::uint8_t> sample(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * i) >> 3);
  return v;
}

TEST(Inflate, StatusNamesAreFixed) {
  EXPECT_EQ(to_string(InflateStatus::FailedCannotMakeProgress), "FailedCannotMakeProgress");
  EXPECT_EQ(to_string(InflateStatus::NeedsMoreInput), "NeedsMoreInput");
  EXPECT_EQ(to_string(InflateStatus::Adler32Mismatch), "Adler32Mismatch");
  EXPECT_EQ(to_string(InflateStatus::Failed), "Failed");
  EXPECT_EQ(to_string(InflateStatus::HasMoreOutput), "HasMoreOutput");
  EXPECT_EQ(to_string(InflateStatus::BadParam), "BadParam");
}

TEST(Inflate, FillsExactlyTheBytesOfTheStream) {
  for (int level : {0, 1, 9}) {  // stored, fast and best deflate blocks
    for (std::size_t n : {0u, 1u, 300u, 65'000u}) {
      SCOPED_TRACE(testing::Message() << "level " << level << ", " << n << " bytes");
      const auto plain = sample(n);
      const auto stream = deflate_stream(plain, level);
      std::vector<std::uint8_t> exact(n);
      auto r = inflate_zlib(stream, exact);
      ASSERT_TRUE(r) << to_string(r.error());
      EXPECT_EQ(*r, n);
      EXPECT_EQ(exact, plain);
      // Room to spare: the count says where the stream ended.
      std::vector<std::uint8_t> roomy(n + 10, 0xAA);
      r = inflate_zlib(stream, roomy);
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, n);
      EXPECT_EQ(roomy[n], 0xAA);
      if (n > 0) {
        std::vector<std::uint8_t> short_by_one(n - 1);
        r = inflate_zlib(stream, short_by_one);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), InflateStatus::HasMoreOutput);
      }
    }
  }
}

TEST(Inflate, EveryTruncationCannotMakeProgress) {
  const auto stream = deflate_stream(sample(2000));
  std::vector<std::uint8_t> out(2000);
  for (std::size_t cut = 0; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto r = inflate_zlib(std::span(stream).first(cut), out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), InflateStatus::FailedCannotMakeProgress);
  }
}

TEST(Inflate, DamageIsNamed) {
  const auto plain = sample(1000);
  const auto sound = deflate_stream(plain);
  struct Case {
    const char* name;
    std::size_t at;  // from the end when `from_end`
    bool from_end;
    std::uint8_t value;
    InflateStatus expected;
  };
  const Case cases[] = {
      {"Adler-32 changed", 1, true, 0, InflateStatus::Adler32Mismatch},
      {"compression method not deflate", 0, false, 0x7F, InflateStatus::Failed},
      {"header check bits wrong", 1, false, 0x00, InflateStatus::Failed},
      {"preset dictionary asked for", 1, false, 0xBB, InflateStatus::Failed},  // 0x78BB: FDICT, check ok
      {"reserved block type", 2, false, 0x07, InflateStatus::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = sound;
    auto& byte = stream[c.from_end ? stream.size() - c.at : c.at];
    byte = c.from_end ? static_cast<std::uint8_t>(byte ^ 0xFF) : c.value;
    std::vector<std::uint8_t> out(plain.size());
    auto r = inflate_zlib(stream, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected) << to_string(r.error());
  }
}

TEST(Inflate, BytesAfterTheStreamAreIgnored) {
  const auto plain = sample(100);
  auto stream = deflate_stream(plain);
  stream.insert(stream.end(), {1, 2, 3});
  std::vector<std::uint8_t> out(100);
  auto r = inflate_zlib(stream, out);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 100u);
}

// The fast inflater serves sound streams; every other stream must get the
// answer zlib alone gives it, status and all (but for the codes beyond the
// format's, below). Streams of each kind of
// damage, at every byte where it can be done, with room to spare, exact
// room and too little.
TEST(Inflate, AnswersAsZlibAloneDoes) {
  struct Stream {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::size_t plain;
  };
  std::vector<Stream> streams;
  for (int level : {0, 1, 6, 9}) {
    for (std::size_t n : {0u, 1u, 700u, 9000u}) {
      const auto plain = sample(n);
      const auto sound = deflate_stream(plain, level);
      const std::string name = "level " + std::to_string(level) + ", " + std::to_string(n) + " bytes";
      streams.push_back({name + ", sound", sound, n});
      for (std::size_t cut = 0; cut < sound.size(); cut += 1 + sound.size() / 64)
        streams.push_back({name + ", cut to " + std::to_string(cut), {sound.begin(), sound.begin() + cut}, n});
      for (std::size_t at = 0; at < sound.size(); at += 1 + sound.size() / 64) {
        for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
          auto damaged = sound;
          damaged[at] ^= mask;
          streams.push_back({name + ", byte " + std::to_string(at) + " ^ " + std::to_string(mask), damaged, n});
        }
      }
      auto trailing = sound;
      trailing.insert(trailing.end(), {0x78, 0x9C, 0, 0});
      streams.push_back({name + ", bytes after it", trailing, n});
    }
  }
  streams.push_back({"empty input", {}, 10});
  streams.push_back({"a lone header", {0x78, 0x9C}, 10});
  streams.push_back({"a preset dictionary", {0x78, 0xBB, 0, 0, 0, 1}, 10});

  std::size_t compared = 0;
  for (const Stream& s : streams) {
    for (std::size_t room : {s.plain, s.plain + 1, s.plain > 0 ? s.plain - 1 : 0, s.plain / 2}) {
      SCOPED_TRACE(s.name + ", room " + std::to_string(room));
      std::vector<std::uint8_t> fast(room, 0xAA), reference(room, 0xAA);
      const auto answer = inflate_zlib(s.bytes, fast);
      const auto expected = inflate_with_zlib(s.bytes, reference);
      ASSERT_EQ(answer.has_value(), expected.has_value()) << (answer ? "inflated" : to_string(answer.error())) << " vs "
                                                          << (expected ? "inflated" : to_string(expected.error()));
      if (answer) {
        EXPECT_EQ(*answer, *expected);
        EXPECT_TRUE(std::equal(fast.begin(), fast.begin() + static_cast<std::ptrdiff_t>(*answer), reference.begin()));
      } else {
        EXPECT_EQ(answer.error(), expected.error());
      }
      ++compared;
    }
  }
  EXPECT_GT(compared, 5'000u);
}

// Writes bits from the least significant end, as deflate packs them; a
// Huffman code goes most significant bit first.
class BitWriter {
 public:
  void bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) put((value >> i) & 1u);
  }
  void code(std::uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) put((code >> i) & 1u);
  }
  std::vector<std::uint8_t> finish() { return bytes_; }

 private:
  void put(std::uint32_t bit) {
    if (used_ == 0) bytes_.push_back(0);
    bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | (bit << used_));
    used_ = (used_ + 1) % 8;
  }
  std::vector<std::uint8_t> bytes_;
  int used_ = 0;
};

// A zlib stream of the one byte "A" in a dynamic block that declares
// `litlen` literal/length codes (the format has 286) and `dist` distance
// codes (it has 30); only 'A', the end of the block and one distance code
// have a length.
std::vector<std::uint8_t> one_byte_dynamic_stream(unsigned litlen, unsigned dist) {
  BitWriter w;
  w.bits(0x78, 8);
  w.bits(0x01, 8);
  w.bits(1, 1);  // the final block
  w.bits(2, 2);  // dynamic codes
  w.bits(litlen - 257, 5);
  w.bits(dist - 1, 5);
  w.bits(18 - 4, 4);  // code length codes up to the one for length 1
  // Code length code lengths in the format's order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1:
  // 18 (a run of zeros) gets 1 bit, 0 and 1 get 2 bits.
  for (unsigned length : {0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}) w.bits(length, 3);
  const auto zeros = [&](unsigned n) {
    while (n > 0) {
      const unsigned run = std::min(n, 138u);
      w.code(0b0, 1);  // 18: 11 + 7 bits of zeros
      w.bits(run - 11, 7);
      n -= run;
    }
  };
  const auto one = [&] { w.code(0b11, 2); };  // length 1
  zeros(65);
  one();  // 'A'
  zeros(256 - 66);
  one();  // the end of the block
  zeros(litlen - 257);
  one();  // distance code 0
  if (dist > 1) zeros(dist - 1);
  w.code(0b0, 1);  // 'A'
  w.code(0b1, 1);  // the end of the block
  std::vector<std::uint8_t> stream = w.finish();
  for (std::uint8_t byte : {0x00, 0x42, 0x00, 0x42}) stream.push_back(byte);  // Adler-32 of "A"
  return stream;
}

// A stream that declares more codes than the format has (287 or 288
// literal/length codes, 31 or 32 distance codes) is read: zlib refuses it,
// but the codes beyond the format's carry no data and the Adler-32 still
// proves the bytes, so refusing would only lose mail that is there.
TEST(Inflate, CodesBeyondTheFormatsAreRead) {
  struct Case {
    unsigned litlen, dist;
    bool zlib_reads;
  };
  for (const Case c : {Case{286, 30, true}, Case{288, 30, false}, Case{286, 32, false}, Case{287, 31, false}}) {
    SCOPED_TRACE(testing::Message() << c.litlen << " literal/length codes, " << c.dist << " distance codes");
    const auto stream = one_byte_dynamic_stream(c.litlen, c.dist);
    std::vector<std::uint8_t> out(1);
    const auto read = inflate_zlib(stream, out);
    ASSERT_TRUE(read) << to_string(read.error());
    EXPECT_EQ(*read, 1u);
    EXPECT_EQ(out[0], 'A');
    std::vector<std::uint8_t> reference(1);
    EXPECT_EQ(inflate_with_zlib(stream, reference).has_value(), c.zlib_reads);
  }
}

}  // namespace
}  // namespace pst
