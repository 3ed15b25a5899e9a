// Saving a file the user picked in a save dialog: the suggested name, made
// safe to offer, and the write itself.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "quellbox/outcome.h"

namespace quellbox::commands {

// `name` with "_" for every character that `is_forbidden_filename_char`
// refuses and for every control character (U+0000..U+001F, U+007F..U+009F);
// nothing else changes: no trimming, no length limit. A byte sequence that is
// not UTF-8 becomes U+FFFD first, so the dialog is always given text.
[[nodiscard]] std::string clean_file_name(std::string_view name);

// Writes `bytes` as the whole content of `path`, creating it or replacing
// what was there. The bytes go to a new file in the same folder first, which
// is flushed to disk and then renamed over `path`: a failed write leaves the
// old file as it was and no partial file behind. A file that may not be
// written is refused, as a write in place would be; so is anything that is
// not a plain file (a folder, a device, a pipe, a socket), and it stays. A link is followed, so the
// file it names is the one replaced. Replacing keeps the old file's mode.
//
// Fails with "Could not save: " and the system's description of the error.
[[nodiscard]] Outcome<> save_file_whole(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace quellbox::commands
