/*
 * Checks small helpers for bytes and text: little-endian fields, ASCII case and hex digits,
 * Base64, SHA-256 and UTF-8. The tests share no state and can run in any order. Where a helper has
 * several ways in, such as writing in place or appending, or hashing in pieces or whole, the same
 * data goes through each and the results must agree.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ascii.h"
#include "support/base64.h"
#include "support/le.h"
#include "support/sha256.h"
#include "support/utf8.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies by the view's length, so NULs inside the text are kept.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(LittleEndian, WritesAtAPlaceOrAppendsAndReadsBack) {
  // The fields take 2 + 4 + 8 = 14 bytes, and a byte that no write reached would still show as EE.
  Bytes at(14, 0xEE);
  support::put_u16(at, 0, 0x0102);
  support::put_u32(at, 2, 0x03040506);
  support::put_u64(at, 6, 0x0708090A0B0C0D0EULL);
  EXPECT_EQ(at, (Bytes{2, 1, 6, 5, 4, 3, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 9, 8, 7}));
  EXPECT_EQ(support::read_u16_le(at, 0), 0x0102);
  EXPECT_EQ(support::read_u32_le(at, 2), 0x03040506u);
  EXPECT_EQ(support::read_u64_le(at, 6), 0x0708090A0B0C0D0EULL);

  Bytes appended;
  support::put_u16(appended, 0x0102);
  support::put_u32(appended, 0x03040506);
  support::put_u64(appended, 0x0708090A0B0C0D0EULL);
  EXPECT_EQ(appended, at);
  // The second argument is the number of bytes to give, so widths other than 2, 4 and 8 work too.
  EXPECT_EQ(support::le_bytes(0x0A0B0C, 3), (Bytes{0x0C, 0x0B, 0x0A}));
}

#ifdef NDEBUG
// Built only where NDEBUG is defined, that is, where assert() does nothing.
TEST(LittleEndian, AFieldPastTheEndReadsZeroAndWritesNothing) {
  Bytes three = {1, 2, 3};
  EXPECT_EQ(support::read_u32_le(three, 0), 0u);
  EXPECT_EQ(support::read_u16_le(three, 2), 0u);
  // Four bytes from place 1 would need places 1 to 4. Only two of them exist, and not even those
  // are written.
  support::put_u32(three, 1, 0xFFFFFFFF);
  EXPECT_EQ(three, (Bytes{1, 2, 3}));
}
#endif

TEST(Ascii, CaseAndHexLeaveOtherBytesAlone) {
  EXPECT_EQ(support::ascii_lower("Re: ÄBC-Z@"), "re: Äbc-z@");
  EXPECT_TRUE(support::ascii_iequal("Content-Type", "content-TYPE"));
  EXPECT_FALSE(support::ascii_iequal("Content-Type", "Content-Typ"));
  // C4 and E4 differ by 0x20 just as 'A' and 'a' do, so folding by that bit alone would wrongly
  // match them.
  EXPECT_FALSE(support::ascii_iequal("\xC4", "\xE4"));  // Latin-1 letters are not ASCII's
  // Only letters fold: a 0x20 bit elsewhere is a different character.
  EXPECT_FALSE(support::ascii_iequal("[@]", "{`}"));
  EXPECT_TRUE(support::ascii_istarts_with("BASE64", "base"));
  EXPECT_EQ(support::hex_value('7'), 7);
  EXPECT_EQ(support::hex_value('b'), 11);
  EXPECT_EQ(support::hex_value('F'), 15);
  EXPECT_EQ(support::hex_value('g'), -1);
  const Bytes digest = {0x00, 0x9F, 0xA0, 0xFF};
  EXPECT_EQ(support::to_hex(digest), "009fa0ff");
  EXPECT_EQ(support::to_hex(digest, support::HexCase::Upper), "009FA0FF");
}

TEST(Base64, EncodesWithPaddingAndDecodesMimeBodies) {
  struct Case {
    std::string_view plain, encoded;
  };
  // Lengths 1, 2 and 3 give two, one and no padding characters. The last case reaches the '/'
  // digit and ends in a zero byte, hence its explicit length.
  for (const Case c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                       Case{"foob", "Zm9vYg=="}, Case{std::string_view("\xFF\xFE\x00", 3), "//4A"}}) {
    EXPECT_EQ(support::base64_encode(bytes_of(c.plain)), c.encoded);
    EXPECT_EQ(support::base64_decode(c.encoded), std::string(c.plain));
  }
  EXPECT_EQ(support::base64_decode("Zm9v\r\nYmFy\r\n"), "foobar");
  EXPECT_EQ(support::base64_decode("Zm9vYg"), "foob");  // padding left out
  EXPECT_FALSE(support::base64_decode("Zm9v!"));
  // Nothing but line breaks or blanks may follow padding, so two padded texts cannot simply be
  // joined.
  EXPECT_FALSE(support::base64_decode("Zg==Zg=="));
  // Whole groups of four are read at once: a blank, a stray character or
  // the padding at any place within one must read as it does alone.
  const std::string_view text = "Zm9vYmFyYmF6";  // "foobarbaz"
  // The split runs from before the first character to after the last, so it meets each place
  // within a group of four and each border between groups.
  for (std::size_t at = 0; at <= text.size(); ++at) {
    const std::string head(text.substr(0, at)), tail(text.substr(at));
    SCOPED_TRACE(at);
    EXPECT_EQ(support::base64_decode(head + "\r\n" + tail), "foobarbaz");
    EXPECT_EQ(support::base64_decode(head + " \t" + tail), "foobarbaz");
    EXPECT_FALSE(support::base64_decode(head + "*" + tail));
    // One '=' is accepted only at the very end, even though the twelve characters before it
    // already make full groups.
    EXPECT_EQ(support::base64_decode(head + "=" + tail).has_value(), tail.empty());
  }
}

TEST(Sha256, KnownDigestsInPiecesOrWhole) {
  support::Sha256 empty;
  EXPECT_EQ(empty.hex_digest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  support::Sha256 pieces;
  // Uses both forms of update and splits the text unevenly; the digest must depend on the bytes
  // alone.
  pieces.update(std::string_view("a"));
  pieces.update(bytes_of("bc"));
  const support::Sha256::Digest abc = pieces.finish();
  EXPECT_EQ(support::to_hex(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(support::Sha256::of(bytes_of("abc")), abc);
}

// The one rule for ill-formed UTF-8 (a mark for each maximal subpart), read
// through each way text enters: lossy decoding, the well-formed check and
// the UTF-16 encoding that property values are written in.
TEST(Utf8, OneRuleForIllFormedInputOnEveryPath) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string lossy;
    std::u16string utf16;
  };
  // "B" stands in a literal of its own because it would otherwise be read as one more hex digit of
  // \x80.
  const std::vector<Case> cases = {
      {"A\xC0\x80"
       "B",
       "A" + r + r + "B", u"A\uFFFD\uFFFDB"},                            // overlong NUL: C0 starts nothing
      {"\xED\xA0\x80", r + r + r, u"\uFFFD\uFFFD\uFFFD"},                // a surrogate: ED takes only 80..9F
      {"\xF5\x80\x80\x80", r + r + r + r, u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xE2\x82", r, u"\uFFFD"},                                        // cut short
      {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80", u"\u00E9\U0001F600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(support::decode_utf8_lossy(c.in), c.lossy);
    // Text is well formed exactly when lossy decoding leaves it unchanged.
    EXPECT_EQ(support::is_utf8(c.in), c.in == c.lossy);
    Bytes utf16;
    // The expected bytes are built here, low byte first: U+1F600 is the pair D83D DE00 and becomes
    // 3D D8 00 DE.
    for (const char16_t unit : c.utf16) {
      utf16.push_back(static_cast<std::uint8_t>(unit & 0xFF));
      utf16.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    EXPECT_EQ(support::encode_utf16le(c.in), utf16);
  }
  std::string appended;
  // One character for each UTF-8 length, from one byte to four.
  for (const char32_t c : {U'a', char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}})
    support::append_utf8(appended, c);
  EXPECT_EQ(appended, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

}  // namespace
