// The file's password. A PST never holds its password, only the MS-PST CRC-32
// of the password's bytes (PidTagPstPassword, 0 when there is none). Which
// code page the bytes were written in is unknown, so a typed password turns
// into the CRCs of its encodings in ten Windows single-byte code pages, and
// the file is accepted when any of them equals the stored value.
//
// The password text is only used to make the candidates; it is kept nowhere.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "pst/format/result.h"

namespace pst {

struct OpenOptions;

// Up to 32 distinct non-zero CRCs, in the order they were added. Fixed size,
// no heap storage: it is copied into `OpenOptions` by value.
struct PasswordCandidates {
  std::array<std::uint32_t, 32> values{};
  std::uint8_t count = 0;

  [[nodiscard]] std::span<const std::uint32_t> in_use() const noexcept { return {values.data(), count}; }
};

// The distinct CRCs of the password's encodings, in the order of the code
// pages it is tried in (874, 1250, ..., 1258; `support/code_pages.h`): at most ten; exactly one (0) for an empty
// password. Only the first 15 characters count. A page that cannot write one of them gives nothing. `password` is
// UTF-8; a malformed sequence is a character no page has.
[[nodiscard]] std::vector<std::uint32_t> password_crc_candidates(std::string_view password);

// Adds one CRC unless it is 0, already present, or the set is full.
void add_password_candidate(PasswordCandidates& set, std::uint32_t crc) noexcept;

// Compares the stored CRC (0: no password) with the candidates of the open:
// PST-M008 when none were given, PST-M009 when none matches.
[[nodiscard]] Result<void> check_password(std::uint32_t stored_crc, const OpenOptions& options);

}  // namespace pst
