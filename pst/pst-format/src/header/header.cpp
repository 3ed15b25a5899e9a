/*
 * Parses and validates the fixed-size header at the start of the file, the source of the page
 * layout, encoding method and root references. Identity and version are judged first, then the two
 * CRCs, and only then the remaining fields. The root references come last because their check
 * needs the page size and the declared end already stored in the Header.
 */
#include "pst/format/header.h"

#include <algorithm>
#include <string_view>

#include "pst/format/checked.h"
#include "pst/format/crc.h"
#include "pst/format/le.h"

namespace pst {
namespace {

constexpr std::uint32_t kMagic = 0x4E444221;  // "!BDN"
constexpr std::uint16_t kClientPst = 0x4D53;
constexpr std::uint16_t kClientOst = 0x4F53;
constexpr std::uint8_t kSentinel = 0x80;

// A root page (or map page) must start on a page boundary and end inside the
// declared file.
Result<void> check_page_ref(std::uint64_t ib, const Header& h, std::string_view what) {
  // Offset 0 is a multiple of the page size too and passes this test.
  if (ib % h.layout.page_size != 0) return fail(err::NotPageAligned{ib, what});
  std::uint64_t end = 0;
  // The whole page must fit: with 512-byte pages, offset 1024 needs a declared end of at least
  // 1536.
  if (!checked_add(ib, h.layout.page_size, end) || end > h.file_eof)
    return fail(err::OutsideFile{ib, h.file_eof, what});
  return {};
}

// An MBOX file begins with the postmark line of its first message, "From "
// then the sender; a PST-sized header read holds enough of it to tell.
bool mbox_postmark(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kPostmark = "From ";
  // The size must exceed the five compared bytes, so std::equal stays in range and at least one
  // byte follows the postmark.
  return bytes.size() > kPostmark.size() && std::equal(kPostmark.begin(), kPostmark.end(), bytes.begin());
}

}  // namespace

Result<Header> parse_pst_header(std::span<const std::uint8_t> bytes, std::uint64_t file_size) {
  if (bytes.size() < 4 || read_u32_le(bytes, 0) != kMagic) {
    return fail(err::NotPst{.looks_like_mbox = mbox_postmark(bytes)});
  }
  if (bytes.size() < kHeaderSize) return fail(err::HeaderTooShort{bytes.size()});
  bytes = bytes.first(kHeaderSize);

  Header h;
  const std::uint16_t client = read_u16_le(bytes, 8);
  if (client != kClientPst && client != kClientOst) return fail(err::BadClientSignature{client});
  h.is_ost = client == kClientOst;

  h.version = read_u16_le(bytes, 10);
  // Judged before the CRCs, so an ANSI file is reported as unsupported rather than as damaged.
  if (h.version == 14 || h.version == 15) return fail(err::AnsiUnsupported{h.version});
  if (h.version == 23) {
    h.layout = kSmallPageLayout;
  } else if (h.version == 36) {
    h.layout = kLargePageLayout;
  } else {
    return fail(err::UnsupportedVersion{h.version});
  }

  const std::uint32_t partial = read_u32_le(bytes, 4);
  // Covers bytes 8 to 478; the full CRC below runs on to byte 523, just before its stored value,
  // and so also covers the sentinel and encoding method.
  if (auto computed = pst_crc32(bytes.subspan(8, 471)); computed != partial)
    return fail(err::HeaderCrcMismatch{CrcKind::Partial, partial, computed});
  const std::uint32_t full = read_u32_le(bytes, 524);
  if (auto computed = pst_crc32(bytes.subspan(8, 516)); computed != full)
    return fail(err::HeaderCrcMismatch{CrcKind::Full, full, computed});

  if (auto sentinel = bytes[512]; sentinel != kSentinel) return fail(err::BadSentinel{sentinel});
  h.crypt_method = bytes[513];
  if (h.crypt_method > 2) return fail(err::UnsupportedEncoding{h.crypt_method});
  h.amap_valid = bytes[248];
  if (h.amap_valid > 2) return fail(err::BadAMapStatus{h.amap_valid});

  h.file_eof = read_u64_le(bytes, 184);
  // A file longer than declared is accepted. This check keeps the subtraction below from wrapping:
  // 1000 bytes with a declared end of 900 leave 100 trailing bytes.
  if (h.file_eof > file_size) return fail(err::FileTruncated{h.file_eof, file_size});
  h.trailing_bytes = file_size - h.file_eof;

  h.client_version = read_u16_le(bytes, 12);
  h.amap_last = read_u64_le(bytes, 192);
  h.nbt_root = {read_u64_le(bytes, 216), read_u64_le(bytes, 224)};
  h.bbt_root = {read_u64_le(bytes, 232), read_u64_le(bytes, 240)};

  if (auto ok = check_page_ref(h.nbt_root.ib, h, "node B-tree root page"); !ok) return fail(ok.error());
  if (auto ok = check_page_ref(h.bbt_root.ib, h, "block B-tree root page"); !ok) return fail(ok.error());
  if (auto ok = check_page_ref(h.amap_last, h, "last allocation map page"); !ok) return fail(ok.error());
  return h;
}

}  // namespace pst
