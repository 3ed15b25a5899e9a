/*
 * Packs addresses into the entry-list form a message property holds, and reads such lists back.
 * Writing builds each entry, a fixed head and three terminated strings, then puts a count and a
 * byte length before them all. Reading walks the same layout, leaves an empty optional for an
 * entry of some other provider, and gives up quietly where the bytes run out. The SMTP filter sits
 * on top of that reader.
 */
#include "pst/mail/one_off.h"

#include <algorithm>
#include <array>

#include "pst/format/le.h"
#include "pst/format/utf.h"
#include "pst/mail/message.h"
#include "support/le.h"

namespace pst::mail {
namespace {

using support::put_u32;

using Bytes = std::vector<std::uint8_t>;

// The provider that one-off entry IDs name in place of an address book.
constexpr std::array<std::uint8_t, 16> kOneOffProvider = {0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                                                          0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02};
// Set when the strings are UTF-16; when it is clear, each is 8-bit with a one-byte terminator.
constexpr std::uint16_t kUnicode = 0x8000;
constexpr std::uint16_t kNoRichInfo = 0x0001;
constexpr std::size_t kHead = 4 + 16 + 2 + 2;  // flags, provider, version, the strings' flags

void put_text(Bytes& out, const std::string& utf8) {
  const Bytes units = utf16le(utf8);
  out.insert(out.end(), units.begin(), units.end());
  out.push_back(0);
  out.push_back(0);
}

Bytes one_off(const OneOffAddress& a) {
  Bytes out(4, 0);
  out.insert(out.end(), kOneOffProvider.begin(), kOneOffProvider.end());
  const std::uint16_t flags = kUnicode | kNoRichInfo;
  // Two zero version bytes, then the flags low byte first: 0x8001 goes out as 01 80.
  out.insert(out.end(), {0, 0, static_cast<std::uint8_t>(flags & 0xFF), static_cast<std::uint8_t>(flags >> 8)});
  put_text(out, a.name);
  put_text(out, a.address_type);
  put_text(out, a.address);
  return out;
}

// One string from `at`, up to its terminator or the end of the entry.
std::string take_text(std::span<const std::uint8_t> entry, std::size_t& at, bool unicode) {
  // An unterminated string leaves `at` past the end, so later strings come out empty.
  const std::size_t start = std::min(at, entry.size());
  std::size_t end = start;
  if (unicode) {
    while (end + 1 < entry.size() && (entry[end] != 0 || entry[end + 1] != 0)) end += 2;
    at = end + 2;
    // No terminator was found: the string takes all that is left, an odd last byte included.
    if (end + 1 >= entry.size()) end = entry.size();
    return decode_utf16le_lossy(entry.subspan(start, end - start));
  }
  while (end < entry.size() && entry[end] != 0) ++end;
  at = end + 1;
  return decode_utf8_lossy(entry.subspan(start, end - start));
}

std::optional<OneOffAddress> read_one_off(std::span<const std::uint8_t> entry) {
  // The size test comes first, since the provider compare and the flags read at byte 22 both need
  // the whole head.
  if (entry.size() < kHead || !std::equal(kOneOffProvider.begin(), kOneOffProvider.end(), entry.begin() + 4)) {
    return std::nullopt;
  }
  const bool unicode = (read_u16_le(entry, 22) & kUnicode) != 0;
  std::size_t at = kHead;
  OneOffAddress out;
  out.name = take_text(entry, at, unicode);
  out.address_type = take_text(entry, at, unicode);
  out.address = take_text(entry, at, unicode);
  return out;
}

}  // namespace

std::vector<std::uint8_t> one_off_entry_list(std::span<const OneOffAddress> addresses) {
  Bytes entries;
  for (const OneOffAddress& a : addresses) {
    const Bytes id = one_off(a);
    put_u32(entries, static_cast<std::uint32_t>(id.size()));
    entries.insert(entries.end(), id.begin(), id.end());
    // The size field keeps the unpadded length, and the zeros come after: 4 + 62 bytes is 66,
    // padded to 68.
    entries.resize((entries.size() + 3) / 4 * 4, 0);
  }
  Bytes out;
  put_u32(out, static_cast<std::uint32_t>(addresses.size()));
  put_u32(out, static_cast<std::uint32_t>(entries.size()));
  out.insert(out.end(), entries.begin(), entries.end());
  return out;
}

std::vector<std::optional<OneOffAddress>> read_entry_list(std::span<const std::uint8_t> list) {
  std::vector<std::optional<OneOffAddress>> out;
  if (list.size() < 8) return out;
  const std::uint32_t count = read_u32_le(list, 0);
  // A declared length beyond the list is cut to what is there, so a truncated list still yields
  // its whole entries.
  const std::span<const std::uint8_t> entries =
      list.subspan(8, std::min<std::size_t>(read_u32_le(list, 4), list.size() - 8));
  std::size_t at = 0;
  // `at` stays within `entries`, so the subtraction cannot wrap; an inflated count ends when no
  // size field fits.
  for (std::uint32_t i = 0; i < count && entries.size() - at >= 4; ++i) {
    const std::uint32_t size = read_u32_le(entries, at);
    at += 4;
    if (size > entries.size() - at) break;
    out.push_back(read_one_off(entries.subspan(at, size)));
    at += (static_cast<std::size_t>(size) + 3) / 4 * 4;
    // The last entry may lack its padding; it has been kept by now.
    if (at > entries.size()) break;
  }
  return out;
}

std::vector<OneOffAddress> smtp_entries(std::span<const std::uint8_t> list) {
  std::vector<OneOffAddress> out;
  for (auto& entry : read_entry_list(list)) {
    if (!entry || entry->address.empty()) continue;
    const std::string& type = entry->address_type;
    // Folds ASCII lower case alone, so "smtp" matches; the length test keeps longer types out.
    const bool smtp = type.size() == 4 && std::equal(type.begin(), type.end(), "SMTP", [](char x, char y) {
                        return (x >= 'a' && x <= 'z' ? x - 32 : x) == y;
                      });
    // `type` refers into the entry, so the move has to come after its last use.
    if (smtp) out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace pst::mail
