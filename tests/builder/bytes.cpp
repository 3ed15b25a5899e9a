/*
 * Turns numbers and text into the byte forms the builder stores, and computes the checksums and
 * signatures that go with them. Fixed-position reads and writes go through one bounds check, while
 * the append functions grow their buffer and need none. Text takes one of two paths: strings
 * become little-endian UTF-16, and passwords become single-byte code page text ready for the CRC.
 * Nothing here keeps state between calls.
 */
#include "pstb/bytes.h"

#include <iconv.h>
#include <zlib.h>

#include <optional>
#include <stdexcept>

namespace pstb {

namespace {

// Testing at against size first keeps the subtraction from wrapping, and no sum at + n is formed
// that could overflow. With size 10, at 8 and n 4, only 2 bytes are left, so it throws.
void check_room(std::size_t size, std::size_t at, std::size_t n) {
  if (at > size || size - at < n) throw std::out_of_range("pstb: field outside its buffer");
}

template <typename T>
void put_le(std::span<std::uint8_t> out, std::size_t at, T v) {
  check_room(out.size(), at, sizeof(T));
  for (std::size_t i = 0; i < sizeof(T); ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

template <typename T>
T get_le(ByteView in, std::size_t at) {
  check_room(in.size(), at, sizeof(T));
  T v = 0;
  // The cast widens the byte before the shift. Without it a 64-bit read would shift an int by 32
  // or more, which is undefined.
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(in[at + i]) << (8 * i);
  return v;
}

template <typename T>
void append_le(Bytes& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

void put_u16(std::span<std::uint8_t> out, std::size_t at, std::uint16_t v) { put_le(out, at, v); }
void put_u32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t v) { put_le(out, at, v); }
void put_u64(std::span<std::uint8_t> out, std::size_t at, std::uint64_t v) { put_le(out, at, v); }
std::uint16_t get_u16(ByteView in, std::size_t at) { return get_le<std::uint16_t>(in, at); }
std::uint32_t get_u32(ByteView in, std::size_t at) { return get_le<std::uint32_t>(in, at); }
std::uint64_t get_u64(ByteView in, std::size_t at) { return get_le<std::uint64_t>(in, at); }

void append_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
void append_u16(Bytes& out, std::uint16_t v) { append_le(out, v); }
void append_u32(Bytes& out, std::uint32_t v) { append_le(out, v); }
void append_u64(Bytes& out, std::uint64_t v) { append_le(out, v); }
void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

Bytes le16(std::uint16_t v) {
  Bytes b;
  append_u16(b, v);
  return b;
}
Bytes le32(std::uint32_t v) {
  Bytes b;
  append_u32(b, v);
  return b;
}
Bytes le64(std::uint64_t v) {
  Bytes b;
  append_u64(b, v);
  return b;
}

// Decodes one UTF-8 character per round and writes one or two UTF-16 units, with no byte order
// mark or terminator. A stray continuation byte, a bad lead byte or a sequence cut short throws.
Bytes utf16(std::string_view s) {
  Bytes out;
  out.reserve(s.size() * 2);
  auto bad = [] { throw std::invalid_argument("pstb::utf16: invalid UTF-8"); };
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<std::uint8_t>(s[i]);
    std::uint32_t cp = 0;
    std::size_t n = 1;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      n = 4;
    } else
      bad();
    // Has to come before the loop, which reads up to s[i + n - 1].
    if (i + n > s.size()) bad();
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<std::uint8_t>(s[i + k]);
      if ((d & 0xC0) != 0x80) bad();
      cp = (cp << 6) | (d & 0x3F);
    }
    i += n;
    if (cp >= 0x10000) {
      // Characters above 0xFFFF become a surrogate pair. For U+1F600 the rest is 0xF600, whose
      // upper part 0x3D gives 0xD83D and whose low ten bits 0x200 give 0xDE00.
      cp -= 0x10000;
      append_u16(out, static_cast<std::uint16_t>(0xD800 | (cp >> 10)));
      append_u16(out, static_cast<std::uint16_t>(0xDC00 | (cp & 0x3FF)));
    } else {
      append_u16(out, static_cast<std::uint16_t>(cp));
    }
  }
  return out;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::uint32_t pst_crc(ByteView bytes) {
  // zlib computes ~raw(~init); with init ~0 that is ~raw(0). zlib answers a
  // null buffer with its initial value, so no bytes are answered here.
  if (bytes.empty()) return 0;
  return ~static_cast<std::uint32_t>(crc32_z(0xFFFFFFFFUL, bytes.data(), bytes.size()));
}

namespace {

// `utf8` in code page `page` through iconv, or none when the page cannot
// write one of its characters.
std::optional<Bytes> in_code_page(std::string_view utf8, const char* page) {
  iconv_t cd = iconv_open(page, "UTF-8");
  // A page this iconv does not know counts as one that cannot write the text, so the caller moves
  // on to the next.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string in(utf8);
  Bytes out(in.size() * 4 + 4);
  char* src = in.data();
  std::size_t src_left = in.size();
  char* dst = reinterpret_cast<char*>(out.data());
  std::size_t dst_left = out.size();
  const std::size_t done = iconv(cd, &src, &src_left, &dst, &dst_left);
  // Closed before the result is judged, so the descriptor is released on failure too.
  iconv_close(cd);
  if (done == static_cast<std::size_t>(-1) || src_left != 0) return std::nullopt;
  out.resize(out.size() - dst_left);
  return out;
}

}  // namespace

Bytes password_bytes(std::string_view password) {
  // The first 15 characters: a UTF-8 lead byte starts each.
  std::size_t end = 0;
  // Stops at the lead byte of the sixteenth character, so the continuation bytes of the fifteenth
  // are kept. Shorter passwords run to their end.
  for (int chars = 0; end < password.size(); ++end) {
    if ((static_cast<unsigned char>(password[end]) & 0xC0) != 0x80 && chars++ == 15) break;
  }
  const std::string_view kept = password.substr(0, end);
  for (const char* page :
       {"CP1252", "CP1250", "CP1251", "CP1253", "CP1254", "CP1255", "CP1256", "CP1257", "CP1258", "CP874"}) {
    if (auto bytes = in_code_page(kept, page)) return *bytes;
  }
  return bytes_of(password);
}

// Folds the low 32 bits of ib ^ bid into 16, and higher bits have no effect. For ib 0x12000 and
// bid 0x34 the XOR is 0x12034, and 0x0001 ^ 0x2034 gives 0x2035.
std::uint16_t pst_signature(std::uint64_t ib, std::uint64_t bid) {
  std::uint64_t x = ib ^ bid;
  return static_cast<std::uint16_t>(static_cast<std::uint16_t>(x >> 16) ^ static_cast<std::uint16_t>(x));
}

// Values already aligned stay put: to 512, 512 gives 512 and 513 gives 1024. The alignment must
// not be zero but need not be a power of two.
std::uint64_t align_up(std::uint64_t v, std::uint64_t alignment) { return (v + alignment - 1) / alignment * alignment; }

}  // namespace pstb
