/*
 * Fills a buffer with random bytes from the kernel, writes it as text four bytes at a time, and
 * compares two such texts by gathering the differences of all their characters.
 */
#include "main/run_key.h"

#include <sys/random.h>

#include <cerrno>

namespace quellbox {

std::optional<std::string> z85_encode(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kDigits =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  if (bytes.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t value = static_cast<std::uint32_t>(bytes[i]) << 24 | static_cast<std::uint32_t>(bytes[i + 1]) << 16 |
                          static_cast<std::uint32_t>(bytes[i + 2]) << 8 | bytes[i + 3];
    char group[5];
    // The digits come out last place first, so the group is filled from the back: the bytes 0, 0,
    // 0, 86 give 1, then 1, then zeros, hence "00011". Five places hold any 32-bit value.
    for (int d = 4; d >= 0; --d) {
      group[d] = kDigits[value % 85];
      value /= 85;
    }
    out.append(group, 5);
  }
  return out;
}

std::optional<std::string> draw_run_key() {
  std::array<std::uint8_t, kRunKeyBytes> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // The call may return fewer bytes than asked, so each round goes on behind those already
    // filled; a signal merely repeats the round.
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(got);
  }
  return z85_encode(bytes);
}

bool same_key(std::string_view key, std::string_view candidate) noexcept {
  if (key.size() != candidate.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    difference |= static_cast<unsigned char>(key[i] ^ candidate[i]);
  }
  return difference == 0;
}

}  // namespace quellbox
