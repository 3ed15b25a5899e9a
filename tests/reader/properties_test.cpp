/*
 * Feeds hand-built property records, table rows and raw value bytes to the readers and compares
 * what comes back. A record pairs little-endian value bytes with a property ID and a type; a row's
 * cells match a list of column tags by position. A value that is absent, of the wrong type or too
 * short is expected as nullopt, not as an error or a default. The last test chains two calls: the
 * code page worked out from a record list goes into the string reader over that same list.
 */
#include <gtest/gtest.h>

#include <vector>

#include "pst/format/messaging/properties.h"
#include "pst/reader/properties.h"

namespace pst {
namespace {

using Bytes = std::vector<std::uint8_t>;

using Record = LogicalProperty;
constexpr std::uint16_t kPtString8 = kPtypString8;
constexpr std::uint16_t kPtUnicode = kPtypString;
constexpr std::uint16_t kPtLong = kPtypInteger32;
constexpr std::uint16_t kPtBinary = kPtypBinary;
constexpr std::uint16_t kPtSystime = kPtypTime;

TEST(Properties, ReadersTakeTheFirstRecordAndCheckItsTypeAndLength) {
  const std::vector<Record> records = {
      {{'H', 0, 'i', 0, 0, 0}, 0x0037, kPtUnicode},
      {{'8', 'b', 'i', 't'}, 0x0042, kPtString8},
      {{0x02, 0, 0, 0}, 0x0017, kPtLong},
      {{0xFE, 0xFF, 0xFF, 0xFF, 0x99}, 0x3FDE, kPtLong},  // longer than 4: the first 4 count
      {{0x01, 0x02, 0x03}, 0x0E08, kPtLong},              // too short
      {{}, 0x1013, kPtBinary},
      {{0x00, 0x80, 0x3E, 0xD5, 0xDE, 0xB1, 0x9D, 0x01}, 0x0E06, kPtSystime},
      {{0, 0, 0, 0, 0, 0, 0, 0}, 0x0039, kPtSystime},
      {{'x', 0}, 0x1000, kPtBinary},   // a body of the wrong type
      {{'s', 0}, 0x1000, kPtUnicode},  // only the first record of an ID is looked at
  };
  const std::span<const Record> all(records);
  // The take calls get a copy, so whatever they do to a record leaves `all`, a view of `records`,
  // whole for the reads below.
  std::vector<Record> owned = records;
  // A binary of no bytes is still a value: the result is an empty vector, not nullopt.
  EXPECT_EQ(take_binary_property(owned, 0x1013), Bytes{});
  EXPECT_EQ(take_binary_property(owned, 0x1000), (Bytes{'x', 0}));
  EXPECT_EQ(take_binary_property(owned, 0x0037), std::nullopt);

  EXPECT_EQ(read_string_property(all, 0x0037), "Hi");
  EXPECT_EQ(read_string_property(all, 0x0042), "8bit");
  // The search ends at the first 0x1000 record, which is binary, so the Unicode record behind it
  // is not reached.
  EXPECT_EQ(read_string_property(all, 0x1000), std::nullopt);
  EXPECT_EQ(read_string_property(all, 0x0FFF), std::nullopt);

  EXPECT_EQ(find_long_property(all, 0x0017), 2);
  // FE FF FF FF is 0xFFFFFFFE low byte first, and -2 because the result is signed.
  EXPECT_EQ(find_long_property(all, 0x3FDE), -2);
  EXPECT_EQ(find_long_property(all, 0x0E08), std::nullopt);
  EXPECT_EQ(find_long_property(all, 0x0037), std::nullopt);

  EXPECT_EQ(find_binary_property(all, 0x1013), Bytes{});
  EXPECT_EQ(find_binary_property(all, 0x0037), std::nullopt);

  // The eight bytes read low byte first: 00 80 3E D5 DE B1 9D 01 gives 0x019DB1DED53E8000.
  EXPECT_EQ(find_time_property(all, 0x0E06), 0x019DB1DED53E8000u);
  EXPECT_EQ(find_time_property(all, 0x0039), std::nullopt);  // zero is absent
  EXPECT_EQ(find_time_property(all, 0x0017), std::nullopt);
}

TEST(Properties, CellTextPrefersTheUnicodeColumn) {
  // A tag has the property ID in its high 16 bits and the type in its low 16: 0x3001001E is 0x3001
  // as an 8-bit string, 0x3001001F the same ID as Unicode. The cells in the rows below must keep
  // this order.
  const std::vector<std::uint32_t> columns = {0x0C150003, 0x3001001E, 0x3001001F, 0x3003001E, 0x39FE001F};
  using Cell = std::optional<Bytes>;
  const auto row = [](std::vector<Cell> cells) { return LogicalRow{std::move(cells), 1}; };
  const LogicalRow both =
      row({Bytes{2, 0, 0, 0}, Bytes{'a', 'n', 's', 'i'}, Bytes{'U', 0}, Bytes{'a', '@', 'b'}, Bytes{0, 0}});
  // Both columns of 0x3001 hold a value and the 8-bit one stands first, so position does not
  // decide.
  EXPECT_EQ(read_cell_text(columns, both, 0x3001), "U");
  EXPECT_EQ(read_cell_text(columns, both, 0x3003), "a@b");
  EXPECT_EQ(read_cell_text(columns, both, 0x39FE), std::nullopt);  // a Unicode cell of only U+0000
  EXPECT_EQ(read_cell_text(columns, both, 0x3002), std::nullopt);  // no column
  EXPECT_EQ(read_cell_long(columns, both, 0x0C15), 2);

  // The Unicode cell of 0x3001 has no value here, which sends the read to the 8-bit one; 0x3003
  // has no second column to turn to.
  const LogicalRow fallback = row({Bytes{1, 0}, Bytes{'a', 'n', 's', 'i'}, std::nullopt, std::nullopt, Cell{}});
  EXPECT_EQ(read_cell_text(columns, fallback, 0x3001), "ansi");
  EXPECT_EQ(read_cell_text(columns, fallback, 0x3003), std::nullopt);
  EXPECT_EQ(read_cell_long(columns, fallback, 0x0C15), std::nullopt);  // too short
  EXPECT_EQ(read_cell_text(columns, row({}), 0x3001), std::nullopt);   // a row shorter than the columns
}

TEST(Properties, StringValuesLoseTrailingNulsAndEmptyIsAbsent) {
  const auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  EXPECT_EQ(string_value_text(kPtUnicode, Bytes{0x41, 0, 0, 0, 0, 0}), "A");
  EXPECT_EQ(string_value_text(kPtUnicode, Bytes{0x41, 0, 0x42}), "A");  // an odd last byte is dropped
  // 00 D8 is the unit 0xD800, a high surrogate with no partner, so it becomes U+FFFD and the A
  // after it survives.
  EXPECT_EQ(string_value_text(kPtUnicode, Bytes{0x00, 0xD8, 0x41, 0x00}), "\uFFFDA");
  EXPECT_EQ(string_value_text(kPtUnicode, Bytes{0, 0, 0, 0}), std::nullopt);
  EXPECT_EQ(string_value_text(kPtUnicode, Bytes{0, 0, 0x41, 0}), std::string("\0A", 2));  // only trailing ones go
  // The explicit length 5 keeps the two NULs in the view; without it the view would end at the
  // first.
  EXPECT_EQ(string_value_text(kPtString8, bytes(std::string_view("Hi\xFF\0\0", 5))), "Hi\uFFFD");
  EXPECT_EQ(string_value_text(kPtString8, Bytes{}), std::nullopt);
  EXPECT_EQ(string_value_text(kPtBinary, bytes("Hi")), std::nullopt);
}

// An 8-bit string is read in the message's code page: PidTagMessageCodepage,
// else the ANSI one of its locale, else its internet code page (a
// Japanese MSG gives 50220, iso-2022-jp, there and Shift-JIS bytes); text
// that is UTF-8 stays UTF-8, and what no code page names reads as before.
TEST(Properties, EightBitStringsReadInTheMessagesCodePage) {
  const Bytes sjis = {0x83, 0x52, 0x83, 0x80, ' ', 0x93, 0x61, 0};  // "コム 殿" in Shift-JIS
  const Bytes latin = {'c', 'a', 'f', 0xE9};                        // "café" in windows-1252
  const Bytes utf8 = {'c', 'a', 'f', 0xC3, 0xA9};
  // Builds a 32-bit record low byte first: 1041 is 0x0411 and is stored as 11 04 00 00.
  const auto i32 = [](std::uint16_t id, std::uint32_t v) {
    return Record{{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
                   static_cast<std::uint8_t>(v >> 24)},
                  id,
                  kPtLong};
  };
  struct Case {
    const char* what;
    std::vector<Record> props;
    // What string8_codepage must return, 0 when no property names a page.
    std::uint32_t codepage;
    Bytes subject;
    const char* text;
  };
  const Case cases[] = {
      {"locale 1041 over iso-2022-jp",
       {i32(0x3FDE, 50220), i32(0x3FF1, 1041)},
       932,
       sjis,
       "\xe3\x82\xb3\xe3\x83\xa0 \xe6\xae\xbf"},
      {"message code page first", {i32(0x3FFD, 1252), i32(0x3FF1, 1041)}, 1252, latin, "caf\xc3\xa9"},
      {"internet code page", {i32(0x3FDE, 1252)}, 1252, latin, "caf\xc3\xa9"},
      {"locale of Russia", {i32(0x3FF1, 0x0419)}, 1251, {0xC4, 0xE0}, "\xd0\x94\xd0\xb0"},
      {"UTF-8 stays", {i32(0x3FF1, 1041)}, 932, utf8, "caf\xc3\xa9"},
      {"none named", {}, 0, latin, "caf\xef\xbf\xbd"},
      {"not an ANSI code page", {i32(0x3FDE, 50220)}, 50220, latin, "caf\xef\xbf\xbd"},
  };
  // The page found and the page used can differ. With 50220 alone the number is returned, yet E9
  // still reads as U+FFFD; with locale 1041 the page is 932, yet C3 A9 stays é because the bytes
  // are valid UTF-8.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Record> props = c.props;
    props.push_back(Record{c.subject, 0x0037, kPtString8});
    EXPECT_EQ(string8_codepage(props), c.codepage);
    EXPECT_EQ(read_string_property(props, 0x0037, string8_codepage(props)), c.text);
  }
}

}  // namespace
}  // namespace pst
