#include "pst/format/ndb/inflate.h"

#include <gtest/gtest.h>

#include <vector>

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

}  // namespace
}  // namespace pst
