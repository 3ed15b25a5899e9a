// Little-endian fields, text encodings and the MS-PST checksums, as the builder
// writes them. Everything here is written from the format, not from our reader,
// so that builder files stay an independent check of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pstb {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Writers into a buffer the caller has sized: they never grow it.
void put_u16(std::span<std::uint8_t> out, std::size_t at, std::uint16_t v);
void put_u32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t v);
void put_u64(std::span<std::uint8_t> out, std::size_t at, std::uint64_t v);

std::uint16_t get_u16(ByteView in, std::size_t at);
std::uint32_t get_u32(ByteView in, std::size_t at);
std::uint64_t get_u64(ByteView in, std::size_t at);

// Appenders, for building structures front to back.
void append_u8(Bytes& out, std::uint8_t v);
void append_u16(Bytes& out, std::uint16_t v);
void append_u32(Bytes& out, std::uint32_t v);
void append_u64(Bytes& out, std::uint64_t v);
void append(Bytes& out, ByteView bytes);

Bytes le16(std::uint16_t v);
Bytes le32(std::uint32_t v);
Bytes le64(std::uint64_t v);

// UTF-8 in, UTF-16LE out, no terminator. Invalid UTF-8 is a builder misuse and throws.
Bytes utf16(std::string_view utf8);
Bytes bytes_of(std::string_view text);

// The MS-PST CRC-32: reflected table of 0xEDB88320, start 0, no final inversion
// (zlib's crc32 starts at ~0 and inverts at the end, so it is used inverted).
std::uint32_t pst_crc(ByteView bytes);

// The bytes whose CRC a store keeps for `password` (UTF-8), as Outlook writes
// them: its first 15 characters in a Windows single-byte code page, Western
// (1252) where it can write them all, else the first of 1250, 1251, 1253 ..
// 1258 and 874 that can. A password no such page writes gives its UTF-8 bytes,
// which no reader matches: a store for that case.
Bytes password_bytes(std::string_view password);

// MS-PST ComputeSig: the signature of a block or B-tree page at ib with bid.
std::uint16_t pst_signature(std::uint64_t ib, std::uint64_t bid);

std::uint64_t align_up(std::uint64_t v, std::uint64_t alignment);

}  // namespace pstb
