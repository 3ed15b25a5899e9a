// Message dates: the format stores a FILETIME, 100 ns units since
// 1601-01-01 UTC; the page wants signed Unix seconds.
#pragma once

#include <cstdint>

namespace pst {

inline constexpr std::uint64_t kFiletimeTicksPerSecond = 10'000'000;
inline constexpr std::int64_t kFiletimeUnixEpochSeconds = 11'644'473'600;  // 1601-01-01 to 1970-01-01

// Whole seconds, rounded toward 1601 before the shift, so a date before 1970
// is negative. Every u64 FILETIME fits: its seconds are below 2^41.
[[nodiscard]] constexpr std::int64_t unix_seconds_from_filetime(std::uint64_t filetime) noexcept {
  return static_cast<std::int64_t>(filetime / kFiletimeTicksPerSecond) - kFiletimeUnixEpochSeconds;
}

}  // namespace pst
