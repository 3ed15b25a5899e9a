#include "pst/format/password.h"

#include <string.h>  // explicit_bzero

#include <algorithm>

#include "pst/format/crc.h"
#include "pst/format/ndb/open_options.h"
#include "pst/format/utf.h"
#include "support/code_pages.h"

namespace pst {
namespace {

constexpr std::size_t kSignificantChars = 15;
constexpr char32_t kNotACharacter = 0xFFFFFFFF;  // stands for malformed UTF-8

// Decodes the first characters of UTF-8 text, as many as `out` holds. A malformed sequence becomes
// kNotACharacter and consumes one byte.
std::size_t decode_utf8(std::string_view text, std::array<char32_t, kSignificantChars>& out) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size() && count < out.size()) {
    const Utf8Char c = next_utf8(text.substr(i));
    out[count++] = c.well_formed ? c.code_point : kNotACharacter;
    i += c.well_formed ? c.length : 1;
  }
  return count;
}

// The page's byte for a character, or -1 when the page cannot write it.
int encode(const support::UpperHalf& points, char32_t c) {
  if (c < 0x80) return static_cast<int>(c);
  if (c > 0xFFFF) return -1;
  auto at = std::find(points.begin(), points.end(), static_cast<std::uint16_t>(c));
  return at == points.end() ? -1 : 0x80 + static_cast<int>(at - points.begin());
}

}  // namespace

std::vector<std::uint32_t> password_crc_candidates(std::string_view password) {
  std::array<char32_t, kSignificantChars> chars{};
  const std::size_t count = decode_utf8(password, chars);

  std::vector<std::uint32_t> crcs;
  std::array<std::uint8_t, kSignificantChars> encoded{};
  for (const support::CodePage& page : support::code_pages()) {
    if (page.upper == nullptr) continue;
    bool written = true;
    for (std::size_t i = 0; i < count && written; ++i) {
      const int byte = encode(*page.upper, chars[i]);
      written = byte >= 0;
      encoded[i] = static_cast<std::uint8_t>(byte);
    }
    if (!written) continue;
    const std::uint32_t crc = pst_crc32(std::span<const std::uint8_t>(encoded).first(count));
    if (std::find(crcs.begin(), crcs.end(), crc) == crcs.end()) crcs.push_back(crc);
  }
  // The password's characters and bytes are not left behind on the stack.
  explicit_bzero(chars.data(), sizeof chars);
  explicit_bzero(encoded.data(), sizeof encoded);
  return crcs;
}

void add_password_candidate(PasswordCandidates& set, std::uint32_t crc) noexcept {
  if (crc == 0) return;
  const auto used = set.in_use();
  if (std::find(used.begin(), used.end(), crc) != used.end()) return;
  if (set.count == set.values.size()) return;
  set.values[set.count++] = crc;
}

Result<void> check_password(std::uint32_t stored_crc, const OpenOptions& options) {
  if (stored_crc == 0) return {};
  const auto used = options.password.in_use();
  if (used.empty()) return fail(err::PasswordRequired{});
  if (std::find(used.begin(), used.end(), stored_crc) != used.end()) return {};
  return fail(err::WrongPassword{});
}

}  // namespace pst
