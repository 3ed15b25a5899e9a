// MIME charset names and the Windows code pages a PST stores for them
// (PidTagInternetCodepage), both ways.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pst::mail {

// The code page of a charset name in any ASCII case; none when not known.
[[nodiscard]] std::optional<std::uint32_t> codepage_of_charset(std::string_view charset);
// The charset name of a code page; none when not known.
[[nodiscard]] std::optional<std::string_view> charset_of_codepage(std::uint32_t codepage);

}  // namespace pst::mail
