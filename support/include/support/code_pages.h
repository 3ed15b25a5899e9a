// The Windows code pages this program meets, in one table: the number a
// store keeps (PidTagMessageCodepage, PidTagInternetCodepage), the MIME
// charset name written for it and another read as it, whether ICU decodes
// it as a Windows ANSI page, and, for the single-byte pages a password may
// be written in, the page's upper half.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace support {

// A single-byte page's upper half: the UTF-16 code unit of bytes 0x80..0xFF,
// 0 where the page leaves the byte undefined. Bytes below 0x80 are ASCII.
using UpperHalf = std::array<std::uint16_t, 128>;

struct CodePage {
  std::uint32_t number;
  std::string_view charset;  // the name written (lower case)
  std::string_view alias;    // one more name read as it, or empty
  bool ansi;                 // a Windows ANSI page (874, 932, 936, 949, 950, 1250..1258)
  const UpperHalf* upper;    // 874 and 1250..1258: what a password is tried in; else null
};

// Every page, in ascending number.
[[nodiscard]] std::span<const CodePage> code_pages() noexcept;
[[nodiscard]] const CodePage* find_code_page(std::uint32_t number) noexcept;

// The page of a charset name in any ASCII case; none when not known.
[[nodiscard]] std::optional<std::uint32_t> codepage_of_charset(std::string_view charset) noexcept;
// The charset name written for a page; none when not known.
[[nodiscard]] std::optional<std::string_view> charset_of_codepage(std::uint32_t codepage) noexcept;

// `bytes` in the Windows ANSI code page `codepage` as UTF-8, a byte that the
// code page does not map as U+FFFD; none for any other code page.
[[nodiscard]] std::optional<std::string> decode_ansi_codepage(std::span<const std::uint8_t> bytes,
                                                              std::uint32_t codepage);

}  // namespace support
