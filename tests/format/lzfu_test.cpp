/*
 * Tests the LZFu decoder against published streams, damaged copies of them and streams built by
 * the writer and compressor of lzfu_writer.h. Small helpers take a good stream by value, replace a
 * header field or append bytes, and hand the copy to lzfu_decode, whose result is compared with a
 * text or a fault. The table tests give each case a name that is traced on failure. Later tests
 * sweep all prefixes of a stream, bound the output's capacity, cross the end of the 4096-byte ring
 * and take whole texts through compressor and decoder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "lzfu_writer.h"
#include "pst/format/crc.h"
#include "pst/format/le.h"
#include "pst/format/lzfu.h"

namespace pst {

// GoogleTest finds this overload through the namespace of LzfuFault, so it must stay in pst,
// outside the unnamed namespace. The enumerator's value indexes the names: they must keep the
// order of the enumeration, and a new fault needs a name here.
void PrintTo(LzfuFault fault, std::ostream* out) {
  constexpr const char* kNames[] = {"TooShort", "CompSizeTooSmall", "UnknownType", "TruncatedToken"};
  *out << kNames[static_cast<int>(fault)];
}

namespace {

using testing::lzfu_compress;
using testing::lzfu_store;
using testing::LzfuTokenWriter;
using testing::sample_rtf;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The decoded text, or the fault's name, so that a failure prints readably.
std::string decoded_text(std::span<const std::uint8_t> stream) {
  const auto decoded = lzfu_decode(stream);
  if (!decoded) return "<refused: " + ::testing::PrintToString(decoded.error()) + ">";
  return std::string(decoded->begin(), decoded->end());
}

const Bytes& kExample1 = testing::kLzfuExample1;
const Bytes& kExample2 = testing::kLzfuExample2;
const std::string_view kExample1Text = testing::kLzfuExample1Text;
const std::string_view kExample2Text = testing::kLzfuExample2Text;

TEST(Lzfu, InitialDictionaryIsThePublishedText) {
  const auto dict = lzfu_initial_dictionary();
  const std::string_view text(reinterpret_cast<const char*>(dict.data()), dict.size());
  EXPECT_TRUE(text.starts_with("{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}"));
  // Pins the middle of the text: a character lost or added before offset 168 would shift this line
  // break, though the start and the end still matched.
  EXPECT_EQ(text.substr(168, 2), "\r\n");
  EXPECT_TRUE(text.ends_with("\\b\\i\\u\\tab\\tx"));
}

TEST(Lzfu, PublishedExamplesDecodeAndCarryTheirCrc) {
  for (const auto& [stream, text] : {std::pair{kExample1, kExample1Text}, std::pair{kExample2, kExample2Text}}) {
    SCOPED_TRACE(text);
    const std::span<const std::uint8_t> data = std::span(stream).subspan(kLzfuHeaderSize);
    // COMPSIZE leaves out its own four bytes but counts the other 12 of the header: example 1 has
    // 33 data bytes and stores 45 (0x2d).
    EXPECT_EQ(read_u32_le(stream, 0), data.size() + 12);
    EXPECT_EQ(read_u32_le(stream, 12), pst_crc32(data));
    EXPECT_EQ(lzfu_decode(stream), bytes_of(text));
    EXPECT_EQ(lzfu_decompress(stream), bytes_of(text));
  }
}
TEST(Lzfu, CompressorWritesThePublishedStreams) {
  // Ties between equally long matches go to the oldest, as in MS-OXRTFCP's
  // own compressor, so the published bytes come out exactly.
  EXPECT_EQ(lzfu_compress(kExample1Text), kExample1);
  EXPECT_EQ(lzfu_compress(kExample2Text), kExample2);
}

// A file that cannot be opened reads as empty bytes. The checks still catch it, since neither
// example is empty and decoding empty input is refused.
Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(Lzfu, FuzzSeedsAreTheExamplesAndValidStreams) {
  const std::filesystem::path seeds = std::filesystem::path(QUELLBOX_SOURCE_DIR) / "fuzz/corpus/lzfu";
  EXPECT_EQ(read_file(seeds / "ms-oxrtfcp-example-1"), kExample1);
  EXPECT_EQ(read_file(seeds / "ms-oxrtfcp-example-2"), kExample2);
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_TRUE(lzfu_decode(read_file(entry.path())).has_value());
    ++count;
  }
  // Keeps the loop from passing on a nearly empty directory: the two examples and at least two
  // more seeds must be there.
  EXPECT_GE(count, 4u);
}

// A copy of `stream` with one little-endian field replaced.
Bytes with_u32(Bytes stream, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) stream[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  return stream;
}
Bytes with_comp_size(const Bytes& stream, std::uint32_t value) { return with_u32(stream, 0, value); }
Bytes with_raw_size(const Bytes& stream, std::uint32_t value) { return with_u32(stream, 4, value); }
// The CRC field stays 0. With comp_size 12 the header claims no data, so the COMPTYPE cases can be
// refused only for their type.
Bytes header(std::uint32_t comp_size, std::uint32_t raw_size, std::uint32_t comp_type) {
  return with_u32(with_u32(with_u32(Bytes(16, 0), 0, comp_size), 4, raw_size), 8, comp_type);
}
Bytes plus(Bytes stream, std::initializer_list<std::uint8_t> more) {
  stream.insert(stream.end(), more);
  return stream;
}

TEST(Lzfu, RefusesMalformedStreams) {
  struct Case {
    const char* name;
    Bytes stream;
    LzfuFault fault;
  };
  // The first control byte is 0x03, whose lowest bit makes the first token a two-byte reference;
  // COMPSIZE 14 leaves only one of those bytes.
  const Bytes example1_cut_in_reference = with_comp_size(kExample1, 12 + 2);  // control byte + 1 of 2 bytes
  // In the last case 12 is the rest of the header and 11 the first token group of example 1: a
  // control byte, two references of two bytes and six literals. One more byte takes in the second
  // control byte but none of its tokens.
  const Case cases[] = {
      {"empty input", {}, LzfuFault::TooShort},
      {"15 bytes", Bytes(kExample1.begin(), kExample1.begin() + 15), LzfuFault::TooShort},
      {"COMPSIZE 11", with_comp_size(kExample1, 11), LzfuFault::CompSizeTooSmall},
      {"COMPSIZE 0", with_comp_size(kExample1, 0), LzfuFault::CompSizeTooSmall},
      {"COMPSIZE 11 on MELA", with_comp_size(lzfu_store(bytes_of("abc")), 11), LzfuFault::CompSizeTooSmall},
      {"COMPTYPE zero", header(12, 0, 0), LzfuFault::UnknownType},
      {"COMPTYPE in the wrong case", header(12, 0, 0x55465A4Cu /* "LZFU" */), LzfuFault::UnknownType},
      {"COMPTYPE big-endian", header(12, 0, 0x4C5A4675u), LzfuFault::UnknownType},
      {"a control byte and nothing after it", plus(header(13, 10, kLzfuCompressed), {0x00}), LzfuFault::TruncatedToken},
      {"a reference with one byte", plus(header(14, 10, kLzfuCompressed), {0x01, 0x00}), LzfuFault::TruncatedToken},
      {"a reference with no byte", plus(header(13, 10, kLzfuCompressed), {0x01}), LzfuFault::TruncatedToken},
      {"COMPSIZE ends the data inside a reference", example1_cut_in_reference, LzfuFault::TruncatedToken},
      {"the example cut after its second control byte", with_comp_size(kExample1, 12 + 11 + 1),
       LzfuFault::TruncatedToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = lzfu_decode(c.stream);
    // Must be an ASSERT: error() may be read only when there is no value.
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.fault);
    EXPECT_EQ(lzfu_decompress(c.stream), std::nullopt);
  }
}

TEST(Lzfu, DecodesTheEdgesOfAcceptedStreams) {
  const std::string text1(kExample1Text);
  const Bytes mela = lzfu_store(bytes_of("plain {\\rtf1 text}"));
  struct Case {
    const char* name;
    Bytes stream;
    std::string expected;
  };
  // RAWSIZE 10 cuts example 1 inside its first reference, which yields 12 bytes. For example 2 the
  // 3 taken off are the last control byte and the two-byte end mark, and the 4 is the COMPSIZE
  // field, which does not count itself. The reference at 4095 reads one ring byte not yet written,
  // which is 0, then wraps to the first two bytes of the dictionary.
  const Case cases[] = {
      {"COMPSIZE 12 with LZFu: no data", header(12, 100, kLzfuCompressed), ""},
      {"COMPSIZE 12 with MELA: no data", header(12, 100, kLzfuUncompressed), ""},
      {"MELA", mela, "plain {\\rtf1 text}"},
      {"MELA with RAWSIZE below its data", with_raw_size(mela, 5), "plain"},
      {"MELA with RAWSIZE above its data", with_raw_size(mela, 1000), "plain {\\rtf1 text}"},
      {"MELA with COMPSIZE past the input", with_comp_size(mela, 0xFFFFFFFFu), "plain {\\rtf1 text}"},
      {"MELA with COMPSIZE short of the input", with_comp_size(mela, 12 + 3), "pla"},
      {"COMPSIZE past the input", with_comp_size(kExample1, 0xFFFFFFFFu), text1},
      {"bytes after the data end are ignored", plus(kExample1, {0xFF, 0xFF, 0xFF}), text1},
      {"RAWSIZE 0: the first token is cut away", with_raw_size(kExample1, 0), ""},
      {"RAWSIZE inside a reference cuts it", with_raw_size(kExample1, 10), text1.substr(0, 10)},
      {"RAWSIZE above the text: the end mark ends it", with_raw_size(kExample1, 0xFFFFFFFFu), text1},
      {"a wrong CRC changes nothing", with_u32(kExample1, 12, 0x12345678u), text1},
      {"data ending after a whole token, without an end mark",
       with_comp_size(kExample2, static_cast<std::uint32_t>(kExample2.size() - 3 - 4)), std::string(kExample2Text)},
      {"the end mark ends it although data follow",
       with_comp_size(plus(kExample2, {'A', 'B', 'C'}), static_cast<std::uint32_t>(kExample2.size() + 3 - 4)),
       std::string(kExample2Text)},
      {"offset 0 reads the start of the initial dictionary", LzfuTokenWriter().reference(0, 17).stream(),
       "{\\rtf1\\ansi\\mac\\d"},
      {"the last offset reads a zero byte of the ring", LzfuTokenWriter().reference(4095, 3).stream(),
       std::string("\0{\\", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decoded_text(c.stream), c.expected);
  }
}

// Every prefix of a valid stream is refused for a cut token or decodes to a
// prefix of the whole text, no shorter than a shorter prefix gave.
void sweep_prefixes(const Bytes& stream, const Bytes& text) {
  // COMPSIZE is left as it was, so in a cut stream it points past the input and the decoder has to
  // work with the bytes that are there. Each length is decoded afresh, so the cost grows with the
  // square of the stream's size.
  std::size_t accepted = 0;
  std::size_t longest = 0;
  for (std::size_t n = 0; n <= stream.size(); ++n) {
    const std::span<const std::uint8_t> prefix(stream.data(), n);
    const auto decoded = lzfu_decode(prefix);
    if (n < kLzfuHeaderSize) {
      ASSERT_EQ(decoded, tl::unexpected(LzfuFault::TooShort)) << n;
      continue;
    }
    if (!decoded) {
      ASSERT_EQ(decoded.error(), LzfuFault::TruncatedToken) << n;
      continue;
    }
    ++accepted;
    // Must come before the comparison below, which reads as many bytes of the text as were
    // decoded.
    ASSERT_LE(decoded->size(), text.size()) << n;
    ASSERT_TRUE(std::equal(decoded->begin(), decoded->end(), text.begin())) << n;
    ASSERT_GE(decoded->size(), longest) << n;
    longest = decoded->size();
  }
  EXPECT_EQ(lzfu_decode(stream), text);
  // Without this a decoder that refused nearly every prefix would pass the loop.
  EXPECT_GT(accepted, 2u);
}

TEST(Lzfu, EveryPrefixIsRefusedOrDecodesToAPrefix) {
  {
    SCOPED_TRACE("example 1");
    sweep_prefixes(kExample1, bytes_of(kExample1Text));
  }
  {
    SCOPED_TRACE("example 2");
    sweep_prefixes(kExample2, bytes_of(kExample2Text));
  }
  {
    SCOPED_TRACE("compressed text past the ring's end");
    // With the 207 bytes of the initial dictionary, 6000 bytes carry the write position once past
    // 4096.
    const std::string text = sample_rtf(6000, 7);
    sweep_prefixes(lzfu_compress(text), bytes_of(text));
  }
}

TEST(Lzfu, HugeRawSizeReservesNoMoreThanTheDataCanGive) {
  const Bytes forged = with_raw_size(kExample1, 0xFFFFFFFFu);
  const auto decoded = lzfu_decode(forged);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, bytes_of(kExample1Text));
  // For example 1 the bound is 8 * 33 = 264 bytes, whatever the forged RAWSIZE claims.
  EXPECT_LE(decoded->capacity(), 8 * (kExample1.size() - kLzfuHeaderSize));

  // The densest data there are: eight 17-byte references per control byte,
  // 136 output bytes for 17 data bytes. They fill that bound to the byte.
  LzfuTokenWriter dense;
  // 512 references give 8704 bytes from 64 * 17 = 1088 data bytes. Offset 1 would be an end mark
  // if the write position stood there, but 207 + 17k first equals 1 modulo 4096 at k = 3602, far
  // beyond this loop.
  for (int i = 0; i < 8 * 64; ++i) dense.reference(1, 17);
  const auto filled = lzfu_decode(dense.stream(0xFFFFFFFFu));
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->size(), 8 * dense.data().size());
  EXPECT_EQ(filled->capacity(), filled->size());
}

// Values run from 1 to 251, so none can be mistaken for an unwritten zero of the ring. The i / 251
// term moves each run of 251 bytes on by one: index 0 gives 1 and index 251 gives 2, so a copy
// from 251 bytes too far off shows.
std::vector<std::uint8_t> pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(1 + (i * 7 + i / 251) % 251);
  return bytes;
}

TEST(Lzfu, ReferencesWrapRoundTheRing) {
  // 3880 literals put the write position at 4087: a reference copying the
  // first 17 of them writes ring positions 4087..4095 and 0..7.
  const Bytes lead = pattern(3880);
  LzfuTokenWriter writer;
  writer.literals(lead).reference(207, 17);
  ASSERT_EQ(writer.write_position(), 8u);
  // Offset 0 now holds what that copy wrote after the wrap, not the initial
  // dictionary; offset 4090 runs over the ring's end into the same bytes.
  writer.reference(0, 8).reference(4090, 10);

  Bytes expected = lead;
  expected.insert(expected.end(), lead.begin(), lead.begin() + 17);
  // Ring offset 0 holds byte 9 of the 17 copied, as 4087..4095 took the first nine. Offset 4090 is
  // byte 3 of that copy, hence the next line's range of 3 to 13.
  expected.insert(expected.end(), lead.begin() + 9, lead.begin() + 17);
  expected.insert(expected.end(), lead.begin() + 3, lead.begin() + 13);
  EXPECT_EQ(lzfu_decode(writer.stream()), expected);

  // A reference just behind the write position across the wrap repeats the
  // bytes it has just written: at write position 0, offset 4090 has a period
  // of 6.
  LzfuTokenWriter overlapping;
  // 4096 - 207 = 3889 literals fill the ring exactly and bring the write position back to 0.
  const Bytes ring_full = pattern(kLzfuDictionarySize - kLzfuInitialDictionarySize);
  overlapping.literals(ring_full).reference(4090, 17);
  Bytes repeated = ring_full;
  // The last six literals come twice whole and then five of them, 17 bytes in all. From the
  // seventh byte on the source is the reference's own output, so the decoder has to copy byte by
  // byte.
  for (std::size_t k = 0; k < 17; ++k) repeated.push_back(ring_full[ring_full.size() - 6 + k % 6]);
  EXPECT_EQ(lzfu_decode(overlapping.stream()), repeated);
}

TEST(Lzfu, CompressedTextsRoundTrip) {
  // A fixed seed makes the noise the same in each run, so a failure can be repeated.
  std::mt19937 random(42);
  std::string noise(20000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const std::string texts[] = {
      "", "a", std::string(5000, 'a'), std::string(kExample1Text), sample_rtf(200000, 1), noise,
      // The initial dictionary itself, and runs that sit exactly on the wrap.
      std::string(reinterpret_cast<const char*>(lzfu_initial_dictionary().data()), kLzfuInitialDictionarySize),
      sample_rtf(kLzfuDictionarySize - kLzfuInitialDictionarySize, 3) + std::string(40, 'z')};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size());
    const Bytes stream = lzfu_compress(text);
    EXPECT_EQ(lzfu_decode(stream), bytes_of(text));
    EXPECT_EQ(lzfu_decode(lzfu_store(bytes_of(text))), bytes_of(text));
  }
  // The round trips would also hold for a compressor that wrote only literals; this checks that it
  // finds matches.
  EXPECT_LT(lzfu_compress(sample_rtf(200000, 1)).size(), 200000u / 3);
}

}  // namespace
}  // namespace pst
