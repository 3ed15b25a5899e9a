#include "pst/header.h"

#include <gtest/gtest.h>

#include <functional>

#include "hand_built.h"

namespace pst {
namespace {

using testing::HeaderFields;
using testing::make_header;

constexpr std::uint64_t kFileSize = 0x8000;

struct HeaderCase {
  const char* name;
  std::function<void(HeaderFields&)> mutate;
  std::string_view text;  // the whole error text
};

// The checks in their order: each case breaks one field of a sound header;
// a case that breaks two shows that the first check wins.
TEST(Header, EachCheckInOrder) {
  const HeaderCase cases[] = {
      {"magic", [](HeaderFields& f) { f.magic = 0x4E444220; }, "PST-H001: not a PST file (signature !BDN missing)"},
      {"client signature", [](HeaderFields& f) { f.client = 0x1234; },
       "PST-H003: bad client signature 0x1234, expected 0x4D53"},
      {"ANSI 14, bad CRC too",
       [](HeaderFields& f) {
         f.version = 14;
         f.crc_partial = 1;
       },
       "PST-H004: ANSI PST (version 14) is not supported"},
      {"ANSI 15", [](HeaderFields& f) { f.version = 15; }, "PST-H004: ANSI PST (version 15) is not supported"},
      {"version 24", [](HeaderFields& f) { f.version = 24; }, "PST-H005: unsupported format version 24"},
      {"both CRCs wrong",
       [](HeaderFields& f) {
         f.crc_partial = 1;
         f.crc_full = 2;
       },
       ""},  // filled in below: the Partial one only
      {"full CRC", [](HeaderFields& f) { f.crc_full = 0xABC; }, ""},
      {"sentinel, bad encoding too",
       [](HeaderFields& f) {
         f.sentinel = 0;
         f.crypt = 9;
       },
       "PST-H007: header sentinel 0x00, expected 0x80"},
      {"encoding", [](HeaderFields& f) { f.crypt = 3; }, "PST-H008: unsupported encoding method 0x03"},
      {"allocation map status", [](HeaderFields& f) { f.amap_valid = 3; },
       "PST-H012: invalid allocation-map status 0x03"},
      {"declared end past the file", [](HeaderFields& f) { f.file_eof = kFileSize + 1; },
       "PST-H009: file truncated: header declares 32769 bytes, file has 32768"},
      {"node root unaligned, outside too", [](HeaderFields& f) { f.nbt.ib = kFileSize * 4 + 1; },
       "PST-H011: node B-tree root page at offset 131073 is not page-aligned"},
      {"node root at the end", [](HeaderFields& f) { f.nbt.ib = kFileSize; },
       "PST-H010: node B-tree root page at offset 32768 is outside the file (end 32768)"},
      {"node root past a shorter declared end",
       [](HeaderFields& f) {
         f.file_eof = 0x5000;
         f.bbt.ib = 0x4E00;
       },
       "PST-H010: node B-tree root page at offset 20480 is outside the file (end 20480)"},
      {"node root wraps around", [](HeaderFields& f) { f.nbt.ib = ~std::uint64_t{511}; },
       "PST-H010: node B-tree root page at offset 18446744073709551104 is outside the file (end 32768)"},
      {"block root unaligned", [](HeaderFields& f) { f.bbt.ib = 0x5201; },
       "PST-H011: block B-tree root page at offset 20993 is not page-aligned"},
      {"block root outside", [](HeaderFields& f) { f.bbt.ib = 0x10000; },
       "PST-H010: block B-tree root page at offset 65536 is outside the file (end 32768)"},
      {"last map unaligned", [](HeaderFields& f) { f.amap_last = 0x4401; },
       "PST-H011: last allocation map page at offset 17409 is not page-aligned"},
      {"last map outside", [](HeaderFields& f) { f.amap_last = 0x8000; },
       "PST-H010: last allocation map page at offset 32768 is outside the file (end 32768)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderFields fields;
    c.mutate(fields);
    auto bytes = make_header(fields);
    auto header = parse_pst_header(bytes, kFileSize);
    ASSERT_FALSE(header);
    std::string expected(c.text);
    if (expected.empty()) {
      // The CRC cases: the computed value is that of the sound bytes.
      auto sound = make_header(HeaderFields{});
      const bool partial = fields.crc_partial.has_value();
      const std::uint32_t computed = read_u32_le(sound, partial ? 4 : 524);
      PstError want = err::HeaderCrcMismatch{partial ? CrcKind::Partial : CrcKind::Full,
                                             partial ? *fields.crc_partial : *fields.crc_full, computed};
      expected = want.to_string();
    }
    EXPECT_EQ(header.error().to_string(), expected);
  }
}

TEST(Header, TooShortOrNotAPst) {
  auto sound = make_header(HeaderFields{});
  struct ShortCase {
    std::size_t count;
    std::string_view code;
  };
  for (const ShortCase c : {ShortCase{0, "PST-H001"}, {3, "PST-H001"}, {4, "PST-H002"}, {100, "PST-H002"},
                            {563, "PST-H002"}}) {
    SCOPED_TRACE(c.count);
    auto header = parse_pst_header(std::span<const std::uint8_t>(sound).first(c.count), c.count);
    ASSERT_FALSE(header);
    EXPECT_EQ(diagnostic_code(header.error()), c.code);
    if (const auto* e = header.error().as<err::HeaderTooShort>()) {
      EXPECT_EQ(e->length, c.count);
    }
  }
}

TEST(Header, ReadsTheFieldsOfASoundHeader) {
  HeaderFields fields;
  fields.file_eof = kFileSize - 1000;  // trailing bytes are allowed
  fields.amap_last = 0x4400;
  fields.nbt = {0x20, 0x7A00};  // ends 24 bytes before the declared end
  fields.bbt = {0x24, 0x7800};
  auto header = parse_pst_header(make_header(fields), kFileSize);
  ASSERT_TRUE(header) << header.error();
  EXPECT_FALSE(header->is_ost);
  EXPECT_EQ(header->version, 23);
  EXPECT_EQ(header->client_version, 19);
  EXPECT_EQ(header->crypt_method, 1);
  EXPECT_EQ(header->amap_valid, 2);
  EXPECT_EQ(header->file_eof, kFileSize - 1000);
  EXPECT_EQ(header->trailing_bytes, 1000u);
  EXPECT_EQ(header->amap_last, 0x4400u);
  EXPECT_EQ(header->nbt_root, (Bref{0x20, 0x7A00}));
  EXPECT_EQ(header->bbt_root, (Bref{0x24, 0x7800}));
  EXPECT_EQ(header->layout, kSmallPageLayout);
}

TEST(Header, RootPageEndingExactlyAtTheDeclaredEndIsAccepted) {
  HeaderFields fields;
  fields.nbt.ib = kFileSize - 512;
  auto header = parse_pst_header(make_header(fields), kFileSize);
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(header->trailing_bytes, 0u);
}

TEST(Header, ChoosesTheLayoutByVersionForPstAndOst) {
  struct LayoutCase {
    std::uint16_t client;
    std::uint16_t version;
    bool ost;
    PageLayout layout;
  };
  for (const auto& c : {LayoutCase{0x4F53, 36, true, kLargePageLayout}, LayoutCase{0x4F53, 23, true, kSmallPageLayout},
                        LayoutCase{0x4D53, 36, false, kLargePageLayout}}) {
    SCOPED_TRACE(c.version);
    HeaderFields fields;
    fields.client = c.client;
    fields.version = c.version;
    fields.crypt = 2;  // cyclic encoding is accepted here whatever the version
    fields.file_eof = 0x40000;
    fields.amap_last = c.layout.first_amap;
    fields.nbt.ib = 0x30000;
    fields.bbt.ib = 0x31000;
    auto header = parse_pst_header(make_header(fields), 0x40000);
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(header->is_ost, c.ost);
    EXPECT_EQ(header->layout, c.layout);
    EXPECT_EQ(header->crypt_method, 2);
  }
}

TEST(Header, LayoutsHoldTheFormatsSizes) {
  EXPECT_EQ(kSmallPageLayout.page_size - kSmallPageLayout.page_data_size, 16u);
  EXPECT_EQ(kLargePageLayout.page_size - kLargePageLayout.page_data_size, 24u);
  EXPECT_EQ(kSmallPageLayout.first_amap, 17408u);
  EXPECT_EQ(kLargePageLayout.first_amap, 139264u);
  EXPECT_EQ(kSmallPageLayout.amap_span, 253952u);
  EXPECT_EQ(kLargePageLayout.amap_span, 16678912u);
}

}  // namespace
}  // namespace pst
