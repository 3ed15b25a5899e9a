/*
 * Checks parse_pst_header against files from the builder, whose map of offsets supplies the
 * expected values. The rejection table copies a sound file, damages the copy, mends its CRCs where
 * the case allows, and compares the error text with one derived from the undamaged file. The
 * remaining tests cover short input, the fields of accepted headers, the exact end-of-file limit,
 * and the choice of page layout. A last test holds the parser's layout constants against the
 * builder's, since the other tests rely on the two agreeing.
 */
#include <gtest/gtest.h>

#include <functional>

#include "built_files.h"
#include "pst/format/header.h"

namespace pst {
namespace {

using pstb::BuiltFile;
using testing::sound_file;

// File offsets of the position half of each root reference; the bid sits in the eight bytes before
// it, so a case can move a root and leave its bid alone.
constexpr std::uint64_t kNbtIb = 224;
constexpr std::uint64_t kBbtIb = 240;
constexpr std::uint64_t kAMapLast = 192;

// The parser sees the header bytes alone and learns the real file length from the second argument,
// which it needs to judge the declared end and count trailing bytes. The file must be at least
// kHeaderSize long for first() to be valid.
Result<Header> parse(const BuiltFile& f) {
  return parse_pst_header(std::span(f.bytes).first(kHeaderSize), f.bytes.size());
}

struct HeaderCase {
  const char* name;
  std::function<void(BuiltFile&)> mutate;  // header CRCs are mended afterwards unless the case breaks them
  // Called with the sound file, not the damaged copy, so expected offsets and CRCs come from
  // intact data.
  std::function<PstError(const BuiltFile&)> error;
  bool keep_crcs = false;
};

// A field of a sound file's header, put back with its CRCs mended.
std::function<void(BuiltFile&)> set64(std::uint64_t at, std::function<std::uint64_t(const BuiltFile&)> value) {
  // Captures by copy because the returned function outlives this call. The value is worked out
  // from the file before the field is overwritten.
  return [=](BuiltFile& f) { f.set_u64(at, value(f)); };
}

// The checks in their order: each case breaks one field of a sound header;
// a case that breaks two shows that the first check wins.
TEST(Header, EachCheckInOrder) {
  auto eof = [](const BuiltFile& f) { return f.map.file_eof; };
  auto nbt = [](const BuiltFile& f) { return f.map.nbt_root().offset; };
  const HeaderCase cases[] = {
      {"magic", [](BuiltFile& f) { f.set_u8(3, 0x4F); }, [](const BuiltFile&) { return PstError(err::NotPst{}); }},
      {"client signature", [](BuiltFile& f) { f.set_u16(8, 0x1234); },
       [](const BuiltFile&) { return PstError(err::BadClientSignature{0x1234}); }},
      {"ANSI 14, bad CRC too", [](BuiltFile& f) { f.set_u16(10, 14); },
       [](const BuiltFile&) { return PstError(err::AnsiUnsupported{14}); }, true},
      {"ANSI 15", [](BuiltFile& f) { f.set_u16(10, 15); },
       [](const BuiltFile&) { return PstError(err::AnsiUnsupported{15}); }},
      {"version 24", [](BuiltFile& f) { f.set_u16(10, 24); },
       [](const BuiltFile&) { return PstError(err::UnsupportedVersion{24}); }},
      {"both CRCs wrong", [](BuiltFile& f) { f.set_u32(4, 1).set_u32(524, 2); },
       [](const BuiltFile& f) {
         // The CRC fields lie outside the bytes they cover, so the sound file's stored value is
         // still the one the parser computes. Only the partial mismatch is reported although both
         // are wrong.
         return PstError(err::HeaderCrcMismatch{CrcKind::Partial, 1, f.u32(4)});
       },
       true},
      {"full CRC", [](BuiltFile& f) { f.set_u32(524, 0xABC); },
       [](const BuiltFile& f) {
         // The partial CRC is left intact here, so parsing gets as far as the full one.
         return PstError(err::HeaderCrcMismatch{CrcKind::Full, 0xABC, f.u32(524)});
       },
       true},
      {"sentinel, bad encoding too", [](BuiltFile& f) { f.set_u8(512, 0).set_u8(513, 9); },
       [](const BuiltFile&) { return PstError(err::BadSentinel{0}); }},
      {"encoding", [](BuiltFile& f) { f.set_u8(513, 3); },
       [](const BuiltFile&) { return PstError(err::UnsupportedEncoding{3}); }},
      {"allocation map status", [](BuiltFile& f) { f.set_u8(248, 3); },
       [](const BuiltFile&) { return PstError(err::BadAMapStatus{3}); }},
      {"declared end past the file", set64(184, [](const BuiltFile& f) { return f.bytes.size() + 1; }),
       [](const BuiltFile& f) {
         // One byte too many is enough to fail; a declared end equal to the file size is what the
         // sound file has.
         return PstError(err::FileTruncated{f.bytes.size() + 1, f.bytes.size()});
       }},
      {"node root unaligned, outside too", set64(kNbtIb, [](const BuiltFile& f) { return f.bytes.size() * 4 + 1; }),
       [](const BuiltFile& f) {
         // Four times the size plus one is both odd and far outside, so this error shows that
         // alignment is tested before the range.
         return PstError(err::NotPageAligned{f.bytes.size() * 4 + 1, "node B-tree root page"});
       }},
      {"node root at the declared end", set64(kNbtIb, eof),
       [](const BuiltFile& f) {
         // The offset is aligned, but a page starting at the declared end has no bytes inside it.
         return PstError(err::OutsideFile{f.map.file_eof, f.map.file_eof, "node B-tree root page"});
       }},
      {"node root wraps around", set64(kNbtIb, [](const BuiltFile&) { return ~std::uint64_t{511}; }),
       [](const BuiltFile& f) {
         // This is 0xFFFFFFFFFFFFFE00, a multiple of 512. Adding a 512-byte page gives 0 in 64
         // bits, so a range check that simply compared offset plus page size with the end would
         // let it through.
         return PstError(err::OutsideFile{~std::uint64_t{511}, f.map.file_eof, "node B-tree root page"});
       }},
      {"node root past a shorter declared end", set64(184, nbt),
       [](const BuiltFile& f) {
         // The page is still physically in the file, but the declared end now equals its offset.
         // The limit in the error is thus the declared end and not the file size.
         return PstError(err::OutsideFile{f.map.nbt_root().offset, f.map.nbt_root().offset, "node B-tree root page"});
       }},
      {"block root unaligned", set64(kBbtIb, [](const BuiltFile& f) { return f.map.bbt_root().offset + 1; }),
       [](const BuiltFile& f) {
         return PstError(err::NotPageAligned{f.map.bbt_root().offset + 1, "block B-tree root page"});
       }},
      {"block root outside", set64(kBbtIb, eof),
       [](const BuiltFile& f) {
         // The node root is untouched and passes, so the error has to name the block root.
         return PstError(err::OutsideFile{f.map.file_eof, f.map.file_eof, "block B-tree root page"});
       }},
      {"last map unaligned", set64(kAMapLast, [](const BuiltFile&) { return 0x4401; }),
       [](const BuiltFile&) {
         return PstError(err::NotPageAligned{0x4401, "last allocation map page"});
       }},
      {"last map outside", set64(kAMapLast, eof),
       [](const BuiltFile& f) {
         return PstError(err::OutsideFile{f.map.file_eof, f.map.file_eof, "last allocation map page"});
       }},
  };
  const BuiltFile sound = sound_file();
  // The sound file has no trailing bytes, so the case that writes its size plus one raises the
  // declared end by exactly one.
  ASSERT_EQ(sound.map.file_eof, sound.bytes.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps damage from adding up and leaves `sound` intact for the
    // expected errors.
    BuiltFile f = sound;
    c.mutate(f);
    // Without this, a changed field under the CRCs would be reported as a CRC mismatch and the
    // later checks would never be reached.
    if (!c.keep_crcs) f.fix_header_crcs();
    auto header = parse(f);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().to_string(), c.error(sound).to_string());
  }
}

TEST(Header, TooShortOrNotAPst) {
  const BuiltFile sound = sound_file();
  struct ShortCase {
    std::size_t count;
    std::string_view text;
  };
  // Below four bytes the signature cannot be complete, so the file counts as not a PST; from four
  // on it is present and the length is at fault. The first element names its type because the
  // braced ones after it cannot be deduced alone.
  for (const ShortCase c : {ShortCase{0, "PST-H001: not a PST file (signature !BDN missing)"},
                            {3, "PST-H001: not a PST file (signature !BDN missing)"},
                            {4, "PST-H002: file too short for a PST header (4 bytes)"},
                            {100, "PST-H002: file too short for a PST header (100 bytes)"},
                            {563, "PST-H002: file too short for a PST header (563 bytes)"}}) {
    SCOPED_TRACE(c.count);
    auto header = parse_pst_header(std::span(sound.bytes).first(c.count), c.count);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().to_string(), c.text);
  }
}

TEST(Header, ReadsTheFieldsOfASoundHeader) {
  BuiltFile f = sound_file();
  // The header is not touched, so its declared end stays put and the CRCs still hold; the 1000
  // extra bytes show up as trailing_bytes.
  f.append(1000);  // trailing bytes are allowed
  auto header = parse(f);
  ASSERT_TRUE(header) << header.error();
  EXPECT_FALSE(header->is_ost);
  EXPECT_EQ(header->version, 23);
  EXPECT_EQ(header->client_version, 19);
  EXPECT_EQ(header->crypt_method, 0);
  EXPECT_EQ(header->amap_valid, 2);
  EXPECT_EQ(header->file_eof, f.map.file_eof);
  EXPECT_EQ(header->trailing_bytes, 1000u);
  EXPECT_EQ(header->amap_last, f.map.amaps().back());
  EXPECT_EQ(header->nbt_root, (Bref{f.map.nbt_root().bid, f.map.nbt_root().offset}));
  EXPECT_EQ(header->bbt_root, (Bref{f.map.bbt_root().bid, f.map.bbt_root().offset}));
  EXPECT_EQ(header->layout, kSmallPageLayout);
}

TEST(Header, RootPageEndingExactlyAtTheDeclaredEndIsAccepted) {
  BuiltFile f = sound_file();
  // The 512-byte page then ends exactly at the declared end, the highest offset that passes. Only
  // the header is parsed, so it does not matter what the bytes at that offset hold.
  f.set_u64(kNbtIb, f.map.file_eof - 512).fix_header_crcs();
  auto header = parse(f);
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(header->trailing_bytes, 0u);
}

TEST(Header, ChoosesTheLayoutByVersionForPstAndOst) {
  struct LayoutCase {
    pstb::Client client;
    pstb::Layout layout;
    bool ost;
    PageLayout expected;
  };
  // The mixed pairs matter: an OST with 512-byte pages and a PST with 4 KiB pages show that the
  // layout does not follow from the client, while is_ost does.
  for (const auto& c : {LayoutCase{pstb::Client::Ost, pstb::Layout::Unicode4K, true, kLargePageLayout},
                        LayoutCase{pstb::Client::Ost, pstb::Layout::Unicode512, true, kSmallPageLayout},
                        LayoutCase{pstb::Client::Pst, pstb::Layout::Unicode4K, false, kLargePageLayout}}) {
    SCOPED_TRACE(c.expected.page_size);
    pstb::FileSpec spec = testing::nine_nodes();
    spec.client = c.client;
    spec.crypt = pstb::Crypt::Cyclic;  // accepted here whatever the version
    auto header = parse(pstb::build(spec, c.layout));
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(header->is_ost, c.ost);
    EXPECT_EQ(header->layout, c.expected);
    EXPECT_EQ(header->crypt_method, 2);
  }
}

TEST(Header, LayoutsAgreeWithTheBuilders) {
  for (auto [layout, ours] :
       {std::pair{pstb::Layout::Unicode512, kSmallPageLayout}, std::pair{pstb::Layout::Unicode4K, kLargePageLayout}}) {
    const auto& theirs = pstb::layout_info(layout);
    EXPECT_EQ(ours.page_size, theirs.page_size);
    EXPECT_EQ(ours.page_data_size, theirs.page_data_size);
    EXPECT_EQ(ours.btree_entry_area, theirs.btree_entry_area);
    EXPECT_EQ(ours.block_alignment, theirs.block_alignment);
    EXPECT_EQ(ours.trailer_size, theirs.block_trailer);
    EXPECT_EQ(ours.first_amap, theirs.first_amap);
    EXPECT_EQ(ours.amap_span, theirs.amap_span);
    EXPECT_EQ(ours.max_block_data, theirs.max_block_data);
    EXPECT_EQ(ours.wide_btree_counts, theirs.wide_btree_counts);
    EXPECT_EQ(ours.has_legacy_maps, theirs.legacy_maps);
    EXPECT_EQ(ours.trailer_has_inflated_size, theirs.compressible);
    EXPECT_EQ(ours.wide_hids, theirs.wide_hids);
  }
  // Literal values catch a mistake that both tables share. 17408 is 0x4400, the default amap_last
  // of the hand-built header.
  EXPECT_EQ(kSmallPageLayout.first_amap, 17408u);
  EXPECT_EQ(kLargePageLayout.amap_span, 16678912u);
}

}  // namespace
}  // namespace pst
