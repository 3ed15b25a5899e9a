// split: one PST cut into smaller whole PSTs, by year or month of each
// message's date, by top folder, or by size alone; a group over a size or
// item limit is cut into numbered parts. The planning rules live here so
// that they can be tried without a file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pst::engine {

enum class SplitBy : std::uint8_t { size, year, month, folder };

// "2019" or "2019-03" for a message dated `filetime` (a FILETIME, UTC) seen
// at `offset_minutes` east of UTC; "undated" for 0.
[[nodiscard]] std::string date_label(std::uint64_t filetime, std::int32_t offset_minutes, SplitBy by);

// How many of a group's messages (of these sizes, in order) go in each of
// its parts: parts as even as the limits allow, never over a limit unless
// one message alone is. No limit: one part.
[[nodiscard]] std::vector<std::size_t> cut_group(std::span<const std::uint64_t> sizes,
                                                 std::optional<std::uint64_t> max_bytes,
                                                 std::optional<std::uint64_t> max_items);

// A folder name made fit for a file name: path separators, characters
// file systems refuse and control characters become "_"; leading and
// trailing blanks and dots go. Never empty.
[[nodiscard]] std::string file_label(std::string_view name);

}  // namespace pst::engine
